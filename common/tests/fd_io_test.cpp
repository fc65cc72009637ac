#include "common/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace korvo {
namespace {

TEST(WriteAll, DeliversMoreThanAPipeHoldsAndReportsTheFailingWrite) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Several times the pipe's buffer, so the writer has to wait for the reader in between.
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
  });
  const auto written = write_all(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);

  EXPECT_TRUE(write_all(-1, "").has_value());  // nothing to write touches nothing
  const auto refused = write_all(-1, "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EBADF);
}

}  // namespace
}  // namespace korvo

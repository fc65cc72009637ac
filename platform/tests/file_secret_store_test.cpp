#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/secret_store.h"

namespace korvo::platform {
namespace {

namespace fs = std::filesystem;

std::string read_from_start(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) data.append(buf, static_cast<std::size_t>(n));
  return data;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/korvo-secret-store-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  fs::path path;
};

// A record is replaced in one step: a reader that opened it before a rewrite keeps the old record
// whole, and the next reader gets the new one.
TEST(FileSecretStore, RewriteReplacesTheRecordInOneStep) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path root = dir.path / "keychain";
  FileSecretStore store(root.string());
  // The new record is the shorter one, so a rewrite in place would also cut the old one short.
  const std::string old_record = "{\"record\":\"old\",\"fill\":\"" + std::string(64, '.') + "\"}";
  const std::string new_record = "{\"record\":\"new\"}";
  ASSERT_TRUE(store.add("svc", "item", old_record));

  const int before = ::open((root / "svc" / "item").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  ASSERT_TRUE(store.modify("svc", "item", new_record));
  EXPECT_EQ(read_from_start(before), old_record) << "the record was rewritten in place";
  ::close(before);
  EXPECT_EQ(store.find("svc", "item").value_or("(not found)"), new_record);

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "svc")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"item"}) << "a temporary file was left behind";
}

}  // namespace
}  // namespace korvo::platform

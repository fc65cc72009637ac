#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "e2e/harness.h"
#include "e2e/process.h"

namespace korvo::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Run, CapturesBothStreamsAndStatus) {
  auto r = run({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.ok());
}

TEST(Run, ReportsSignalsAndMissingPrograms) {
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).exit_code, 128 + SIGTERM);
  auto missing = run({"/nonexistent/korvo-tool"});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

TEST(Run, DoesNotWaitForABackgroundChildHoldingThePipes) {
  const auto start = std::chrono::steady_clock::now();
  // The shell exits at once; the sleep it leaves behind keeps stdout open.
  auto r = run({"sh", "-c", "sleep 30 & echo started"}, 20s);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Run, KillsTheWholeGroupOnTimeout) {
  auto r = run({"sh", "-c", "sleep 30; echo never"}, 300ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_EQ(r.out, "");
}

TEST(ProcessHandle, StopsOnDestructionAndKeepsOutput) {
  const fs::path dir = fs::temp_directory_path() / ("korvo-proc-" + unique_id());
  fs::create_directories(dir);
  pid_t pid = -1;
  {
    auto p = Process::spawn({"sh", "-c", "echo ready; exec sleep 30"}, (dir / "out").string(),
                            (dir / "err").string());
    ASSERT_TRUE(p) << p.error();
    pid = p->pid();
    EXPECT_TRUE(p->running());
    EXPECT_FALSE(p->wait(50ms));
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped and gone
  EXPECT_EQ(Process::spawn({"true"}, (dir / "o").string(), (dir / "e").string())->wait(5s), 0);
  auto p = Process::spawn({"sh", "-c", "trap 'exit 7' TERM; echo up; while :; do sleep 0.05; done"},
                          (dir / "out2").string(), (dir / "err2").string());
  ASSERT_TRUE(p);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (p->stdout_text() != "up\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p->stop(), 7);  // SIGTERM first: the process gets to clean up
  EXPECT_EQ(p->stop(), 7);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvo::e2e

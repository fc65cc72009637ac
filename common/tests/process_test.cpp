#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

namespace korvo {
namespace {

using namespace std::chrono_literals;

class ProcessRunnerTest : public ::testing::Test {
 protected:
  std::expected<ProcessOutput, SpawnError> sh(const std::string& script,
                                              const ProcessOptions& options = {}) {
    return runner.run("/bin/sh", {"-c", script}, options);
  }
  SystemProcessRunner runner;
};

TEST_F(ProcessRunnerTest, ExitCodesAndSignalsKeptApart) {
  struct Case {
    const char* script;
    std::optional<int> exit_code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r.has_value()) << c.script;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->success(), c.exit_code == 0) << c.script;
  }
}

TEST_F(ProcessRunnerTest, ArgumentsAreNeverInterpretedByAShell) {
  auto r = runner.run("/bin/echo", {"$HOME", "; rm -rf /", "a b", ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "$HOME ; rm -rf / a b \n");
}

TEST_F(ProcessRunnerTest, CouldNotStartIsASpawnError) {
  auto missing = runner.run("/nonexistent/korvo-tool", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error, ENOENT);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A directory cannot be executed.
  auto dir = runner.run("/tmp", {});
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().os_error, EACCES);

  // Relative names would be looked up through PATH; they are refused.
  auto relative = runner.run("sh", {"-c", "exit 0"});
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().os_error, EINVAL);
}

TEST_F(ProcessRunnerTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 1 MiB on each stream, interleaved, far beyond the pipe buffers.
  auto r = sh("head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr '\\0' e >&2; wait");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_bytes, std::string(1 << 20, 'o'));
  EXPECT_EQ(r->stderr_bytes, std::string(1 << 20, 'e'));
}

TEST_F(ProcessRunnerTest, RawBytesKeptAndTextIsLossy) {
  auto r = sh("printf 'ok\\377\\n'; printf 'err\\300' >&2");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "ok\xFF\n");
  EXPECT_EQ(r->stdout_text(), "ok\xEF\xBF\xBD\n");
  EXPECT_EQ(r->stderr_text(), "err\xEF\xBF\xBD");
}

TEST_F(ProcessRunnerTest, StdinIsEmpty) {
  auto r = runner.run("/bin/cat", {});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdout_bytes, "");
}

TEST_F(ProcessRunnerTest, EnvironmentIsCleanAndMinimal) {
  ASSERT_EQ(::setenv("KORVO_LEAK_CHECK", "leaked", 1), 0);
  auto r = runner.run("/usr/bin/env", {});
  ::unsetenv("KORVO_LEAK_CHECK");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\n");

  ProcessOptions options;
  options.extra_env = {{"LANG", "en_US.UTF-8"}, {"STATE_DIR", "/tmp/x y"}};
  r = runner.run("/usr/bin/env", {}, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_bytes,
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=en_US.UTF-8\nSTATE_DIR=/tmp/x y\n");
}

TEST_F(ProcessRunnerTest, NoDescriptorsLeakIntoTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  auto r = runner.run("/bin/ls", {"/proc/self/fd"});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r.has_value());
  // stdin, stdout, stderr and the descriptor ls opens for the listing.
  EXPECT_EQ(r->stdout_bytes, "0\n1\n2\n3\n");
}

TEST_F(ProcessRunnerTest, BlockedSignalsAreNotInherited) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto r = sh("kill -TERM $$; exit 7");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST_F(ProcessRunnerTest, LostExitStatusIsNotSuccess) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
  auto r = sh("exit 1");
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_error, ECHILD);
}

TEST_F(ProcessRunnerTest, TimeoutKillsTheProcessAndItsChildren) {
  ProcessOptions options;
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep holds the pipes open; it must be killed too.
  auto r = sh("echo started; sleep 30 & sleep 30", options);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_FALSE(r->exit_code.has_value());
  EXPECT_EQ(r->stdout_bytes, "started\n");
  EXPECT_LT(took, 20s);

  options.timeout = 10s;
  r = sh("exit 4", options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 4);
}

TEST_F(ProcessRunnerTest, CancelKillsTheProcessAndItsChildrenAndIsReleasedAfterTheExit) {
  // The hook's registration: `stop` is held until the runner releases the handle.
  struct Registration {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> stop;
    bool released = false;
  };
  for (bool cancel : {true, false}) {
    auto reg = std::make_shared<Registration>();
    ProcessOptions options;
    options.on_cancel = [reg](std::function<void()> stop) -> std::shared_ptr<void> {
      {
        std::lock_guard lock(reg->mutex);
        reg->stop = std::move(stop);
      }
      reg->cv.notify_all();
      return std::shared_ptr<void>(nullptr, [reg](void*) {
        std::lock_guard lock(reg->mutex);
        reg->released = true;
      });
    };
    // The program says it runs by creating this file.
    const std::string ready = (std::filesystem::temp_directory_path() /
                               ("korvo-cancel-" + std::to_string(::getpid()) + (cancel ? "-c" : "-n"))).string();
    std::filesystem::remove(ready);
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([reg, ready] {
        {
          std::unique_lock lock(reg->mutex);
          reg->cv.wait(lock, [&] { return reg->stop != nullptr; });
        }
        while (!std::filesystem::exists(ready)) std::this_thread::sleep_for(5ms);
        reg->stop();
      });
    }
    // Without a cancel the program ends on its own; the background sleep holds the pipes open.
    auto r = runner.run("/bin/sh", {"-c", cancel ? "touch \"$0\"; sleep 600 & sleep 600" : "touch \"$0\"", ready},
                        options);
    if (canceller.joinable()) canceller.join();
    std::filesystem::remove(ready);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->signal, cancel ? std::optional<int>(SIGKILL) : std::nullopt) << cancel;
    EXPECT_EQ(r->exit_code, cancel ? std::nullopt : std::optional<int>(0)) << cancel;
    std::lock_guard lock(reg->mutex);
    EXPECT_TRUE(reg->released) << cancel;
  }
}

TEST_F(ProcessRunnerTest, ConcurrentRunsKeepTheirOwnOutput) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(kThreads);
  std::vector<std::optional<int>> codes(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      SystemProcessRunner local;
      for (int k = 0; k < 10; ++k) {
        auto r = local.run("/bin/sh", {"-c", "printf %s \"$0\"; exit $1", std::to_string(i),
                                       std::to_string(i)});
        if (!r || r->stdout_bytes != std::to_string(i) || r->exit_code != i) return;
      }
      outputs[i] = std::to_string(i);
      codes[i] = i;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(outputs[i], std::to_string(i));
    EXPECT_EQ(codes[i], i);
  }
}

TEST(LaunchDetached, ReturnsWhileTheProgramRunsInASessionOfItsOwn) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("korvo-launch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "go").string(), out = (dir / "out").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program waits on the fifo, so it is still running when the launch returns.
  auto launched = launch_detached(
      "/bin/sh",
      {"-c",
       "read x < \"$0\"; echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/1) $GREETING\" > \"$1.tmp\"; "
       "mv \"$1.tmp\" \"$1\"",
       fifo, out},
      ProcessOptions{.extra_env = {{"GREETING", "hi"}}, .timeout = std::nullopt});
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_FALSE(std::filesystem::exists(out));
  { std::ofstream(fifo) << "go\n"; }
  for (int i = 0; i < 6000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::string pid, sid, stdout_target, greeting;
  in >> pid >> sid >> stdout_target >> greeting;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(pid, sid);
  EXPECT_EQ(stdout_target, "/dev/null");
  EXPECT_EQ(greeting, "hi");
  std::filesystem::remove_all(dir);

  EXPECT_EQ(launch_detached("/nonexistent/program", {}).error().os_error, ENOENT);
  EXPECT_EQ(launch_detached("sh", {}).error().os_error, EINVAL);
}

}  // namespace
}  // namespace korvo

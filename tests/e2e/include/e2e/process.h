#pragma once
// Child processes for end-to-end tests: run-to-completion with captured output, and background
// processes that are stopped when their handle goes away. The environment is inherited (the
// harness needs PATH for ip, wg, wireguard-go); argv[0] is looked up in PATH.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace korvo::e2e {

using namespace std::chrono_literals;

struct RunResult {
  int exit_code = -1;  // exit status; 128+N when ended by signal N; 127 when it could not start
  bool timed_out = false;
  std::string out;
  std::string err;

  bool ok() const { return exit_code == 0 && !timed_out; }
  // "exit 1 [timed out]\n--- stdout\n...\n--- stderr\n..." for test failure messages.
  std::string describe() const;
};

// Runs argv to completion; on time-out its process group is killed (SIGKILL). Output that
// background children keep writing after argv[0] exits is not waited for.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s);

class Process {
 public:
  // Starts argv in its own process group, stdin /dev/null, output appended to the two files.
  static std::expected<Process, std::string> spawn(const std::vector<std::string>& argv,
                                                   const std::string& stdout_path,
                                                   const std::string& stderr_path);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // stop()

  pid_t pid() const { return pid_; }
  bool running();
  bool signal(int sig);  // to the process itself (not its children)
  // Exit code (128+N for signal N), or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM to the process, then SIGKILL to its whole group after `grace`; whatever is left
  // in the group is killed too. Returns the exit code; safe to call repeatedly.
  int stop(std::chrono::milliseconds grace = 3s);

  const std::string& stdout_path() const { return stdout_path_; }
  const std::string& stderr_path() const { return stderr_path_; }
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  Process(pid_t pid, std::string out, std::string err)
      : pid_(pid), stdout_path_(std::move(out)), stderr_path_(std::move(err)) {}
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string stdout_path_;
  std::string stderr_path_;
};

}  // namespace korvo::e2e

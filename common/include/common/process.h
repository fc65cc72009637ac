#pragma once
// Runs a program by absolute path with an argv array: never a shell, empty stdin, both output
// streams captured, and a clean minimal environment.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvo {

struct ProcessOutput {
  // Exactly one of these is set: the exit status of a normal exit, or the terminating signal.
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string stdout_bytes;  // raw bytes as written by the program
  std::string stderr_bytes;

  bool success() const { return exit_code.has_value() && *exit_code == 0; }
  // Output as UTF-8 text, invalid sequences replaced by U+FFFD.
  std::string stdout_text() const;
  std::string stderr_text() const;
};

// The program could not be started (not found, not executable, fork failed...), or its exit
// status could not be collected (ECHILD when SIGCHLD is ignored).
struct SpawnError {
  int os_error = 0;  // errno
  std::string message() const;  // "{strerror} (os error N)"
};

// Registers `stop` (which kills the running program and its process group) with whoever may
// cancel the run; `stop` may be called until the returned handle is released.
using CancelHook = std::function<std::shared_ptr<void>(std::function<void()> stop)>;

struct ProcessOptions {
  // Variables added to the minimal environment (PATH, LANG=C); nothing is inherited.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Kill the process (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> timeout;
  // Asked once the program runs; the handle is kept until it has exited.
  CancelHook on_cancel;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // `program` must be an absolute path; `args` excludes argv[0].
  virtual std::expected<ProcessOutput, SpawnError> run(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       const ProcessOptions& options = {}) = 0;
};

// Starts a program by absolute path without waiting for it (a desktop application that may run
// for as long as the user keeps it open): stdin, stdout and stderr are /dev/null, it leads a
// session of its own, and a detached thread reaps it when it exits. Same environment rules as
// `ProcessRunner::run`.
std::expected<void, SpawnError> launch_detached(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options = {});

// fork/exec implementation; safe to use from many threads at once.
class SystemProcessRunner final : public ProcessRunner {
 public:
  std::expected<ProcessOutput, SpawnError> run(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const ProcessOptions& options = {}) override;
};

}  // namespace korvo

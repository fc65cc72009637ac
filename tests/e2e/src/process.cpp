#include "e2e/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "common/test_files.h"

extern char** environ;

namespace korvo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] (looked up in PATH) in a process group of its own with stdin from /dev/null;
// `redirect` adds the actions for stdout and stderr. Returns posix_spawnp's error number.
template <class Redirect>
int spawn_in_own_group(const std::vector<std::string>& argv, pid_t& pid, Redirect redirect) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  redirect(actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto args = c_argv(argv);
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

using korvo::test::read_text;

}  // namespace

std::string RunResult::describe() const {
  std::string s = "exit " + std::to_string(exit_code);
  if (timed_out) s += " (timed out)";
  s += "\n--- stdout\n" + out + "\n--- stderr\n" + err;
  return s;
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  RunResult result;
  if (argv.empty()) {
    result.exit_code = 127;
    result.err = "empty argv";
    return result;
  }
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.exit_code = 127;
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    result.exit_code = 127;
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = -1;
  int rc = spawn_in_own_group(argv, pid, [&](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  });
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.exit_code = 127;
    result.err = argv[0] + ": " + std::strerror(rc);
    return result;
  }

  // Read until the child has exited and its output is drained. A daemon it started may keep
  // the pipes open forever, so once the child is gone only a short grace is given to them.
  const auto deadline = Clock::now() + timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool exited = false;
  int status = 0;
  Clock::time_point exited_at;
  char buf[8192];
  while (true) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) {
        exited = true;
        exited_at = Clock::now();
      }
    }
    const auto now = Clock::now();
    if (exited && (open_fds == 0 || now - exited_at > 200ms)) break;
    if (now >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count() + 1, 20)));
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  result.exit_code = decode_status(status);
  return result;
}

std::expected<Process, std::string> Process::spawn(const std::vector<std::string>& argv,
                                                   const std::string& stdout_path,
                                                   const std::string& stderr_path) {
  if (argv.empty()) return std::unexpected("empty argv");
  pid_t pid = -1;
  int rc = spawn_in_own_group(argv, pid, [&](posix_spawn_file_actions_t& actions) {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  });
  if (rc != 0) return std::unexpected(argv[0] + ": " + std::strerror(rc));
  return Process(pid, stdout_path, stderr_path);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(other.exit_code_),
      stdout_path_(std::move(other.stdout_path_)),
      stderr_path_(std::move(other.stderr_path_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    exit_code_ = other.exit_code_;
    stdout_path_ = std::move(other.stdout_path_);
    stderr_path_ = std::move(other.stderr_path_);
  }
  return *this;
}

Process::~Process() { stop(); }

bool Process::reap(bool block) {
  if (pid_ < 0 || exit_code_) return true;
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (w == pid_) {
      exit_code_ = decode_status(status);
      return true;
    }
    if (w == 0) return false;
    if (errno == EINTR) continue;
    exit_code_ = -1;  // not our child any more
    return true;
  }
}

bool Process::running() { return !reap(false); }

bool Process::signal(int sig) {
  if (pid_ < 0 || exit_code_) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exit_code_;
}

int Process::stop(std::chrono::milliseconds grace) {
  if (pid_ < 0) return -1;
  if (!reap(false)) {
    signal(SIGTERM);
    if (!wait(grace)) {
      ::kill(-pid_, SIGKILL);
      reap(true);
    }
  }
  // Whatever the leader left behind in its group goes too.
  ::kill(-pid_, SIGKILL);
  return exit_code_.value_or(-1);
}

std::string Process::stdout_text() const { return read_text(stdout_path_); }
std::string Process::stderr_text() const { return read_text(stderr_path_); }

}  // namespace korvo::e2e

#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.h"

namespace korvo {

std::string ProcessOutput::stdout_text() const { return utf8_lossy(stdout_bytes); }
std::string ProcessOutput::stderr_text() const { return utf8_lossy(stderr_bytes); }

std::string SpawnError::message() const { return os_error_text(os_error); }

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
  int open() {
    int fds[2];
    // Close-on-exec so that children spawned concurrently by other threads never inherit them.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    *read.out() = fds[0];
    *write.out() = fds[1];
    return 0;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::vector<std::string> make_environment(const ProcessOptions& options) {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C"}};
  for (const auto& [name, value] : options.extra_env) {
    bool replaced = false;
    for (auto& v : vars) {
      if (v.first == name) {
        v.second = value;
        replaced = true;
      }
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The caller may block signals (the daemon blocks SIGINT/SIGTERM for its signal thread);
// children start with an empty mask and default dispositions. Returns 0 or an errno.
int set_child_signals(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  int rc = posix_spawnattr_setsigmask(&attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  return rc;
}

// Starts `program` with `args` and the tools' environment as `setup` prepares the child.
std::expected<pid_t, SpawnError> spawn(const std::string& program, const std::vector<std::string>& args,
                                       const ProcessOptions& options, const SpawnSetup& setup) {
  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = make_environment(options);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (ENOENT, EACCES, ENOEXEC...) as its result.
  const int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(SpawnError{rc});
  return pid;
}

// Returns 0 or the errno of waitpid. Without a status (SIGCHLD ignored by the process, so the
// child was reaped by the kernel) the outcome is unknown and must not pass for success.
int wait_for(pid_t pid, ProcessOutput& out) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return errno;
  }
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return 0;
}

}  // namespace

std::expected<ProcessOutput, SpawnError> SystemProcessRunner::run(
    const std::string& program, const std::vector<std::string>& args,
    const ProcessOptions& options) {
  // Tools are only ever started by absolute path, never looked up.
  if (program.empty() || program.front() != '/') return std::unexpected(SpawnError{EINVAL});

  Pipe out_pipe, err_pipe;
  if (int e = out_pipe.open()) return std::unexpected(SpawnError{e});
  if (int e = err_pipe.open()) return std::unexpected(SpawnError{e});

  SpawnSetup setup;
  auto& actions = setup.actions_;
  auto& attr = setup.attr_;
  int rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out_pipe.write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err_pipe.write.get(), 2);
  // Nothing else of ours leaks into the child, whatever its close-on-exec flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) return std::unexpected(SpawnError{rc});

  // Their own process group lets a time-out kill whatever they started as well.
  rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = set_child_signals(attr, POSIX_SPAWN_SETPGROUP);
  if (rc != 0) return std::unexpected(SpawnError{rc});

  auto spawned = spawn(program, args, options, setup);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  out_pipe.write.reset();
  err_pipe.write.reset();
  std::shared_ptr<void> cancel;
  if (options.on_cancel) cancel = options.on_cancel([pid] { ::kill(-pid, SIGKILL); });

  ProcessOutput result;
  using Clock = std::chrono::steady_clock;
  const bool has_deadline = options.timeout.has_value();
  const Clock::time_point deadline =
      Clock::now() + (has_deadline ? *options.timeout : std::chrono::milliseconds(0));
  bool timed_out = false;  // or otherwise abandoned
  char buf[65536];
  while (out_pipe.read.get() >= 0 || err_pipe.read.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    std::string* sinks[2];
    Fd* owners[2];
    for (auto [pipe, sink] : {std::pair{&out_pipe, &result.stdout_bytes},
                              std::pair{&err_pipe, &result.stderr_bytes}}) {
      if (pipe->read.get() < 0) continue;
      fds[n] = {pipe->read.get(), POLLIN, 0};
      sinks[n] = sink;
      owners[n] = &pipe->read;
      ++n;
    }
    int wait_ms = -1;
    if (has_deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Without a working poll the child could block on a full pipe forever.
      timed_out = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
  }
  if (timed_out) ::kill(-pid, SIGKILL);
  if (cancel) {
    // Exited but not yet reaped, so a late cancel cannot reach a process that reused the id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    cancel.reset();
  }
  if (int e = wait_for(pid, result)) return std::unexpected(SpawnError{e});
  return result;
}

std::expected<void, SpawnError> launch_detached(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  if (program.empty() || program.front() != '/') return std::unexpected(SpawnError{EINVAL});
  SpawnSetup setup;
  auto& actions = setup.actions_;
  auto& attr = setup.attr_;
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc != 0) return std::unexpected(SpawnError{rc});
  rc = set_child_signals(attr, POSIX_SPAWN_SETSID);
  if (rc != 0) return std::unexpected(SpawnError{rc});

  auto spawned = spawn(program, args, options, setup);
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = *spawned;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace korvo

#include "quit_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace korvo::qt {
namespace {

int g_pipe[2] = {-1, -1};
constexpr char kStop = 0;

void on_signal(int signo) {
  // Only async-signal-safe work here: one byte into the pipe the signal thread reads.
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void set_handler(void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> on_quit) {
  // The handler never blocks on a full pipe; the thread blocks on the empty one.
  if (::pipe2(g_pipe, O_CLOEXEC) != 0 || ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK) != 0) return;
  thread_ = std::thread([on_quit = std::move(on_quit)] {
    pthread_setname_np(pthread_self(), "quit signals");
    for (;;) {
      char byte = kStop;
      const ssize_t n = ::read(g_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || byte == kStop) return;
      on_quit();
    }
  });
  set_handler(on_signal);
}

QuitSignals::~QuitSignals() {
  if (!thread_.joinable()) return;
  // The handlers and the pipe stay until the process ends: the quit goes on after this (the web
  // engine is torn down last), and a signal then only leaves a byte in the pipe that nobody reads.
  const char stop = kStop;
  while (::write(g_pipe[1], &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
  }
  thread_.join();
}

}  // namespace korvo::qt

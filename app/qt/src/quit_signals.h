#pragma once
// SIGINT and SIGTERM end the program like Quit does, so the web view's storage is written out.
// A thread of its own takes them, so they are seen even while the main thread is busy (a reveal
// waiting for the file manager). Once installed, the handlers stay for the life of the process:
// a signal that comes while the program quits changes nothing, and it still ends with its status.

#include <functional>
#include <thread>

namespace korvo::qt {

class QuitSignals final {
 public:
  // Installs the handlers; `on_quit` runs on the signal thread for each signal that arrives.
  explicit QuitSignals(std::function<void()> on_quit);
  // Stops the signal thread; later signals are taken and dropped.
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::thread thread_;
};

}  // namespace korvo::qt

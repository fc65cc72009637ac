#pragma once
// Wakes the one task that waits on several event sources (a request and its abort signal).

#include <condition_variable>
#include <mutex>

namespace korvo::http_bridge {

class Waker {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // Returns once woken since the last wait.
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace korvo::http_bridge

#pragma once
// Runs command tasks. Each task gets its own thread, so a command that waits on the network never
// holds up another. At quit the runner refuses new tasks, runs the cancel hooks that running tasks
// registered (so that their waits end) and joins every task.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace korvo::shell {

class TaskRunner {
 public:
  // Keeps a cancel hook registered; destroying it unregisters the hook and, when the hook is
  // running on another thread, waits for it to return.
  class CancelRegistration {
   public:
    CancelRegistration() = default;
    CancelRegistration(CancelRegistration&& other) noexcept
        : runner_(std::exchange(other.runner_, nullptr)), id_(other.id_) {}
    CancelRegistration& operator=(CancelRegistration&& other) noexcept {
      if (this != &other) {
        reset();
        runner_ = std::exchange(other.runner_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    ~CancelRegistration() { reset(); }
    void reset();

   private:
    friend class TaskRunner;
    CancelRegistration(TaskRunner* runner, std::uint64_t id) : runner_(runner), id_(id) {}
    TaskRunner* runner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  // Starts `task` on a thread of its own. After `shutdown` has begun the task is dropped unrun.
  void spawn(std::function<void()> task);
  // Blocks until every task spawned so far has finished.
  void wait_idle();

  // Registers a function that makes running tasks end their waits (the shutdown hook for tasks),
  // for the life of the runner. A hook added after cancel_all() runs at once, here.
  void add_cancel_hook(std::function<void()> hook);
  // The same for one task's wait: the hook stays registered while the registration lives.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> hook);
  // Quit, first half: new tasks are dropped and every registered hook runs once, one at a time,
  // outside the runner's lock, on this thread. A second caller (quit asked for from two threads)
  // returns once the first has run every hook.
  void cancel_all();
  bool stopping() const;
  // Quit: cancel_all(), then every task is joined.
  void shutdown();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_locked();
  void unregister(std::uint64_t id);
  std::uint64_t register_locked(std::function<void()> hook);

  std::mutex cancel_mutex_;  // one cancel_all at a time; taken before mutex_
  mutable std::mutex mutex_;
  std::condition_variable hook_done_;
  std::list<Task> tasks_;
  std::map<std::uint64_t, std::function<void()>> hooks_;
  std::uint64_t next_hook_ = 0;
  std::uint64_t running_hook_ = 0;
  std::thread::id hook_thread_;
  bool stopping_ = false;
};

}  // namespace korvo::shell

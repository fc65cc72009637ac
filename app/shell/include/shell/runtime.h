#pragma once
// Runs command tasks. Each task gets its own thread, so a command that waits on the network never
// holds up another; the runner joins every task before it is destroyed.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace korvo::shell {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  ~TaskRunner();

  void spawn(std::function<void()> task);
  // Blocks until every task spawned so far has finished.
  void wait_idle();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_locked();

  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace korvo::shell

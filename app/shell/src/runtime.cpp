#include "shell/runtime.h"

namespace korvo::shell {

TaskRunner::~TaskRunner() { wait_idle(); }

void TaskRunner::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskRunner::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([task = std::move(task), done]() mutable {
    task();
    task = nullptr;  // release captures before reporting completion
    done->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(done)});
}

void TaskRunner::wait_idle() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    for (auto& t : running) t.thread.join();
  }
}

}  // namespace korvo::shell

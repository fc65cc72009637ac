#include "shell/runtime.h"

#include <vector>

namespace korvo::shell {

TaskRunner::~TaskRunner() { shutdown(); }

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
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  if (stopping_) {
    dropped = std::move(task);  // released after unlocking
    return;
  }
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

std::uint64_t TaskRunner::register_locked(std::function<void()> hook) {
  std::uint64_t id = ++next_hook_;
  hooks_.emplace(id, std::move(hook));
  return id;
}

void TaskRunner::add_cancel_hook(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      register_locked(std::move(hook));
      return;
    }
  }
  hook();
}

TaskRunner::CancelRegistration TaskRunner::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) return CancelRegistration(this, register_locked(std::move(hook)));
  }
  hook();
  return {};
}

bool TaskRunner::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void TaskRunner::shutdown() {
  cancel_all();
  wait_idle();
}

void TaskRunner::cancel_all() {
  std::lock_guard cancelling(cancel_mutex_);
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    hook_thread_ = std::this_thread::get_id();
    // One hook at a time, each taken out before it runs, so that an unregistration from inside
    // a hook, or from its task, never waits on this loop.
    while (!hooks_.empty()) {
      auto node = hooks_.extract(hooks_.begin());
      running_hook_ = node.key();
      lock.unlock();
      node.mapped()();
      node.mapped() = nullptr;
      lock.lock();
      running_hook_ = 0;
      hook_done_.notify_all();
    }
  }
}

void TaskRunner::unregister(std::uint64_t id) {
  std::function<void()> released;
  std::unique_lock lock(mutex_);
  if (auto it = hooks_.find(id); it != hooks_.end()) {
    released = std::move(it->second);
    hooks_.erase(it);
  }
  if (hook_thread_ != std::this_thread::get_id()) {
    hook_done_.wait(lock, [&] { return running_hook_ != id; });
  }
  lock.unlock();
}

void TaskRunner::CancelRegistration::reset() {
  if (runner_ != nullptr) std::exchange(runner_, nullptr)->unregister(id_);
}

}  // namespace korvo::shell

#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <future>
#include <mutex>

#include "common/destroyed_promptly.h"
#include "shell/app.h"

namespace korvo::shell {
namespace {

// A wait that only its cancel hook ends, standing in for a stalled transfer.
struct Stall {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return released; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

using test::expect_destroyed_promptly;

TEST(TaskRunner, QuitRunsCancelHooksBeforeJoiningTasks) {
  auto stall = std::make_shared<Stall>();
  std::promise<void> started;
  auto runner = std::make_unique<TaskRunner>();
  runner->add_cancel_hook([stall] { stall->release(); });
  runner->spawn([stall, &started] {
    started.set_value();
    stall->wait();
  });
  started.get_future().wait();
  expect_destroyed_promptly(std::move(runner));
}

TEST(TaskRunner, HookAddedAfterCancelRunsAtOnce) {
  TaskRunner runner;
  int runs = 0;
  runner.add_cancel_hook([&] { ++runs; });
  runner.cancel_all();
  EXPECT_EQ(runs, 1);
  runner.cancel_all();  // each hook runs once
  EXPECT_EQ(runs, 1);
  runner.add_cancel_hook([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(TaskRunner, DestroyingTheAppCancelsItsTasks) {
  auto stall = std::make_shared<Stall>();
  std::promise<void> started;
  auto app = std::make_unique<App>();
  app->runtime().add_cancel_hook([stall] { stall->release(); });
  app->runtime().spawn([stall, &started] {
    started.set_value();
    stall->wait();
  });
  started.get_future().wait();
  expect_destroyed_promptly(std::move(app));
}

TEST(TaskRunner, ShutdownEndsAScopedWaitAndDropsLaterTasks) {
  TaskRunner runner;
  auto stall = std::make_shared<Stall>();
  std::promise<void> registered;
  bool finished = false;
  runner.spawn([&, stall] {
    auto hook = runner.on_cancel([stall] { stall->release(); });
    registered.set_value();
    stall->wait();
    finished = true;
  });
  registered.get_future().wait();
  runner.shutdown();  // would block for ever without the hook
  EXPECT_TRUE(finished);
  EXPECT_TRUE(runner.stopping());

  bool ran = false;
  runner.spawn([&] { ran = true; });
  runner.wait_idle();
  EXPECT_FALSE(ran);  // dropped after quit

  bool hook_now = false;
  auto late = runner.on_cancel([&] { hook_now = true; });
  EXPECT_TRUE(hook_now);  // registered after quit: runs at once
}

TEST(TaskRunner, UnregisteredHooksDoNotRun) {
  TaskRunner runner;
  int calls = 0;
  {
    auto hook = runner.on_cancel([&] { ++calls; });
  }
  auto kept = runner.on_cancel([&] { ++calls; });
  auto moved = std::move(kept);
  runner.cancel_all();
  EXPECT_EQ(calls, 1);
}

TEST(TaskRunner, QuitFromASecondThreadReturnsOnceEveryHookHasRun) {
  // The signal thread and the main thread may both quit: the later caller must not go on (and
  // join or free what a hook still uses) while the first is inside a hook.
  TaskRunner runner;
  auto stall = std::make_shared<Stall>();
  std::promise<void> entered;
  std::atomic<bool> hook_done{false};
  runner.add_cancel_hook([&, stall] {
    entered.set_value();
    stall->wait();
    hook_done = true;
  });
  std::thread first([&] { runner.cancel_all(); });
  entered.get_future().wait();
  bool done_when_second_returned = false;
  std::promise<void> second_returned;
  std::thread second([&] {
    runner.cancel_all();
    done_when_second_returned = hook_done;
    second_returned.set_value();
  });
  // The second caller gets its chance to return too early; it must still be waiting after it.
  (void)second_returned.get_future().wait_for(std::chrono::seconds(2));
  stall->release();
  first.join();
  second.join();
  EXPECT_TRUE(done_when_second_returned);
}

TEST(TaskRunner, AHookMayUnregisterItself) {
  TaskRunner runner;
  TaskRunner::CancelRegistration self;
  bool ran = false;
  self = runner.on_cancel([&] {
    ran = true;
    self.reset();  // from inside the running hook: must not wait for itself
  });
  runner.shutdown();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace korvo::shell

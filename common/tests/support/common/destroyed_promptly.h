#pragma once
// For tests of owners whose destructor must end on its own (cancelling, not waiting for ever).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace korvo::test {

// Destroys `owner` on another thread and fails unless that ends within a bound far beyond any
// scheduling delay (a destructor that waits for ever never ends).
template <typename T>
void expect_destroyed_promptly(std::unique_ptr<T> owner) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([owner = std::move(owner), done]() mutable {
    owner.reset();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "destruction did not end";
    std::abort();  // the stuck destructor can never be joined
  }
}

}  // namespace korvo::test

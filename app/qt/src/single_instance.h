#pragma once
// One running KorvoVPN per user: the first process holds an exclusive lock on a file in the
// application's data folder for its whole life; a second launch finds it held and ends. The
// folder is the one whose keychain, web profile and settings the two would share, so launches
// that differ only in their environment (a runtime folder or none) meet the same lock.

#include <filesystem>
#include <string>

namespace korvo::qt {

class SingleInstance {
 public:
  enum class Outcome { First, AlreadyRunning };

  // The lock file "instance.lock" in `folder`, which is created when missing (0700, its parents
  // 0755) and refused when it is not the user's own or others may write to it. When the lock
  // cannot be had at all the process runs unguarded rather than not at all; `unguarded` then
  // says why.
  static SingleInstance acquire(const std::filesystem::path& folder);

  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&&) = delete;
  ~SingleInstance();

  Outcome outcome() const { return outcome_; }
  // Why this process runs without the lock (so another instance may run beside it); empty while
  // it holds the lock or when another instance does.
  const std::string& unguarded() const { return unguarded_; }

 private:
  SingleInstance(int fd, Outcome outcome, std::string unguarded = {})
      : fd_(fd), outcome_(outcome), unguarded_(std::move(unguarded)) {}
  int fd_ = -1;
  Outcome outcome_ = Outcome::First;
  std::string unguarded_;
};

}  // namespace korvo::qt

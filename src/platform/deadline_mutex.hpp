// DeadlineMutex: a mutex whose waits may end at a deadline (try_lock_for, try_lock_until), for a
// holder that waits on I/O while others queue behind it with a bound of their own. It is built on
// std::mutex and a condition variable, whose hand-overs the thread checker follows (it cannot see
// the timed waits of std::timed_mutex and reports their holders as racing). Any thread may use it,
// through std::unique_lock like any timed mutex; it owns nothing but its own state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zor {

class DeadlineMutex {
 public:
  DeadlineMutex() = default;
  DeadlineMutex(const DeadlineMutex&) = delete;
  DeadlineMutex& operator=(const DeadlineMutex&) = delete;

  void lock() {
    std::unique_lock l(mu_);
    freed_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock l(mu_);
    if (!freed_.wait_until(l, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mu_;  // leaf; guards held_, taken only for the moment of a hand-over
  std::condition_variable freed_;
  bool held_ = false;
};

}  // namespace zor

#include "platform/deadline_mutex.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace zor {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineMutex, TimedWaitsEndAtTheirDeadlineAndTheLockIsHandedOver) {
  DeadlineMutex mu;
  std::unique_lock held(mu);
  std::atomic<int> early{-1};  // the first wait's answer, -1 until it ends
  std::atomic<bool> got_late{false};
  int guarded = 0;
  std::thread waiter([&] {
    if (mu.try_lock_for(20ms)) {
      early = 1;
      mu.unlock();
    } else {
      early = 0;
    }
    std::unique_lock l(mu, std::defer_lock);
    got_late = l.try_lock_until(std::chrono::steady_clock::now() + 60s);
    if (got_late) guarded += 1;
  });
  // The first wait ends unserved; the second gets the lock once it is given up, and sees what was
  // written under it (the thread checker tells when a hand-over does not order the two).
  while (early == -1) std::this_thread::yield();
  EXPECT_EQ(early, 0);
  guarded = 1;
  held.unlock();
  waiter.join();
  EXPECT_TRUE(got_late);
  std::lock_guard l(mu);
  EXPECT_EQ(guarded, 2);
  EXPECT_FALSE(mu.try_lock());
}

}  // namespace
}  // namespace zor

#include "platform/taskgroup.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/helpers.hpp"

namespace zor::tasks {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The race checker starts a thread of its own with the process's first one, so one is started and
// joined before anything is counted.
size_t os_threads() {
  std::thread([] {}).join();
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(TaskGroup, TasksThatHeedTheStopAreJoinedAndOneThatIgnoresItIsNamedAtTheDeadline) {
  const size_t before = os_threads();
  std::atomic<bool> release{false};
  {
    TaskGroup group;
    std::atomic<int> ran{0};
    ASSERT_TRUE(group.spawn("quick", [&] { ran++; }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.spawn("polite", [&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        ran++;
      }));
    }
    ASSERT_TRUE(group.spawn("stubborn", [&] {
      while (!release) std::this_thread::sleep_for(1ms);
    }));
    group.request_stop();
    EXPECT_FALSE(group.spawn("late", [&] { ran += 100; }));
    // The deadline below is for the stubborn task alone, so the others have ended before it starts.
    EXPECT_TRUE(zor::testing::eventually([&] { return group.running() == 1; }));

    const auto start = Clock::now();
    EXPECT_EQ(group.join_until(start + 200ms), std::vector<std::string>{"stubborn"});
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(group.running(), 1u);

    release = true;
    EXPECT_TRUE(group.join_until(Clock::now() + 10s).empty());
    EXPECT_EQ(group.running(), 0u);
  }
  EXPECT_EQ(os_threads(), before);
}

TEST(TaskGroup, AnEndedTaskLeavesTheGroupWithoutAJoinAndATaskDoesNotWaitForItself) {
  auto group = std::make_shared<TaskGroup>();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(group->spawn("short", [] {}));
  const auto end = Clock::now() + 10s;
  while (group->running() > 0 && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group->running(), 0u);

  // The group's last holder may be one of its own tasks: destroying the group there must neither
  // wait for that task nor end the process.
  std::atomic<bool> named_self{true};
  std::atomic<bool> done{false};
  ASSERT_TRUE(group->spawn("owner", [g = group, &named_self, &done]() mutable {
    named_self = !g->join_until(Clock::now() + 10s).empty();
    g.reset();
    done = true;
  }));
  group.reset();
  while (!done && Clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
  EXPECT_FALSE(named_self);
}

}  // namespace
}  // namespace zor::tasks

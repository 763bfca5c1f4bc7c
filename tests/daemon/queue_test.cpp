#include "daemon/base/queue.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/helpers.hpp"

namespace zor::broker {
namespace {

using namespace std::chrono_literals;

// Producers and the consumer take turns waiting on a queue that is full or empty most of the time;
// a missed wake-up leaves the consumer asleep with items queued (a producer then runs into its
// deadline, which no turn of a loaded machine takes) or a producer asleep with room (the same). The consumer takes items one at a time, in
// batches, and in batches looking for the next ones a while before it sleeps.
TEST(BoundedQueue, NoWakeUpIsMissedWhenBothSidesWait) {
  constexpr int kProducers = 3;
  constexpr int kItems = 20000;
  for (const int mode : {0, 1, 2}) {
    auto q = std::make_shared<BoundedQueue<int>>(2);
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) {
          if (q->push_until(p * kItems + i, std::chrono::steady_clock::now() + 30s) != Offer::Accepted) {
            ++refused;
            return;
          }
        }
      });
    }
    std::vector<int> next(kProducers, 0);
    bool in_order = true;
    std::thread consumer([&] {
      auto take = [&](int v) {
        const int p = v / kItems;
        in_order = in_order && v % kItems == next[p];
        ++next[p];
      };
      if (mode > 0) {
        std::vector<int> got;
        while (mode == 1 ? q->pop_all(got) : (q->pop_all_within(got, 20us) || q->pop_all(got))) {
          for (int v : got) take(v);
          got.clear();
        }
      } else {
        while (auto v = q->pop()) take(*v);
      }
    });
    for (auto& t : producers) t.join();
    q->close();
    consumer.join();
    EXPECT_EQ(refused.load(), 0) << "mode " << mode;
    EXPECT_TRUE(in_order) << "mode " << mode;
    EXPECT_EQ(next, std::vector<int>(kProducers, kItems)) << "mode " << mode;
  }
}

// Items queued quietly wake a sleeping consumer once wake_at of them wait, or at wake(); none is
// left behind a consumer that sleeps on.
TEST(BoundedQueue, QuietItemsWakeTheConsumerAtTheirCountOrWhenAsked) {
  auto q = std::make_shared<BoundedQueue<int>>(64);
  std::atomic<size_t> taken{0};
  std::atomic<pid_t> consumer_tid{0};
  zor::testing::JoiningThread consumer([&] {
    consumer_tid = ::gettid();
    std::vector<int> got;
    while (q->pop_all(got)) {
      taken += got.size();
      got.clear();
    }
  }, [&] { q->close(); });
  // Once the consumer has taken a first item it goes back to sleep on an empty queue.
  const auto consumer_asleep = [&] { return zor::testing::asleep(consumer_tid.load()); };
  ASSERT_EQ(q->try_push(0), Offer::Accepted);
  ASSERT_TRUE(zor::testing::eventually([&] { return taken.load() == 1; }));
  ASSERT_TRUE(zor::testing::eventually(consumer_asleep));
  std::vector<int> three = {1, 2, 3};
  ASSERT_EQ(q->try_push_quietly(three, 8), Offer::Accepted);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(taken.load(), 1u);
  q->wake();
  EXPECT_TRUE(zor::testing::eventually([&] { return taken.load() == 4; }));
  EXPECT_TRUE(zor::testing::eventually(consumer_asleep));
  std::vector<int> eight(8, 7);
  ASSERT_EQ(q->try_push_quietly(eight, 8), Offer::Accepted);
  EXPECT_TRUE(zor::testing::eventually([&] { return taken.load() == 12; }));
  q->close();
  consumer.join();
}

// A producer that hands items on itself must never pass the consumer: not before the consumer
// first comes for items, and not while it holds a batch it has not yet handed on. The consumer
// starts late and dawdles over each batch; every item must still arrive in order, whichever way
// it went.
TEST(BoundedQueue, ItemsHandedOnDirectlyNeverPassTheConsumersBatch) {
  constexpr int kItems = 20000;
  auto q = std::make_shared<BoundedQueue<int>>(kItems);
  std::mutex mu;
  std::vector<int> delivered;
  int direct = 0;
  std::atomic<bool> consuming{false};
  std::atomic<pid_t> consumer_tid{0};
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      if (i >= 1000) {
        while (!consuming.load()) std::this_thread::yield();
      }
      // Sometimes two at once; now and then the destination takes only the first or nothing, and
      // the rest is queued after all.
      std::vector<int> items{i};
      if (i % 3 == 0 && i + 1 < kItems) items.push_back(++i);
      const Offer offer = q->try_push_direct(items, [&](std::vector<int>& vs) -> size_t {
        const size_t take = vs.front() % 7 == 0 ? 0 : vs.front() % 5 == 0 ? 1 : vs.size();
        std::lock_guard lock(mu);
        delivered.insert(delivered.end(), vs.begin(), vs.begin() + static_cast<std::ptrdiff_t>(take));
        direct += static_cast<int>(take);
        return take;
      });
      ASSERT_EQ(offer, Offer::Accepted);
      // Pauses let the consumer catch up and wait, so some items go on directly, however loaded
      // the machine.
      if (i % 256 == 0 && i >= 1000) {
        while (q->size() > 0 || !zor::testing::asleep(consumer_tid.load())) std::this_thread::yield();
      }
    }
  });
  std::this_thread::sleep_for(10ms);
  std::thread consumer([&] {
    consumer_tid = ::gettid();
    consuming = true;
    std::vector<int> got;
    while (q->pop_all(got)) {
      std::this_thread::yield();
      std::lock_guard lock(mu);
      delivered.insert(delivered.end(), got.begin(), got.end());
      got.clear();
    }
  });
  producer.join();
  q->close();
  consumer.join();
  std::vector<int> want(kItems);
  for (int i = 0; i < kItems; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(delivered, want);
  EXPECT_GT(direct, 0);
}

}  // namespace
}  // namespace zor::broker

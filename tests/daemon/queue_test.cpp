#include "daemon/base/queue.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zor::broker {
namespace {

using namespace std::chrono_literals;

// Producers and the consumer take turns waiting on a queue that is full or empty most of the time;
// a missed wake-up leaves the consumer asleep with items queued (a producer then runs into its
// deadline) or a producer asleep with room (the same).
TEST(BoundedQueue, NoWakeUpIsMissedWhenBothSidesWait) {
  constexpr int kProducers = 3;
  constexpr int kItems = 20000;
  for (const bool batches : {false, true}) {
    auto q = std::make_shared<BoundedQueue<int>>(2);
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kItems; ++i) {
          if (q->push_until(p * kItems + i, std::chrono::steady_clock::now() + 5s) != Offer::Accepted) {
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
      if (batches) {
        std::vector<int> got;
        while (q->pop_all(got)) {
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
    EXPECT_EQ(refused.load(), 0) << "batches " << batches;
    EXPECT_TRUE(in_order) << "batches " << batches;
    EXPECT_EQ(next, std::vector<int>(kProducers, kItems)) << "batches " << batches;
  }
}

}  // namespace
}  // namespace zor::broker

// A bounded FIFO between one or more producers and one consumer thread, shared by both through a
// shared_ptr. It is bounded in items and, through Cost (the bytes an item holds), in bytes; the
// byte bound never refuses an item to an empty queue, so no item is too large ever to pass. Offers
// never block (except push_until, which waits for room up to a deadline). The sending
// side closes it when it is done, and the consumer drains what is left; the consumer abandons it
// when it stops, and every later offer is refused as Closed. Storage grows with use up to the
// capacity; nothing is reserved up front. A producer that can reach the consumer's destination
// itself may hand items straight there while nothing is queued and the consumer holds no batch
// (try_push_direct), so order is kept without waking the consumer. Every member may be called from
// any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zor::broker {

enum class Offer { Accepted, Full, Closed };

// The cost of an item that holds no bytes of note: only the item bound applies.
struct NoCost {
  template <class T>
  size_t operator()(const T&) const {
    return 0;
  }
};

template <class T, class Cost = NoCost>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, size_t byte_capacity = SIZE_MAX)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  Offer try_push(T item) {
    std::lock_guard lock(mu_);
    if (refused()) return Offer::Closed;
    const size_t cost = Cost{}(item);
    if (!has_room(cost)) return Offer::Full;
    add(std::move(item), cost);
    return Offer::Accepted;
  }

  // Offers the items in order. When nothing is queued and the consumer holds no item it took (nor
  // has yet to come for its first), direct(items) runs first with the queue's lock held: it hands a
  // leading run of them on itself without waiting and answers how many, having replaced an item it
  // handed on only in part by what is still to be queued of it. The rest are queued while there is
  // room. What is not accepted stays in items, in order: Full leaves the first item that found no
  // room and those after it, Closed all of them. direct must not wait and must take no lock but
  // try-locks.
  template <class Direct>
  Offer try_push_direct(std::vector<T>& items, Direct&& direct) {
    std::lock_guard lock(mu_);
    if (refused()) return Offer::Closed;
    size_t at = 0;
    if (items_.empty() && !consumer_busy_) at = std::min(direct(items), items.size());
    return queue_from(items, at, 1);
  }

  // Waits for room until the deadline; Full when the deadline passed first.
  template <class Clock, class Dur>
  Offer push_until(T item, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    const size_t cost = Cost{}(item);
    wait_for_room(lock, deadline, [&] { return refused() || has_room(cost); });
    if (refused()) return Offer::Closed;
    if (!has_room(cost)) return Offer::Full;
    add(std::move(item), cost);
    return Offer::Accepted;
  }

  // Seals the queue, so every other offer from now on (a waiting one too) is refused as Closed, and
  // adds this one last item whatever the bounds: a subscriber's last word (its exit, its
  // displacement) is never lost to a full queue, and no more can follow it.
  Offer push_last(T item) {
    std::lock_guard lock(mu_);
    if (abandoned_ || closed_ || sealed_) return Offer::Closed;
    sealed_ = true;
    wake_producers();
    const size_t cost = Cost{}(item);
    add(std::move(item), cost);
    return Offer::Accepted;
  }

  // Raises both bounds, once and for good, by these amounts, and lets waiting offers look again.
  void widen(size_t items, size_t bytes) {
    std::lock_guard lock(mu_);
    capacity_ = items > SIZE_MAX - capacity_ ? SIZE_MAX : capacity_ + items;
    byte_capacity_ = bytes > SIZE_MAX - byte_capacity_ ? SIZE_MAX : byte_capacity_ + bytes;
    wake_producers();
  }

  // Blocks for the next item; nullopt once the queue is closed and empty, or abandoned.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    wait_ready(lock);
    if (abandoned_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    queued_.store(items_.size(), std::memory_order_relaxed);
    bytes_ -= Cost{}(item);
    consumer_busy_ = true;
    wake_producers();
    return item;
  }

  // Blocks for at least one item and moves every queued item, in order, to the end of out; false
  // (and nothing moved) once the queue is closed and empty, or abandoned.
  bool pop_all(std::vector<T>& out) {
    std::unique_lock lock(mu_);
    wait_ready(lock);
    if (abandoned_ || items_.empty()) return false;
    take_all(out);
    return true;
  }

  // Looks for items for up to `spin` without sleeping and moves every queued item, in order, to the
  // end of out; false (and nothing moved) when none came meanwhile. A consumer that hands items on
  // at a steady pace so need not be woken for each one; while it looks it holds nothing it took.
  bool pop_all_within(std::vector<T>& out, std::chrono::nanoseconds spin) {
    {
      std::lock_guard lock(mu_);
      consumer_busy_ = false;
    }
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned n = 1; queued_.load(std::memory_order_relaxed) == 0; ++n) {
      if (done_.load(std::memory_order_relaxed)) return false;
      if (n % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::lock_guard lock(mu_);
    if (abandoned_ || items_.empty()) return false;
    take_all(out);
    return true;
  }

  // Queues the items in order while there is room, as try_push_direct with nothing handed on
  // directly, but wakes a waiting consumer only once wake_at items are queued; wake() then wakes
  // it for fewer. A producer of many small offers so wakes the consumer once per several.
  Offer try_push_quietly(std::vector<T>& items, size_t wake_at) {
    std::lock_guard lock(mu_);
    if (refused()) return Offer::Closed;
    return queue_from(items, 0, wake_at);
  }

  // Wakes a waiting consumer when anything is queued.
  void wake() {
    std::lock_guard lock(mu_);
    if (consumer_waiting_ && !items_.empty()) ready_.notify_one();
  }

  // The sending side is done: no further offers; the consumer drains what is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    done_.store(true, std::memory_order_relaxed);
    ready_.notify_all();
    room_.notify_all();
  }

  // The consumer is gone: queued items are dropped and every offer is refused.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    done_.store(true, std::memory_order_relaxed);
    items_.clear();
    queued_.store(0, std::memory_order_relaxed);
    bytes_ = 0;
    ready_.notify_all();
    room_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool refused() const { return abandoned_ || closed_ || sealed_; }
  bool has_room(size_t cost) const {
    return items_.size() < capacity_ &&
           (items_.empty() || cost <= byte_capacity_ - std::min(bytes_, byte_capacity_));
  }
  void add(T item, size_t cost, bool notify = true) {
    items_.push_back(std::move(item));
    queued_.store(items_.size(), std::memory_order_relaxed);
    bytes_ += cost;
    // A consumer busy with the last batch finds this one when it comes back; only a waiting one is
    // woken, so a producer pays for no wake-up nobody needs.
    if (notify && consumer_waiting_) ready_.notify_one();
  }
  // Queues items[at..] while there is room, waking a waiting consumer once wake_at are queued;
  // what found no room stays in items.
  Offer queue_from(std::vector<T>& items, size_t at, size_t wake_at) {
    for (; at < items.size(); ++at) {
      const size_t cost = Cost{}(items[at]);
      if (!has_room(cost)) {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(at));
        return Offer::Full;
      }
      add(std::move(items[at]), cost, items_.size() + 1 >= wake_at);
    }
    items.clear();
    return Offer::Accepted;
  }
  void take_all(std::vector<T>& out) {
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    queued_.store(0, std::memory_order_relaxed);
    bytes_ = 0;
    consumer_busy_ = true;
    wake_producers();
  }
  void wait_ready(std::unique_lock<std::mutex>& lock) {
    // Coming back for items means the last ones are done with.
    consumer_busy_ = false;
    consumer_waiting_ = true;
    ready_.wait(lock, [&] { return abandoned_ || closed_ || !items_.empty(); });
    consumer_waiting_ = false;
  }
  template <class Clock, class Dur, class Pred>
  void wait_for_room(std::unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Dur> deadline,
                     Pred pred) {
    ++producers_waiting_;
    room_.wait_until(lock, deadline, pred);
    --producers_waiting_;
  }
  void wake_producers() {
    if (producers_waiting_ > 0) room_.notify_all();
  }

  mutable std::mutex mu_;  // guards everything below; a leaf lock (try_push_direct's direct only tries others)
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
  size_t bytes_ = 0;  // the Cost of the queued items
  size_t capacity_;
  size_t byte_capacity_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool sealed_ = false;
  bool consumer_waiting_ = false;  // the one consumer is inside pop or pop_all, waiting for an item
  bool consumer_busy_ = true;      // the consumer holds items it took, or has not come for any yet
  size_t producers_waiting_ = 0;   // offers inside push_until or push_last, waiting for room
  // Copies of items_.size() and of "closed or abandoned", for a looking consumer to read
  // without the lock; the lock's own state stays what counts.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> done_{false};
};

// The sending side's hold on a queue: closing it when the holder goes lets the consumer finish.
template <class T, class Cost = NoCost>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<BoundedQueue<T, Cost>> q) : q_(std::move(q)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      reset();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { reset(); }

  Offer try_push(T item) const { return q_ ? q_->try_push(std::move(item)) : Offer::Closed; }
  template <class Direct>
  Offer try_push_direct(std::vector<T>& items, Direct&& direct) const {
    return q_ ? q_->try_push_direct(items, std::forward<Direct>(direct)) : Offer::Closed;
  }
  Offer try_push_quietly(std::vector<T>& items, size_t wake_at) const {
    return q_ ? q_->try_push_quietly(items, wake_at) : Offer::Closed;
  }
  void wake() const {
    if (q_) q_->wake();
  }
  const std::shared_ptr<BoundedQueue<T, Cost>>& queue() const { return q_; }
  void reset() {
    if (q_) q_->close();
    q_.reset();
  }

 private:
  std::shared_ptr<BoundedQueue<T, Cost>> q_;
};

}  // namespace zor::broker

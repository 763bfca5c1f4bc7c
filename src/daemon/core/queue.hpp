// A bounded FIFO between one or more producers and one consumer thread, shared by both through a
// shared_ptr. Offers never block (except push_until, which waits for room up to a deadline). The
// sending side closes it when it is done, and the consumer drains what is left; the consumer
// abandons it when it stops, and every later offer is refused as Closed. Storage grows with use
// up to the capacity; nothing is reserved up front. Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zor::broker {

enum class Offer { Accepted, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  Offer try_push(T item) {
    std::lock_guard lock(mu_);
    if (abandoned_ || closed_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return Offer::Accepted;
  }

  // Waits for room until the deadline; Full when the deadline passed first.
  template <class Clock, class Dur>
  Offer push_until(T item, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    room_.wait_until(lock, deadline, [&] { return abandoned_ || closed_ || items_.size() < capacity_; });
    if (abandoned_ || closed_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return Offer::Accepted;
  }

  // Blocks for the next item; nullopt once the queue is closed and empty, or abandoned.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return abandoned_ || closed_ || !items_.empty(); });
    if (abandoned_ || items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_all();
    return item;
  }

  // The sending side is done: no further offers; the consumer drains what is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

  // The consumer is gone: queued items are dropped and every offer is refused.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    items_.clear();
    ready_.notify_all();
    room_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;  // guards everything below; a leaf lock
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// The sending side's hold on a queue: closing it when the holder goes lets the consumer finish.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<BoundedQueue<T>> q) : q_(std::move(q)) {}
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
  const std::shared_ptr<BoundedQueue<T>>& queue() const { return q_; }
  void reset() {
    if (q_) q_->close();
    q_.reset();
  }

 private:
  std::shared_ptr<BoundedQueue<T>> q_;
};

}  // namespace zor::broker

// An unbounded first-in first-out channel between threads, with one receiving end and any number of
// sending ends. Sends never block; a send fails once the receiver is gone, and a receive reports
// Disconnected once every sender is gone and nothing is left. Sender and Receiver are handles on
// shared state; each handle is used by one thread at a time, different handles by any threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zor::channel {

enum class RecvStatus { Ok, Timeout, Disconnected };

namespace detail {

template <class T>
struct Shared {
  std::mutex mu;  // leaf lock: guards everything below
  std::condition_variable ready;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiving end is gone; the value is then left with the caller, unmoved.
  bool send(T&& value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(value));
    }
    s_->ready.notify_one();
    return true;
  }

  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->ready.notify_all();
    s_.reset();
  }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    (void)close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { (void)close(); }

  // Waits without a limit; nothing once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->ready.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(lock);
  }

  // Waits at most timeout.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, T& out) {
    std::unique_lock lock(s_->mu);
    bool any = s_->ready.wait_for(lock, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return RecvStatus::Ok;
    }
    return any ? RecvStatus::Disconnected : RecvStatus::Timeout;
  }

  // Takes what is waiting now, without blocking.
  std::optional<T> try_recv() {
    std::unique_lock lock(s_->mu);
    return take(lock);
  }

  // Drops the receiving end: later sends fail. Gives the values still queued, in order.
  std::deque<T> close() {
    std::deque<T> left;
    if (!s_) return left;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      left.swap(s_->items);
    }
    s_.reset();
    return left;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::Shared<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto s = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zor::channel

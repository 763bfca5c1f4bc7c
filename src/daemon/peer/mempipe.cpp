/*
 * Moves bytes between threads through a bounded in-memory queue, one Channel per direction. A
 * writer appends what fits and sleeps while the queue is full; a reader takes what is there and
 * sleeps while it is empty. Both sleep on one condition variable, so every change of state wakes
 * all waiters and each rechecks its own condition. The closing flags are set but not cleared, so a
 * shut direction stays shut.
 */
#include "daemon/peer/mempipe.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace zor::mempipe {

struct Channel {
  explicit Channel(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mu;  // guards the rest
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  bool write_shut = false;
  bool reader_gone = false;
};

ReadHalf::~ReadHalf() {
  // A moved-from half holds a null pointer and has no channel to mark.
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  ch_->reader_gone = true;
  ch_->cv.notify_all();
}

IoResult<size_t> ReadHalf::read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(ch_->mu);
  ch_->cv.wait(lk, [&] { return !ch_->bytes.empty() || ch_->write_shut; });
  // This is 0 only when the queue is empty and shut, which is the end of stream.
  size_t n = std::min(buf.size(), ch_->bytes.size());
  std::copy_n(ch_->bytes.begin(), n, buf.begin());
  ch_->bytes.erase(ch_->bytes.begin(), ch_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  ch_->cv.notify_all();
  return n;
}

WriteHalf::~WriteHalf() {
  if (ch_) (void)shutdown();
}

IoResult<void> WriteHalf::write_all(std::span<const uint8_t> bytes, Deadline deadline) {
  std::unique_lock lk(ch_->mu);
  while (!bytes.empty()) {
    if (ch_->write_shut) return io_fail(IoError(IoKind::BrokenPipe, "pipe write half is shut down"));
    if (ch_->reader_gone) return io_fail(IoError(IoKind::BrokenPipe, "pipe reader is gone"));
    size_t room = ch_->capacity - ch_->bytes.size();
    if (room == 0) {
      auto ready = [&] { return ch_->bytes.size() < ch_->capacity || ch_->write_shut || ch_->reader_gone; };
      if (deadline == Deadline::max()) {
        ch_->cv.wait(lk, ready);
      } else if (!ch_->cv.wait_until(lk, deadline, ready)) {
        return io_fail(IoError(IoKind::TimedOut, "pipe write timed out"));
      }
      continue;
    }
    // With capacity 4, 3 bytes held and 3 to write, this takes 1, then the loop waits for room for
    // the other 2.
    size_t n = std::min(room, bytes.size());
    ch_->bytes.insert(ch_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    ch_->cv.notify_all();
  }
  // Catches an empty write on a shut pipe, which skips the loop and its check.
  if (ch_->write_shut) return io_fail(IoError(IoKind::BrokenPipe, "pipe write half is shut down"));
  return {};
}

IoResult<void> WriteHalf::shutdown() {
  std::lock_guard lk(ch_->mu);
  ch_->write_shut = true;
  ch_->cv.notify_all();
  return {};
}

std::pair<End, End> duplex(size_t capacity) {
  auto a_to_b = std::make_shared<Channel>(capacity);
  auto b_to_a = std::make_shared<Channel>(capacity);
  return {End{ReadHalf(b_to_a), WriteHalf(a_to_b)}, End{ReadHalf(a_to_b), WriteHalf(b_to_a)}};
}

}  // namespace zor::mempipe

// In-memory stream halves for the pairing tests: a one-way pipe whose send half may be written
// from one thread while the receive half blocks in another, and a send half that fails on cue.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/pairing/stream.hpp"

namespace zor::testing {

struct PipeState {
  std::mutex mu;  // guards the rest
  std::condition_variable cv;
  std::deque<uint8_t> bytes;
  bool finished = false;
};

class PipeRecv : public pairing::RecvStream {
 public:
  explicit PipeRecv(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}

  IoResult<void> read_exact(std::span<uint8_t> buf) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->bytes.size() >= buf.size() || s_->finished; });
    if (s_->bytes.size() < buf.size())
      return io_fail(IoError(IoKind::UnexpectedEof, "stream finished early"));
    take(buf.size(), buf.data());
    return {};
  }

  IoResult<size_t> read_up_to(std::span<uint8_t> buf) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->bytes.empty() || s_->finished; });
    size_t n = std::min(buf.size(), s_->bytes.size());
    take(n, buf.data());
    return n;
  }

  // What is still unread, without waiting.
  std::vector<uint8_t> rest() {
    std::lock_guard lock(s_->mu);
    return {s_->bytes.begin(), s_->bytes.end()};
  }

 private:
  void take(size_t n, uint8_t* out) {
    std::copy_n(s_->bytes.begin(), n, out);
    s_->bytes.erase(s_->bytes.begin(), s_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::shared_ptr<PipeState> s_;
};

class PipeSend : public pairing::SendStream {
 public:
  explicit PipeSend(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}

  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(s_->mu);
    if (s_->finished) return io_fail(IoError(IoKind::BrokenPipe, "stream already finished"));
    s_->bytes.insert(s_->bytes.end(), bytes.begin(), bytes.end());
    s_->cv.notify_all();
    return {};
  }

  IoResult<void> finish() override {
    std::lock_guard lock(s_->mu);
    s_->finished = true;
    s_->cv.notify_all();
    return {};
  }

  bool finished() const {
    std::lock_guard lock(s_->mu);
    return s_->finished;
  }

 private:
  std::shared_ptr<PipeState> s_;
};

struct Pipe {
  std::shared_ptr<PipeState> state = std::make_shared<PipeState>();
  PipeSend send{state};
  PipeRecv recv{state};
};

// Accepts `ok_writes` writes, then fails every write with "connection lost"; records finishes.
class FailingSend : public pairing::SendStream {
 public:
  explicit FailingSend(int ok_writes) : ok_writes_(ok_writes) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    if (ok_writes_-- <= 0) return io_fail(IoError(IoKind::ConnectionReset, "connection lost"));
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }
  IoResult<void> finish() override {
    finished = true;
    return {};
  }
  std::vector<uint8_t> written;
  bool finished = false;

 private:
  int ok_writes_;
};

}  // namespace zor::testing

/*
 * Adapts a QUIC connection to the link and stream interfaces that the ceremony reads and writes
 * through. Each call goes to the QUIC object with the shared deadline where it takes one, and its
 * result passes through carry, which translates the error and records a time-out. The link and
 * both stream halves share that one flag, so the link can report a time-out that happened in a
 * half.
 */
#include "net/pairing/quiclink.hpp"

#include <algorithm>
#include <utility>

namespace zor::quiclink {

namespace {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Hands a success through unchanged, void or valued. On failure the flag is set only for a
// time-out and is not cleared here again; a null flag means nobody wants to know.
template <class T>
IoResult<T> carry(quic::Result<T> r, const Flag& timed_out) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  if (timed_out && r.error().kind() == quic::QuicError::Kind::TimedOut) timed_out->store(true);
  return io_fail(io_error_of(r.error()));
}

class Send : public pairing::SendStream {
 public:
  Send(quic::SendStream s, quic::Deadline d, Flag f)
      : s_(std::move(s)), deadline_(d), timed_out_(std::move(f)) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override {
    return carry(s_.write_all(bytes, deadline_), timed_out_);
  }
  IoResult<void> finish() override { return carry(s_.finish(), timed_out_); }

 private:
  quic::SendStream s_;
  quic::Deadline deadline_;
  Flag timed_out_;
};

class Recv : public pairing::RecvStream {
 public:
  Recv(quic::RecvStream s, quic::Deadline d, Flag f)
      : s_(std::move(s)), deadline_(d), timed_out_(std::move(f)) {}
  IoResult<void> read_exact(std::span<uint8_t> buf) override {
    // An empty request succeeds without touching the stream, so it can neither wait nor time out.
    if (buf.empty()) return {};
    return carry(s_.read_exact(buf, deadline_), timed_out_);
  }
  IoResult<size_t> read_up_to(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    // The chunk is requested with the buffer's size as its limit, which the unchecked copy below
    // relies on.
    auto chunk = carry(s_.read_chunk(buf.size(), deadline_), timed_out_);
    if (!chunk) return io_fail(std::move(chunk.error()));
    // No chunk is reported as zero bytes, not as an error.
    if (!*chunk) return size_t{0};
    std::copy((*chunk)->begin(), (*chunk)->end(), buf.begin());
    return (*chunk)->size();
  }

 private:
  quic::RecvStream s_;
  quic::Deadline deadline_;
  Flag timed_out_;
};

}  // namespace

IoError io_error_of(const quic::QuicError& e) {
  using K = quic::QuicError::Kind;
  switch (e.kind()) {
    case K::TimedOut:
      return IoError(IoKind::TimedOut, e.message());
    case K::Closed:
      return IoError(IoKind::ConnectionReset, e.message());
    case K::Stream:
      return IoError(IoKind::UnexpectedEof, e.message());
    case K::Invalid:
      return IoError(IoKind::InvalidInput, e.message());
    case K::Limit:
      return IoError(IoKind::WouldBlock, e.message());
    // Leaves the switch for the general kind below, where a value without a case of its own would
    // end up too.
    case K::Io:
      break;
  }
  return IoError(IoKind::Other, e.message());
}

ceremony::PairStream wrap_stream(quic::BiStream bi, quic::Deadline deadline,
                                 std::shared_ptr<std::atomic<bool>> timed_out) {
  // Both halves get the same absolute deadline, so time spent in one is gone for the other. Each
  // holds its own reference to the flag, which therefore outlives the link if a half does.
  return ceremony::PairStream{std::make_unique<Send>(std::move(bi.send), deadline, timed_out),
                              std::make_unique<Recv>(std::move(bi.recv), deadline, timed_out)};
}

QuicPairLink::QuicPairLink(quic::Connection conn, quic::Deadline deadline)
    : conn_(std::move(conn)), deadline_(deadline) {}

identity::KeyBytes QuicPairLink::remote_key_bytes() const {
  return conn_.remote_key().bytes();
}

IoResult<ceremony::PairStream> QuicPairLink::open_bi() {
  auto bi = carry(conn_.open_bi(deadline_), timed_out_);
  if (!bi) return io_fail(std::move(bi.error()));
  return wrap_stream(std::move(*bi), deadline_, timed_out_);
}

}  // namespace zor::quiclink

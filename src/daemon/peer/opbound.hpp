// The per-operation time bound of the net host's peer work, in its Linux form: a blocking operation
// carries one OpBound and hands its deadline to every wait it makes (connect, stream open, reads,
// writes, a send lock). A wait that reaches the deadline marks the bound expired and fails; the
// operation then unwinds, releasing what it holds, and its caller reports the bound error. Work
// that finishes without waiting finishes even when the deadline has already passed, and the
// deadline is only noticed while waiting, never while computing.
//
// An OpBound belongs to the one thread running its operation. BoundedRecv and BoundedSend present
// the QUIC stream halves as the pairing stream interface, each wait under the bound.
#pragma once

#include <cstdint>
#include <string>

#include "net/pairing/stream.hpp"
#include "net/quic.hpp"

namespace zor::opbound {

class OpBound {
 public:
  // Starts now; a bound whose end cannot be represented has no deadline.
  explicit OpBound(uint64_t bound_ms);
  // A bound that never ends, for work that is not bounded.
  static OpBound unbounded();

  quic::Deadline deadline() const { return deadline_; }
  uint64_t bound_ms() const { return bound_ms_; }
  bool expired() const { return expired_; }
  void mark_expired() { expired_ = true; }

 private:
  OpBound() = default;
  quic::Deadline deadline_ = quic::kNoDeadline;
  uint64_t bound_ms_ = 0;
  bool expired_ = false;
};

// The bound in the short human form: "5s", "1.5s", "1.001s", "3600s", "250ms", "0ns".
std::string duration_text(uint64_t bound_ms);
// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error"
std::string bound_error_text(uint64_t bound_ms);
IoError bound_error(const OpBound& bound);

// Turns a QUIC failure into the error a caller reports; a wait that hit the deadline expires the
// bound.
IoError quic_failure(const quic::QuicError& e, OpBound& bound);

class BoundedRecv : public pairing::RecvStream {
 public:
  BoundedRecv(quic::RecvStream& recv, OpBound& bound) : recv_(recv), bound_(bound) {}
  IoResult<void> read_exact(std::span<uint8_t> buf) override;
  IoResult<size_t> read_up_to(std::span<uint8_t> buf) override;

 private:
  quic::RecvStream& recv_;
  OpBound& bound_;
};

class BoundedSend : public pairing::SendStream {
 public:
  BoundedSend(quic::SendStream& send, OpBound& bound) : send_(send), bound_(bound) {}
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> finish() override;

 private:
  quic::SendStream& send_;
  OpBound& bound_;
};

}  // namespace zor::opbound

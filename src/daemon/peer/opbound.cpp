/*
 * Puts one time limit over a whole peer operation by handing the same deadline to its stream
 * waits. BoundedRecv and BoundedSend pass the deadline down and send every failure through
 * quic_failure, which alone here marks the bound expired, so the shared OpBound must outlive both
 * wrappers.
 */
#include "daemon/peer/opbound.hpp"

#include <fmt/format.h>

#include <chrono>

#include "net/pairing/quiclink.hpp"

namespace zor::opbound {

OpBound::OpBound(uint64_t bound_ms) : bound_ms_(bound_ms) {
  auto now = quic::Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(quic::kNoDeadline - now).count();
  // Comparing with the room left before kNoDeadline keeps the addition below from overflowing; a
  // larger bound keeps kNoDeadline.
  if (room > 0 && bound_ms < static_cast<uint64_t>(room))
    deadline_ = now + std::chrono::milliseconds(static_cast<int64_t>(bound_ms));
}

OpBound OpBound::unbounded() {
  return OpBound();
}

std::string duration_text(uint64_t bound_ms) {
  if (bound_ms == 0) return "0ns";
  if (bound_ms < 1000) return fmt::format("{}ms", bound_ms);
  uint64_t secs = bound_ms / 1000, frac = bound_ms % 1000;
  if (frac == 0) return fmt::format("{}s", secs);
  // Padding keeps leading zeros: 1050 gives "050", then "05", so "1.05s". A nonzero frac always
  // stops the trimming.
  std::string digits = fmt::format("{:03}", frac);
  while (digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", secs, digits);
}

std::string bound_error_text(uint64_t bound_ms) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) \u2014 failing as an ordinary per-peer error",
      duration_text(bound_ms));
}

IoError bound_error(const OpBound& bound) {
  return IoError(IoKind::TimedOut, bound_error_text(bound.bound_ms()));
}

IoError quic_failure(const quic::QuicError& e, OpBound& bound) {
  if (e.kind() == quic::QuicError::Kind::TimedOut) {
    bound.mark_expired();
    return bound_error(bound);
  }
  return quiclink::io_error_of(e);
}

IoResult<void> BoundedRecv::read_exact(std::span<uint8_t> buf) {
  auto r = recv_.read_exact(buf, bound_.deadline());
  if (!r) return io_fail(quic_failure(r.error(), bound_));
  return {};
}

IoResult<size_t> BoundedRecv::read_up_to(std::span<uint8_t> buf) {
  // Zero is also the end-of-stream result, so callers that loop must not pass an empty buffer.
  if (buf.empty()) return size_t{0};
  auto r = recv_.read_chunk(buf.size(), bound_.deadline());
  if (!r) return io_fail(quic_failure(r.error(), bound_));
  if (!*r) return size_t{0};
  std::copy((*r)->begin(), (*r)->end(), buf.begin());
  return (*r)->size();
}

IoResult<void> BoundedSend::write_all(std::span<const uint8_t> bytes) {
  auto r = send_.write_all(bytes, bound_.deadline());
  if (!r) return io_fail(quic_failure(r.error(), bound_));
  return {};
}

// Takes no deadline, unlike the reads and writes.
IoResult<void> BoundedSend::finish() {
  auto r = send_.finish();
  if (!r) return io_fail(quic_failure(r.error(), bound_));
  return {};
}

}  // namespace zor::opbound

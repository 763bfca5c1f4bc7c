// The two halves of one bidirectional peer stream, as the pairing protocol and the meet probe use
// them: blocking reads and writes whose failures carry the transport's own text. A peer stream of
// the QUIC endpoint implements both; tests use in-memory pipes. Each half belongs to one thread at a
// time. A deadline on a waiting operation is its owner's: it resets or closes the stream, and the
// blocked call returns that error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/ioerror.hpp"

namespace zor::pairing {

class RecvStream {
 public:
  virtual ~RecvStream() = default;
  // Fills all of buf; the stream ending first is an error (UnexpectedEof), so is a reset.
  virtual IoResult<void> read_exact(std::span<uint8_t> buf) = 0;
  // The next chunk, at most buf.size() bytes; 0 only at the end of the stream.
  virtual IoResult<size_t> read_up_to(std::span<uint8_t> buf) = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual IoResult<void> write_all(std::span<const uint8_t> bytes) = 0;
  // Tells the peer that nothing more follows; later writes fail.
  virtual IoResult<void> finish() = 0;
};

}  // namespace zor::pairing

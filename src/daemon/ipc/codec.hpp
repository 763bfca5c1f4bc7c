// The frame codec: a 4-byte big-endian body length, then the compact JSON of one Envelope.
// Stateless. A stream may be read by one thread while another writes, but writers to one stream
// must hold that stream's writer lock for a whole write_frame so frames never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/ipc/frame.hpp"
#include "platform/fd.hpp"
#include "platform/ioerror.hpp"

namespace zor::codec {

inline constexpr size_t kHeaderSize = 4;  // bytes of the length before each body

// Writes n as the 4-byte big-endian length at out.
void put_header(char* out, uint32_t n);
// The whole frame, header and body; a body over kMaxFrame is refused as InvalidData.
IoResult<std::string> encode_frame(const frame::Envelope& env);
// Writes the whole frame in one write, then flushes. A body over kMaxFrame writes nothing.
IoResult<void> write_frame(ByteWriter& w, const frame::Envelope& env);

// Reads one frame. A declared length over kMaxFrame fails without reading the body.
IoResult<frame::Envelope> read_frame(ByteReader& r);
// The body length the kHeaderSize bytes at header declare; one over kMaxFrame fails as read_frame
// fails for it.
IoResult<size_t> body_length(const std::byte* header);

// Decodes a frame body (an Envelope's JSON text); format faults are InvalidData.
IoResult<frame::Envelope> decode_envelope(std::string_view body);

}  // namespace zor::codec

// The frame of a direct message to an agent: the length of what follows (u32 big-endian), the
// sender id's length (u32 big-endian), the sender id, then the body; no magic, version or reply.
// Pure apart from the stream it writes; any thread may call.
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace zor::wire {

// The sender id's length as 4 big-endian bytes, the sender id, the body. The sender id must be
// shorter than 4 GiB (write_message checks).
std::string encode_message(std::string_view from, std::string_view body);

// The whole frame, then a flush; the first error is returned and nothing after it is tried. A
// message whose lengths do not fit 32 bits is refused (InvalidInput) before anything is written.
IoResult<void> write_message(ByteWriter& stream, std::string_view from, std::string_view body);

}  // namespace zor::wire

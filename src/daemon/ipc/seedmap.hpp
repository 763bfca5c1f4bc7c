// The seed probe: whether a daemon answers for this home, asked over its seed socket with "ping",
// which must be answered by "pong". One time bound covers the whole probe, so a responder that
// accepts and never answers cannot hold the caller. Runs on the caller's thread; keeps nothing.
#pragma once

#include <chrono>
#include <string_view>

#include "daemon/ipc/transport.hpp"

namespace zor::seedmap {

// How long one probe of ensure-running may take.
inline constexpr std::chrono::milliseconds kProbeTimeout{500};

// A connection to the named socket that has sent its hello, its reads and writes bounded by timeout.
IoResult<transport::Stream> connect(std::string_view name, std::chrono::milliseconds timeout);

// Connect, hello, "ping", then one frame that must be "pong" ("expected pong" otherwise). Running out
// of time fails with TimedOut.
IoResult<void> seedmap_ping(std::string_view name, std::chrono::milliseconds timeout);

}  // namespace zor::seedmap

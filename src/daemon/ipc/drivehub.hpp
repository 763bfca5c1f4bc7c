// The drive hub client: tells the drive hub to clear what it keeps for a shell. One short
// connection per call, on the caller's thread; nothing is read back.
#pragma once

#include <string_view>

#include "daemon/ipc/transport.hpp"

namespace zor::drivehub {

// Connects to the socket of that name and sends the hello as a brain.
IoResult<transport::Stream> connect(std::string_view name);

// Connects, writes one "drive_clear" frame with the owner and the shell's name, and closes.
// Connect, hello and write errors are returned unchanged.
IoResult<void> clear(std::string_view name, std::string_view owner, std::string_view shell_id);

}  // namespace zor::drivehub

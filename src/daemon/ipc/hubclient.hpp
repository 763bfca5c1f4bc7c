// The hub client: tells the drive hub or the tunnel hub to clear what it keeps for a shell. The two
// hubs take the same request under a kind of their own. One short connection per call, on the
// caller's thread; nothing is read back and nothing is kept between calls.
#pragma once

#include <string_view>

#include "daemon/ipc/transport.hpp"

namespace zor::hubclient {

enum class Hub { Drive, Tunnel };

// Connects to the socket of that name and sends the hello as a brain.
IoResult<transport::Stream> connect(std::string_view name);

// Connects, writes one clear frame of the hub's kind ("drive_clear" or "tunnel_clear") with the
// owner and the shell's name, and closes. Connect, hello and write errors are returned unchanged.
IoResult<void> clear(Hub hub, std::string_view name, std::string_view owner, std::string_view shell_id);

}  // namespace zor::hubclient

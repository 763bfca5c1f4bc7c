// Opening local connections: bind a socket name, connect to one, and the one-way hello (the client
// sends it, the server checks it; nothing is ever sent back for it). Stateless.
#pragma once

#include <string_view>

#include "daemon/ipc/frame.hpp"
#include "platform/localsock.hpp"

namespace zor::transport {

using Listener = localsock::Listener;
using Stream = FdStream;

IoResult<Listener> bind(std::string_view name);
IoResult<Stream> connect(std::string_view name);

// Reads the first frame and checks it is a hello from the expected role. Writes nothing.
IoResult<frame::Hello> accept_hello(ByteReader& stream, frame::Role expected);
// Writes this end's hello; reads nothing back.
IoResult<void> send_hello(ByteWriter& stream, frame::Role own);

// connect, then send_hello as a brain: how every client of this system opens a connection.
IoResult<Stream> connect_as_brain(std::string_view name);

}  // namespace zor::transport

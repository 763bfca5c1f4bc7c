// TCP client connections for direct delivery: the registered address text read as an IP socket
// address, and a connect bounded by a time-out. Stateless; any thread may call.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/fd.hpp"

namespace zor::tcp {

struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// "a.b.c.d:port" or "[v6]:port" with a decimal port of at most 65535; anything else is nothing.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// A blocking, close-on-exec stream connected within the time-out (TimedOut when it runs out).
IoResult<FdStream> connect(const SocketAddr& addr, std::chrono::milliseconds timeout);

}  // namespace zor::tcp

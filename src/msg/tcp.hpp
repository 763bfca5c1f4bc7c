// TCP client connections for direct delivery: the registered address text read as an IP socket
// address, a connect bounded by a time-out, and writes bounded by one deadline. Stateless apart
// from a writer's stream and deadline; any thread may call.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/fd.hpp"

namespace zor::tcp {

struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// "a.b.c.d:port" or "[v6]:port" with a decimal port of at most 65535; anything else is nothing.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// An address of this machine's loopback: 127.0.0.0/8, ::1, or an IPv4-mapped 127.x.y.z.
bool is_loopback(const SocketAddr& addr);

// A blocking, close-on-exec stream connected within the time-out (TimedOut when it runs out).
IoResult<FdStream> connect(const SocketAddr& addr, std::chrono::milliseconds timeout);

// Writes to a connected socket that give up at one deadline for all of them together (TimedOut),
// however the peer paces its reads. The stream stays the caller's and must outlive the writer. The
// clock is read only when the socket takes nothing; tests give one of their own.
class DeadlineWriter : public ByteWriter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  DeadlineWriter(const FdStream& stream, std::chrono::steady_clock::time_point deadline,
                 Clock clock = std::chrono::steady_clock::now)
      : fd_(stream.fd()), deadline_(deadline), clock_(std::move(clock)) {}
  IoResult<size_t> write(std::span<const std::byte> buf) override;

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  Clock clock_;
};

}  // namespace zor::tcp

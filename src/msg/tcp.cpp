/*
 * Parses numeric socket addresses, connects to them within a time-out and writes under a deadline.
 * Waiting is done in poll, with the remaining time worked out anew on each round, so signals and
 * partial progress do not extend the limit. An address must come from a successful
 * parse_socket_addr, which sets the family and length that connect hands to the kernel.
 */
#include "msg/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace zor::tcp {

namespace {

std::optional<uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep v within 99999, so the sum cannot overflow; "65536" gets through the
  // loop and is refused by the range check after it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80". Without brackets, "::1:80" leaves "::1", which the IPv4 parser refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  SocketAddr out;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    std::string inner(host.substr(1, host.size() - 2));
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    if (::inet_pton(AF_INET6, inner.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  std::string h(host);
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (::inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1) return std::nullopt;
  a->sin_family = AF_INET;
  a->sin_port = htons(*port);
  out.len = sizeof(sockaddr_in);
  return out;
}

bool is_loopback(const SocketAddr& addr) {
  if (addr.storage.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    // A mapped address carries its IPv4 octets in bytes 12 to 15, so byte 12 is the 127.
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

IoResult<FdStream> connect(const SocketAddr& addr, std::chrono::milliseconds timeout) {
  // The socket starts non-blocking so that connect returns at once and poll can bound the wait.
  UniqueFd fd(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno_fail(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    // A connect interrupted by a signal goes on in the background, so EINTR is waited out like
    // EINPROGRESS and connect is not called again.
    if (errno != EINPROGRESS && errno != EINTR) return errno_fail(errno);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return io_fail(IoError(IoKind::TimedOut, "connection timed out"));
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_fail(errno);
      if (n > 0) break;
    }
    // A socket also polls as ready when the connect has failed; SO_ERROR tells the two apart and
    // yields the cause, such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_fail(errno);
    if (err != 0) return errno_fail(err);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_fail(errno);
  return FdStream(std::move(fd));
}

IoResult<size_t> DeadlineWriter::write(std::span<const std::byte> buf) {
  for (;;) {
    // MSG_DONTWAIT keeps this call from blocking on the otherwise blocking stream, and
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. The count
    // returned may be less than the buffer.
    ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_fail(errno);
    // Rounding up matters near the end: 0.4 ms left becomes a wait of 1 ms, where truncation would
    // give 0 and time out early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_());
    if (left.count() <= 0) return io_fail(IoError(IoKind::TimedOut, "write timed out"));
    pollfd p{fd_, POLLOUT, 0};
    // Only a poll error is examined here; after readiness, a time-out or a signal the loop tries
    // send again, and that decides.
    if (::poll(&p, 1, left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count())) < 0 &&
        errno != EINTR)
      return errno_fail(errno);
  }
}

}  // namespace zor::tcp

/*
 * Estimates how far the system clock is off by asking a time server over UDP, and applies that
 * offset to the time the ceremony uses. Data flows from servers_from_env through sntp_query into
 * clock_offset, which takes the first answer; cached_clock_offset keeps it under a mutex, and
 * ceremony_now adds it to the local time. A process-wide atomic switch can turn measuring off. The
 * free functions at the end forward to one shared ClockCheck.
 */
#include "net/pairing/ntp.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "net/bebytes.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"

namespace zor::ntp {

namespace {

constexpr std::array<std::string_view, 2> kDefaultServers{"time.cloudflare.com:123", "pool.ntp.org:123"};
constexpr uint64_t kNtpToUnix = 2208988800;  // seconds from 1900-01-01 to 1970-01-01
constexpr size_t kPacketLen = 48;
constexpr size_t kMinReplyLen = 44;  // up to the seconds of the transmit timestamp
// Packed as leap in the top two bits, version in the next three and mode in the lowest three: 4 *
// 8 + 3 = 35 = 0x23.
constexpr uint8_t kClientV4 = 0x23;  // leap 0, version 4, mode 3

// Read only when a measurement is about to start; an offset that is still fresh in the cache is
// returned without looking at it.
std::atomic<bool> g_check_enabled{true};

// Splits milliseconds into the seconds and microseconds the kernel wants: 1500 ms becomes 1 s and
// 500000 us.
bool set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  // A zero time-out would mean "wait for ever" to the kernel.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// "host:port", the host possibly in square brackets; the port is what follows the last colon.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
  // Searching from the end keeps the colons of an IPv6 address in the host: "[::1]:123" gives
  // "::1" and "123". The port text is not checked here; getaddrinfo judges it.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  host.assign(h);
  port.assign(text.substr(colon + 1));
  return true;
}

// A set variable replaces both defaults with its single server. "off" yields an empty list, so the
// loop in clock_offset never runs and there is no result.
std::vector<std::string> servers_from_env() {
  env::Var v = env::lookup("ZOR_NTP_SERVER");
  if (v.state != env::VarState::Present) return {kDefaultServers.begin(), kDefaultServers.end()};
  if (v.value == "off") return {};
  return {v.value};
}

}  // namespace

uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  if (!set_timeout(sock.get(), SO_RCVTIMEO, timeout) || !set_timeout(sock.get(), SO_SNDTIMEO, timeout)) {
    return std::nullopt;
  }

  std::string host, port;
  if (!split_host_port(server, host, port)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // The socket time-outs do not cover this call; name resolution waits as long as the resolver's
  // own settings allow.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  // Connecting makes the kernel drop datagrams from any other address.
  int rc = ::connect(sock.get(), found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  // Checked only after the address list is freed, so neither outcome leaks it.
  if (rc != 0) return std::nullopt;

  // All the other request fields stay zero; the first byte is enough to mark it as a client
  // request.
  std::array<uint8_t, kPacketLen> request{};
  request[0] = kClientV4;
  ssize_t sent;
  do {
    sent = ::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) return std::nullopt;

  std::array<uint8_t, kPacketLen> reply{};
  ssize_t got;
  // A signal restarts the wait with the full time-out, while an expired time-out gives another
  // errno and leaves the loop with got at -1.
  do {
    got = ::recv(sock.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  // The seconds are read from bytes 40 to 43, so a reply needs at least 44 bytes. The signed
  // comparison also catches a failed recv.
  if (got < static_cast<ssize_t>(kMinReplyLen)) return std::nullopt;
  uint64_t ntp_secs = bebytes::get_u32(reply.data() + 40);
  // Smaller values, an unset zero timestamp among them, would wrap in the subtraction below. As an
  // example, 3913056000 - 2208988800 = 1704067200.
  if (ntp_secs < kNtpToUnix) return std::nullopt;
  return ntp_secs - kNtpToUnix;
}

void set_check_enabled(bool on) {
  g_check_enabled.store(on);
}

bool check_enabled() {
  return g_check_enabled.load();
}

ClockCheck::ClockCheck(ClockSources sources) : sources_(std::move(sources)) {}

std::optional<int64_t> ClockCheck::clock_offset() const {
  if (!check_enabled()) return std::nullopt;
  for (const std::string& server : servers_from_env()) {
    auto secs = sntp_query(server, sources_.server_timeout);
    if (!secs) continue;
    // Read after the reply has arrived, so that the time spent on the query is not counted as
    // clock error.
    uint64_t local = sources_.unix_now();
    // Two's-complement difference: exact for any two clocks within 2^63 seconds of each other.
    return static_cast<int64_t>(*secs - local);
  }
  return std::nullopt;
}

int64_t ClockCheck::cached_clock_offset() {
  int64_t offset = 0;
  {
    // One measurement at a time; the others wait for it and take its result.
    std::lock_guard lock(mu_);
    // Taken once the lock is held, so a caller that waited compares against the measurement that
    // has just finished and returns its offset.
    auto now = sources_.mono_now();
    if (measured_at_ && now - *measured_at_ < kOffsetTtl) return offset_;
    // Set before measuring, so failures count as well: with no server reachable, callers do not
    // repeat the time-outs until 900 seconds have passed.
    measured_at_ = now;
    // A failed measurement replaces an earlier offset with 0 rather than keeping the old one.
    offset_ = clock_offset().value_or(0);
    offset = offset_;
  }
  // Only the caller that measured gets this far, since cached results return above; so each
  // non-zero measurement is reported once, and outside the lock.
  if (offset != 0) {
    diag::line(fmt::format(
        "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)", offset));
  }
  return offset;
}

uint64_t ClockCheck::ceremony_now() {
  int64_t offset = cached_clock_offset();
  uint64_t local = sources_.unix_now();
  if (offset >= 0) {
    uint64_t up = static_cast<uint64_t>(offset);
    return local > std::numeric_limits<uint64_t>::max() - up ? std::numeric_limits<uint64_t>::max()
                                                             : local + up;
  }
  // Negating the smallest int64 directly would overflow, so one is added before and after: -30
  // becomes 29 + 1 = 30, and the minimum becomes 2^63.
  uint64_t down = static_cast<uint64_t>(-(offset + 1)) + 1;
  return local < down ? 0 : local - down;
}

ClockCheck& process_clock() {
  // The object is allocated and never freed, so it can still be used while other static objects
  // are being destroyed at exit.
  static ClockCheck& clock = *new ClockCheck();
  return clock;
}

std::optional<int64_t> clock_offset() {
  return process_clock().clock_offset();
}

int64_t cached_clock_offset() {
  return process_clock().cached_clock_offset();
}

uint64_t ceremony_now() {
  return process_clock().ceremony_now();
}

}  // namespace zor::ntp

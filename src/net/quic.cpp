#include "net/quic.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/quiccore.hpp"

namespace zor::quic {

using detail::addr_text;
using detail::closed_error;
using detail::parse_addr;
using detail::random_bytes;
using detail::sockaddr_len;
using detail::timed_out;
using detail::wait_until;

namespace {

// How long a dial refused as busy waits before it tries again: doubling from the first to the most.
constexpr std::chrono::milliseconds kBusyPauseFirst{5};
constexpr std::chrono::milliseconds kBusyPauseMost{200};
constexpr size_t kSendPiece = 64 * 1024;  // bytes of a write held as one piece until acknowledged

}  // namespace

Deadline deadline_in(std::chrono::milliseconds d) {
  auto now = Clock::now();
  if (d.count() <= 0) return now;
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(kNoDeadline - now)) return kNoDeadline;
  return now + d;
}

std::string CloseReason::message() const {
  const std::string why = reason.empty() ? std::string() : fmt::format(" ({})", reason);
  switch (kind) {
    case Kind::Local:
      return fmt::format("closed locally: code {}{}", code, why);
    case Kind::Peer:
      return fmt::format("closed by peer: code {}{}", code, why);
    case Kind::PeerTransport:
      return fmt::format("aborted by peer: {}", reason);
    case Kind::Failed:
      return reason;
    case Kind::TimedOut:
      return reason.empty() ? std::string("timed out") : reason;
    case Kind::EndpointClosed:
      return "endpoint closed";
  }
  return reason;
}

using detail::ConnGuard;
using detail::ConnState;
using detail::Core;
using detail::StreamState;

// ---- streams ----

SendStream::SendStream(std::shared_ptr<ConnGuard> g, std::shared_ptr<StreamState> s)
    : g_(std::move(g)), s_(std::move(s)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    SendStream old(std::move(*this));
    g_ = std::move(o.g_);
    s_ = std::move(o.s_);
  }
  return *this;
}

SendStream::~SendStream() {
  if (!s_) return;
  Core& core = g_->core();
  std::lock_guard lk(core.mu);
  if (!s_->fin_queued && !g_->c->closed) {
    s_->fin_queued = true;
    core.poke(*g_->c);
  }
}

int64_t SendStream::id() const {
  return s_->id;
}

Result<void> SendStream::write_all(std::string_view bytes, Deadline deadline) {
  return write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), deadline);
}

Result<void> SendStream::write_all(std::span<const uint8_t> bytes, Deadline deadline) {
  Core& core = g_->core();
  ConnState& c = *g_->c;
  StreamState& s = *s_;
  std::unique_lock lk(core.mu);
  if (c.closed) return tl::unexpected(closed_error(*c.closed));
  if (s.send_failed) return tl::unexpected(QuicError(QuicError::Kind::Stream, *s.send_failed));
  if (s.fin_queued) return tl::unexpected(QuicError(QuicError::Kind::Stream, "stream already finished"));
  if (bytes.empty()) return {};
  // Copied in pieces, so a failed send can give back all that was never sent, piece by piece.
  for (size_t at = 0; at < bytes.size(); at += kSendPiece) {
    auto piece = bytes.subspan(at, std::min(kSendPiece, bytes.size() - at));
    s.chunks.emplace_back(piece.begin(), piece.end());
  }
  s.queued += bytes.size();
  const uint64_t target = s.queued;
  core.poke(c);
  wait_until(lk, c.cv, deadline, [&] { return s.sent >= target || s.send_failed || c.closed; });
  if (s.sent >= target) return {};
  if (s.send_failed) return tl::unexpected(QuicError(QuicError::Kind::Stream, *s.send_failed));
  if (c.closed) return tl::unexpected(closed_error(*c.closed));
  // A write reported as timed out must not arrive later: the stream is reset, so what was not sent
  // is withdrawn and a caller that tries again cannot deliver it twice.
  if (c.conn != nullptr) ngtcp2_conn_shutdown_stream_write(c.conn, s.id, 0);
  s.send_failed = "stream reset after a timed-out write";
  s.drop_unsent();
  core.poke(c);
  return tl::unexpected(timed_out());
}

Result<void> SendStream::finish() {
  Core& core = g_->core();
  std::lock_guard lk(core.mu);
  if (g_->c->closed) return tl::unexpected(closed_error(*g_->c->closed));
  if (s_->send_failed) return tl::unexpected(QuicError(QuicError::Kind::Stream, *s_->send_failed));
  s_->fin_queued = true;
  core.poke(*g_->c);
  return {};
}

RecvStream::RecvStream(std::shared_ptr<ConnGuard> g, std::shared_ptr<StreamState> s)
    : g_(std::move(g)), s_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    RecvStream old(std::move(*this));
    g_ = std::move(o.g_);
    s_ = std::move(o.s_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  if (!s_) return;
  Core& core = g_->core();
  ConnState& c = *g_->c;
  std::lock_guard lk(core.mu);
  StreamState& s = *s_;
  s.reader_gone = true;
  const size_t unread = s.available();
  s.release_received();
  if (c.conn == nullptr || c.closed) return;
  // Give back the connection window the unread bytes held, also when the stream has ended.
  if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
  // A stream still open is asked to stop sending.
  if (!s.fin_received && !s.reset_code) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
  core.poke(c);
}

int64_t RecvStream::id() const {
  return s_->id;
}

Result<std::optional<std::vector<uint8_t>>> RecvStream::read_chunk(size_t max_len, Deadline deadline) {
  if (max_len == 0) return tl::unexpected(QuicError(QuicError::Kind::Invalid, "read of zero bytes"));
  Core& core = g_->core();
  ConnState& c = *g_->c;
  StreamState& s = *s_;
  std::unique_lock lk(core.mu);
  wait_until(lk, c.cv, deadline, [&] {
    return s.available() > 0 || s.fin_received || s.reset_code.has_value() || c.closed.has_value();
  });
  if (s.available() > 0) {
    const size_t n = std::min(max_len, s.available());
    std::vector<uint8_t> out = s.take_received(n);
    core.credit(c, s, n);
    return out;
  }
  if (s.fin_received) return std::optional<std::vector<uint8_t>>();
  if (s.reset_code) {
    return tl::unexpected(
        QuicError(QuicError::Kind::Stream, fmt::format("stream reset by peer: code {}", *s.reset_code)));
  }
  if (c.closed) return tl::unexpected(closed_error(*c.closed));
  return tl::unexpected(timed_out());
}

Result<void> RecvStream::read_exact(std::span<uint8_t> out, Deadline deadline) {
  size_t got = 0;
  while (got < out.size()) {
    auto chunk = read_chunk(out.size() - got, deadline);
    if (!chunk) return tl::unexpected(chunk.error());
    if (!*chunk) {
      return tl::unexpected(QuicError(QuicError::Kind::Stream,
                                      fmt::format("stream finished early: {} of {} bytes", got, out.size())));
    }
    std::copy((*chunk)->begin(), (*chunk)->end(), out.begin() + static_cast<long>(got));
    got += (*chunk)->size();
  }
  return {};
}

// ---- connections ----

const identity::VerifyingKey& Connection::remote_key() const {
  return *g_->c->remote_key;
}
const std::string& Connection::alpn() const {
  return g_->c->alpn;
}
bool Connection::is_server() const {
  return g_->c->server;
}

std::vector<std::string> Connection::paths() const {
  std::lock_guard lk(g_->core().mu);
  const ConnState& c = *g_->c;
  if (c.closed || c.conn == nullptr) return {};
  const ngtcp2_path* p = ngtcp2_conn_get_path(c.conn);
  return {addr_text(p->remote.addr)};
}

namespace {

// What may still give an open at the far side's stream limit room: the count the far side owes for
// streams closed here, and the streams whose ending waits on the far side alone, since this side's
// sending half is done: finished with what is left to send within the far side's windows, or failed.
// Finished streams whose bytes the far side's windows hold back end only once the far side reads.
struct Room {
  uint64_t coming = 0;
  uint64_t held_back = 0;          // finished here, behind a full window of the far side's
  bool connection_window = false;  // a connection window rather than a stream's holds one back
};

Room room_for_open(const ConnState& c) {
  Room r;
  const uint64_t allowed = c.local_bidi_opened + ngtcp2_conn_get_streams_bidi_left(c.conn);
  const ngtcp2_transport_params* far = ngtcp2_conn_get_remote_transport_params(c.conn);
  const uint64_t first = far != nullptr ? far->initial_max_streams_bidi : allowed;
  const uint64_t given_back = allowed > first ? allowed - first : 0;
  const uint64_t closed = c.local_bidi_opened - c.local_bidi_open;
  r.coming = closed > given_back ? closed - given_back : 0;
  const uint64_t conn_left = ngtcp2_conn_get_max_data_left(c.conn);
  for (const auto& [sid, s] : c.streams) {
    if (!ngtcp2_conn_is_local_stream(c.conn, sid) || !ngtcp2_is_bidi_stream(sid)) continue;
    if (s->send_failed) {
      ++r.coming;
    } else if (s->fin_queued) {
      const uint64_t unsent = s->queued - s->sent;
      const uint64_t stream_left = ngtcp2_conn_get_max_stream_data_left(c.conn, sid);
      if (unsent <= std::min(stream_left, conn_left)) {
        ++r.coming;
      } else {
        ++r.held_back;
        r.connection_window = r.connection_window || unsent <= stream_left;
      }
    }
  }
  return r;
}

}  // namespace

Result<BiStream> Connection::open_bi(Deadline deadline) const {
  Core& core = g_->core();
  ConnState& c = *g_->c;
  std::unique_lock lk(core.mu);
  // Room the far side owes may never come (it need not finish its halves), so an open without a
  // deadline of its own waits for it no longer than a connection may stay silent.
  const bool bounded = deadline != kNoDeadline;
  if (!bounded) deadline = deadline_in(core.limits.idle_timeout);
  for (;;) {
    if (c.closed) return tl::unexpected(closed_error(*c.closed));
    int64_t id = 0;
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      ++c.local_bidi_opened;
      ++c.local_bidi_open;
      auto s = c.new_stream(id);
      return BiStream{SendStream(g_, s), RecvStream(g_, s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return tl::unexpected(QuicError(QuicError::Kind::Io, ngtcp2_strerror(rv)));
    // Room comes only from a stream's end, given back by the far side. When none can end without
    // this side doing more, or all that can are owed to opens already waiting, waiting would last
    // as long as this side's own streams do: the open is refused at once, naming what holds it.
    const Room room = room_for_open(c);
    const std::string all =
        fmt::format("stream limit reached: all {} streams the peer allows on this connection are open",
                    c.local_bidi_open);
    if (room.coming <= c.opens_waiting) {
      if (room.held_back > 0 && room.coming == 0) {
        return tl::unexpected(QuicError(
            QuicError::Kind::Limit,
            fmt::format("{}, and the {} finished here cannot end until the peer reads: its {} window is full",
                        all, room.held_back, room.connection_window ? "connection" : "stream")));
      }
      if (room.coming > 0) {
        return tl::unexpected(QuicError(
            QuicError::Kind::Limit,
            fmt::format("{}, and the {} that may end are owed to opens already waiting", all, room.coming)));
      }
      return tl::unexpected(
          QuicError(QuicError::Kind::Limit, fmt::format("{}, and a stream stays open until both sides have "
                                                        "finished it",
                                                        all)));
    }
    if (Clock::now() >= deadline) {
      // The wait was for the far side's stream limit alone, which the error names: the peer may
      // answer all the while and simply keep its own halves of those streams open.
      if (bounded) {
        return tl::unexpected(QuicError(
            QuicError::Kind::TimedOut,
            fmt::format("{}, and none of the {} that may end did so within the wait: a stream finished here ends "
                        "once the peer has finished its half too",
                        all, room.coming)));
      }
      return tl::unexpected(QuicError(QuicError::Kind::TimedOut,
                                      fmt::format("timed out: the peer gave no stream back within {} ms",
                                                  core.limits.idle_timeout.count())));
    }
    // Woken by any change of the connection, and judged again: room may have come, or no longer be
    // coming.
    ++c.opens_waiting;
    c.cv.wait_until(lk, deadline);
    --c.opens_waiting;
  }
}

Result<BiStream> Connection::accept_bi(Deadline deadline) const {
  Core& core = g_->core();
  ConnState& c = *g_->c;
  std::unique_lock lk(core.mu);
  wait_until(lk, c.cv, deadline, [&] { return !c.incoming.empty() || c.closed.has_value(); });
  if (c.closed) return tl::unexpected(closed_error(*c.closed));
  if (c.incoming.empty()) return tl::unexpected(timed_out());
  auto s = std::move(c.incoming.front());
  c.incoming.pop_front();
  return BiStream{SendStream(g_, s), RecvStream(g_, s)};
}

void Connection::close(uint64_t code, std::string_view reason) const {
  Core& core = g_->core();
  std::lock_guard lk(core.mu);
  if (g_->c->closed) return;
  core.close_app(*g_->c, code, reason, CloseReason{CloseReason::Kind::Local, code, std::string(reason)});
}

uint64_t Connection::send_bytes_held() const {
  std::lock_guard lk(g_->core().mu);
  uint64_t n = 0;
  for (const auto& [id, s] : g_->c->streams) n += s->send_bytes_held();
  return n;
}

uint64_t Connection::recv_bytes_held() const {
  return g_->c->recv_tally->bytes.load();
}

std::optional<CloseReason> Connection::closed(Deadline deadline) const {
  Core& core = g_->core();
  std::unique_lock lk(core.mu);
  wait_until(lk, g_->c->cv, deadline, [&] { return g_->c->closed.has_value(); });
  return g_->c->closed;
}

// ---- endpoints ----

Result<Endpoint> Endpoint::bind(const identity::SigningKey& key, std::string_view socket_addr,
                                std::vector<std::string> accept_alpns, Limits limits) {
  auto addr = parse_addr(socket_addr);
  if (!addr) {
    return tl::unexpected(
        QuicError(QuicError::Kind::Invalid, fmt::format("invalid socket address: {}", socket_addr)));
  }
  for (const auto& a : accept_alpns) {
    if (a.empty() || a.size() > 255) {
      return tl::unexpected(QuicError(QuicError::Kind::Invalid, "protocol identifiers are 1 to 255 bytes"));
    }
  }
  auto cred = quictls::Credentials::make(key);
  if (!cred) return tl::unexpected(QuicError(QuicError::Kind::Io, cred.error()));

  UniqueFd fd(::socket(addr->ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return tl::unexpected(QuicError(QuicError::Kind::Io, std::strerror(errno)));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sockaddr_len(*addr)) != 0) {
    return tl::unexpected(
        QuicError(QuicError::Kind::Io, fmt::format("{} ({})", std::strerror(errno), socket_addr)));
  }
  auto core = std::make_shared<Core>(key, std::move(*cred), limits);
  socklen_t len = sizeof core->local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&core->local), &len) != 0) {
    return tl::unexpected(QuicError(QuicError::Kind::Io, std::strerror(errno)));
  }
  core->wakefd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->wakefd.valid()) return tl::unexpected(QuicError(QuicError::Kind::Io, std::strerror(errno)));
  core->udp = std::move(fd);
  core->alpns = std::move(accept_alpns);
  identity::Seed seed = key.seed();
  static constexpr std::string_view kResetLabel = "zor-core/quic/stateless-reset/0";
  const int hm = gnutls_hmac_fast(GNUTLS_MAC_SHA256, seed.data(), seed.size(), kResetLabel.data(),
                                  kResetLabel.size(), core->reset_secret.data());
  gnutls_memset(seed.data(), 0, seed.size());
  if (hm != 0) return tl::unexpected(QuicError(QuicError::Kind::Io, "stateless reset secret"));
  random_bytes(core->token_secret.data(), core->token_secret.size());
  Core* raw = core.get();
  try {
    core->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(QuicError(QuicError::Kind::Io, fmt::format("start event thread: {}", e.what())));
  }
  return Endpoint(std::make_shared<detail::Owner>(std::move(core)));
}

const identity::VerifyingKey& Endpoint::public_key() const {
  return owner_->core->key.public_key();
}

std::string Endpoint::local_addr() const {
  return addr_text(reinterpret_cast<const sockaddr*>(&owner_->core->local));
}

std::vector<std::string> Endpoint::reachable_addrs() const {
  const sockaddr_storage& local = owner_->core->local;
  const bool v6 = local.ss_family == AF_INET6;
  const bool unspecified =
      v6 ? IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr)
         : reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (!unspecified) return {local_addr()};
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != local.ss_family || (i->ifa_flags & IFF_UP) == 0)
      continue;
    // Another machine would reach itself there; a dial tries addresses in order and would wait out
    // its bound on that one.
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_storage a{};
    std::memcpy(&a, i->ifa_addr, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;  // needs a scope this text form cannot carry
      a6->sin6_port = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port;
    } else {
      reinterpret_cast<sockaddr_in*>(&a)->sin_port = reinterpret_cast<const sockaddr_in*>(&local)->sin_port;
    }
    std::string text = addr_text(reinterpret_cast<const sockaddr*>(&a));
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

Result<Connection> Endpoint::connect(std::string_view socket_addr, const identity::VerifyingKey& expected,
                                     std::string_view alpn, Deadline deadline) const {
  auto remote = parse_addr(socket_addr);
  if (!remote) {
    return tl::unexpected(
        QuicError(QuicError::Kind::Invalid, fmt::format("invalid socket address: {}", socket_addr)));
  }
  Core& core = *owner_->core;
  if (remote->ss_family != core.local.ss_family) {
    return tl::unexpected(
        QuicError(QuicError::Kind::Invalid,
                  fmt::format("{} is not of the bound socket's address family", socket_addr)));
  }
  if (alpn.empty() || alpn.size() > 255) {
    return tl::unexpected(QuicError(QuicError::Kind::Invalid, "protocol identifiers are 1 to 255 bytes"));
  }
  std::unique_lock lk(core.mu);
  // A far side refusing as busy has no free handshake slot yet; the dial waits for one, a little
  // longer each time, as long as its deadline and the handshake bound allow.
  const Deadline handshake_end = deadline_in(core.limits.handshake_timeout);
  const Deadline give_up = std::min(deadline, handshake_end);
  std::chrono::milliseconds pause = kBusyPauseFirst;
  for (;;) {
    if (core.stopping) return tl::unexpected(QuicError(QuicError::Kind::Closed, "endpoint closed"));
    auto made = core.new_conn(false, *remote, nullptr);
    if (!made) return tl::unexpected(made.error());
    std::shared_ptr<ConnState> c = std::move(*made);
    c->expected = expected;
    c->alpn = std::string(alpn);
    if (auto tls = core.setup_tls(*c); !tls) {
      c->closed = CloseReason{CloseReason::Kind::Failed, 0, tls.error().message()};
      c->dead = true;
      core.wake();
      return tl::unexpected(tls.error());
    }
    core.flush(*c);
    core.wake();
    // This side's part of the handshake is done once it has sent its answer; the connection is
    // made only when the server confirms it took that answer, which a server that gave the
    // handshake's slot away meanwhile never does.
    wait_until(lk, c->cv, give_up, [&] { return c->confirmed || c->closed.has_value(); });
    // A confirmed handshake is a connection, even when the far side has closed it since.
    if (c->confirmed) return Connection(std::make_shared<ConnGuard>(owner_, c));
    if (!c->closed) {
      // The caller's deadline passed, or the handshake bound did first.
      const bool callers = deadline <= handshake_end;
      const CloseReason why{CloseReason::Kind::TimedOut, 0, callers ? "timed out" : "handshake timed out"};
      core.close_app(*c, 0, "", why);
      return tl::unexpected(callers ? timed_out() : closed_error(why));
    }
    if (!c->refused_busy) return tl::unexpected(closed_error(*c->closed));
    // The far side kept nothing of it, so there is nothing to drain either.
    c->dead = true;
    core.wake();
    uint8_t jitter = 0;
    random_bytes(&jitter, 1);
    const Deadline again = std::min(give_up, Clock::now() + pause + std::chrono::milliseconds(jitter % 8));
    if (again >= give_up) {
      if (deadline <= handshake_end) return tl::unexpected(timed_out());
      return tl::unexpected(closed_error(*c->closed));
    }
    core.cv.wait_until(lk, again, [&] { return core.stopping; });
    pause = std::min(pause * 2, kBusyPauseMost);
  }
}

Result<Connection> Endpoint::accept(Deadline deadline) const {
  Core& core = *owner_->core;
  std::unique_lock lk(core.mu);
  for (;;) {
    bool ready =
        wait_until(lk, core.cv, deadline, [&] { return !core.accept_queue.empty() || core.stopping; });
    if (core.stopping) return tl::unexpected(QuicError(QuicError::Kind::Closed, "endpoint closed"));
    if (!ready) return tl::unexpected(timed_out());
    auto c = std::move(core.accept_queue.front());
    core.accept_queue.pop_front();
    core.claim(*c);
    if (!c->closed) return Connection(std::make_shared<ConnGuard>(owner_, std::move(c)));
  }
}

uint64_t Endpoint::recv_bytes_held() const {
  return owner_->core->recv_tally->bytes.load();
}

void Endpoint::close() const {
  owner_->core->shutdown();
}

}  // namespace zor::quic

// The QUIC transport of the peer network: UDP endpoints identified by Ed25519 keys, on ngtcp2 with
// GnuTLS. Each side presents a self-signed certificate holding its Ed25519 key and proves it in the
// TLS 1.3 handshake; a connect names the key the far side must prove and refuses any other, and an
// accepted connection reports the key its peer proved. ALPN picks the protocol spoken: a connect
// offers exactly one identifier, an endpoint accepts only the identifiers it was bound with.
//
// Threads: an endpoint owns one UDP socket and one event thread that drives the socket and every
// ngtcp2 connection of the endpoint; one mutex per endpoint guards all connection state. Callers on
// any thread block on the endpoint's condition variable until their operation is done or its
// deadline passes. This is the Linux form of the async run time the peer network is written for:
// a blocking call with a deadline in place of an awaited future under a time-out, and, as there,
// an operation that can finish at once finishes even when its deadline has already passed.
//
// Ownership: Endpoint and Connection are cheap shared handles; stream halves are move-only. The
// event thread runs while any handle of the endpoint (endpoint, connection or stream) exists, or
// until Endpoint::close. A connection whose handles are all gone is closed with code 0; a send
// half dropped unfinished is finished, and a receive half dropped before its end stops the peer's
// sending. No 0-RTT, no session resumption, no migration beyond what ngtcp2 does by itself. No
// TLS key log is ever written, whatever the environment asks. An endpoint answers a packet for a
// connection it does not hold with a stateless reset made from its identity key, so an identity
// restarted on its port ends at once the connections its earlier run left open elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/expected.hpp"
#include <vector>

#include "proto/identity.hpp"

namespace zor::quic {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();
// Streams each side lets the other hold open at once on a connection.
inline constexpr uint64_t kMaxOpenStreams = 256;

// now + d, saturating at kNoDeadline.
Deadline deadline_in(std::chrono::milliseconds d);

class QuicError {
 public:
  enum class Kind {
    TimedOut,  // the caller's deadline passed first
    Closed,    // the connection or the endpoint is closed; the text says why
    Stream,    // the stream was reset, stopped or ended early
    Invalid,   // a bad argument (address, protocol identifier)
    Io,        // the socket or the TLS library failed
    Limit,     // the far side allows no more open streams until one of them ends
  };
  QuicError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = Expected<T, QuicError>;

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    Local,           // this side closed it with code and reason
    Peer,            // the far side closed it with code and reason
    PeerTransport,   // the far side aborted it with a transport error code
    Failed,          // this side aborted it (handshake refused, protocol fault); reason says why
    TimedOut,        // idle or handshake time-out
    EndpointClosed,  // the endpoint shut down
  };
  Kind kind = Kind::Failed;
  uint64_t code = 0;
  std::string reason;
  std::string message() const;
};

namespace detail {
struct Owner;
struct ConnGuard;
struct StreamState;
}  // namespace detail

class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  int64_t id() const;
  // Returns once ngtcp2 has taken every byte (flow control permitting), so a slow reader slows the
  // writer down.
  Result<void> write_all(std::span<const uint8_t> bytes, Deadline deadline = kNoDeadline);
  Result<void> write_all(std::string_view bytes, Deadline deadline = kNoDeadline);
  // Ends the sending half after the bytes written so far.
  Result<void> finish();

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnGuard> g, std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::ConnGuard> g_;
  std::shared_ptr<detail::StreamState> s_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  int64_t id() const;
  // The next bytes in stream order, at most max_len of them (max_len > 0); nothing at the end.
  Result<std::optional<std::vector<uint8_t>>> read_chunk(size_t max_len, Deadline deadline = kNoDeadline);
  // Exactly out.size() bytes; an end of stream before that is a Stream error.
  Result<void> read_exact(std::span<uint8_t> out, Deadline deadline = kNoDeadline);

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnGuard> g, std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::ConnGuard> g_;
  std::shared_ptr<detail::StreamState> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  const identity::VerifyingKey& remote_key() const;
  // The protocol identifier both sides agreed on.
  const std::string& alpn() const;
  bool is_server() const;
  // The far side's socket address on each live path ("a.b.c.d:port" or "[v6]:port"); none once
  // the connection is closed.
  std::vector<std::string> paths() const;

  // A stream counts against the far side's limit (kMaxOpenStreams each way unless it raised it)
  // from its open until both sides have finished or reset it and the far side has given the count
  // back. While every stream it allows is open, the open waits, until the deadline, for room that
  // may come without this side doing more: a count the far side owes for a stream that closed, or
  // the end of a stream whose sending half is done here, finished or reset, whichever side finished
  // first. When no such room is left for it (none, or all of it owed to opens already waiting), or
  // what this side finished is held back by the far side's full connection or stream window, it
  // fails at once as a Limit error naming which. A wait that reaches the deadline fails TimedOut,
  // its text naming the stream limit. With no deadline it waits at most Limits::idle_timeout: the
  // far side need never finish its halves.
  Result<BiStream> open_bi(Deadline deadline = kNoDeadline) const;
  // The next stream the far side opened (a stream is announced once its opener writes to it).
  Result<BiStream> accept_bi(Deadline deadline = kNoDeadline) const;

  // Closes with an application code and reason (at most 1024 bytes are sent); unsent and unread
  // stream data is dropped. Closing a closed connection does nothing.
  void close(uint64_t code, std::string_view reason) const;
  // Bytes written to this connection's open streams that this side still holds: queued and not yet
  // sent, or sent and not yet acknowledged.
  uint64_t send_bytes_held() const;
  // Bytes the receive buffers of this connection's streams hold, read or not, until they are given
  // back; flow control bounds the unread part.
  uint64_t recv_bytes_held() const;
  // Waits until the connection is closed, by either side or a failure; nothing when the deadline
  // passed first.
  std::optional<CloseReason> closed(Deadline deadline = kNoDeadline) const;

  friend bool operator==(const Connection& a, const Connection& b) { return a.g_ == b.g_; }

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnGuard> g) : g_(std::move(g)) {}
  std::shared_ptr<detail::ConnGuard> g_;
};

// How an endpoint holds up against floods of incoming handshakes. A source is an IPv4 address or
// an IPv6 /64. An incoming handshake that is not yet accepted is half-open. Past a threshold a
// client must first prove it receives at its address (a Retry round trip, keeping no state for
// it before), so replayed or forged Initial packets cost nothing more; a source whose address is
// proved is still held to its own bound. A client refused as busy dials again a moment later, until
// its deadline. The defaults are the product's; tests shorten them.
struct Limits {
  // Handshakes unfinished or not yet accepted, all sources. Past it a proved client whose first
  // flight (its whole ClientHello, which an honest client sends at once) is in takes the slot of an
  // unfinished handshake whose own first flight is not whole handshake_give_way after its admission,
  // else of one unfinished handshake_give_way_age after it, else of the oldest unfinished handshake
  // of the source holding the most; a client whose first flight is not whole in its first datagram,
  // or for whom nobody gives way, is refused as busy. Nothing is remembered of a handshake that gave
  // way: its source, and its dialer, are judged again like anyone else.
  size_t backlog = 64;
  size_t retry_after = 16;            // half-open handshakes, all sources
  size_t retry_after_per_source = 4;  // half-open handshakes from one source
  size_t per_source = 16;             // half-open handshakes from one source: past it, busy
  // An incoming handshake that receives no new handshake data for this long gives its slot up.
  std::chrono::milliseconds handshake_stall{3000};
  // While every slot is held, an unfinished handshake whose client's first flight is not whole this
  // long after its admission gives its slot to a proved client whose first flight is, whatever its
  // source holds: a client that trickles its ClientHello holds a slot against honest dialers this
  // long at most, however many sources trickle, and those dialing again cannot take each other's.
  std::chrono::milliseconds handshake_give_way{500};
  // While every slot is held, an unfinished handshake admitted this long ago gives its slot to such
  // a client too, however its client's answer is on its way. Longer than an honest handshake takes
  // here over a slow link: the client's answer comes a round trip after this side's flight, 0.6 s at
  // 300 ms each way. A whole dial under a flood takes three round trips, 1.8 s there: the Retry,
  // the handshake, and the wait for this side's confirmation (HANDSHAKE_DONE).
  std::chrono::milliseconds handshake_give_way_age{1500};
  // Connection establishment as a whole, for both sides.
  std::chrono::milliseconds handshake_timeout{10000};
  // A connection with nothing received for this long ends; keep-alives go out at a sixth of it.
  std::chrono::milliseconds idle_timeout{30000};
};

class Endpoint {
 public:
  // Binds a UDP socket on socket_addr ("127.0.0.1:0", "[::]:4433") for the identity of key.
  // Incoming connections are taken for the protocol identifiers in accept_alpns only; with none,
  // every incoming connection is refused.
  static Result<Endpoint> bind(const identity::SigningKey& key, std::string_view socket_addr,
                               std::vector<std::string> accept_alpns, Limits limits = {});

  const identity::VerifyingKey& public_key() const;
  // The bound socket address, its port filled in.
  std::string local_addr() const;
  // Where peers can reach this endpoint: the bound address, or, when it is the unspecified
  // address, each up interface address of its family with the bound port.
  std::vector<std::string> reachable_addrs() const;

  // Dials socket_addr offering alpn and returns once the handshake is done, the far side has
  // proved the expected key and has confirmed that it keeps the connection (a server whose slots
  // are all held may give an unfinished handshake's slot to another dialer). The confirmation comes
  // a whole round trip after this side's part is done: a dial takes two round trips, three when the
  // far side asks for a Retry first. The handshake itself gives up after Limits::handshake_timeout.
  Result<Connection> connect(std::string_view socket_addr, const identity::VerifyingKey& expected,
                             std::string_view alpn, Deadline deadline = kNoDeadline) const;
  // The next incoming connection whose handshake is done.
  Result<Connection> accept(Deadline deadline = kNoDeadline) const;
  // Bytes the receive buffers of all this endpoint's streams hold (Connection::recv_bytes_held).
  uint64_t recv_bytes_held() const;

  // Closes every connection (code 0, "endpoint closed") and stops the event thread; later calls
  // on any handle of this endpoint fail as closed.
  void close() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::Owner> o) : owner_(std::move(o)) {}
  std::shared_ptr<detail::Owner> owner_;
};

}  // namespace zor::quic

// The engine under the QUIC handles: the per-endpoint state shared by the event thread and the
// callers, the ngtcp2 callbacks, and the event loop. Internal to the quic module; everything here
// is guarded by Core::mu, which is held around every ngtcp2 and GnuTLS call, the callbacks included.
//
// Waiting: a caller waiting on one connection (its handshake, streams, close) waits on that
// connection's cv, which is notified only when the connection changed; only accept waits on the
// Core's. An endpoint holding many idle connections, each with a thread parked on it, so wakes one
// thread per change, not all of them on every turn of the event loop.
//
// Lifetimes: Core lives while its Owner (held by every handle) lives; ConnState is shared by the
// Core's tables and the connection's handles and loses its ngtcp2 connection when the event thread
// sweeps it; StreamState is shared by its connection's table and the stream's halves.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/quic.hpp"
#include "net/quicadmit.hpp"
#include "net/quictls.hpp"
#include "platform/fd.hpp"

namespace zor::quic::detail {

inline constexpr size_t kCidLen = 16;  // bytes of the connection ids this endpoint picks
inline constexpr size_t kRecvPiece = 16 * 1024;  // bytes of one piece of a stream's receive buffer
// Bytes each side may send on a stream (before auto-tuning) and on a connection before the other reads.
inline constexpr uint64_t kStreamWindow = 1 << 20;
inline constexpr uint64_t kConnWindow = 4 << 20;

ngtcp2_tstamp now_ts();
void random_bytes(uint8_t* out, size_t len);
socklen_t sockaddr_len(const sockaddr_storage& a);
// "a.b.c.d:port" or "[v6]:port".
std::string addr_text(const sockaddr* a);
std::optional<sockaddr_storage> parse_addr(std::string_view text);
QuicError closed_error(const CloseReason& r);
QuicError timed_out();

template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Deadline deadline, Pred pred) {
  if (deadline == kNoDeadline) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, deadline, pred);
}

struct Core;

// Datagrams for one address, built into fixed slots and sent with one sendmmsg.
struct SendBatch {
  static constexpr size_t kSlots = 16;
  static constexpr size_t kSlot = 2048;  // bytes, above the largest datagram ngtcp2 builds here
  std::vector<uint8_t> buf = std::vector<uint8_t>(kSlots * kSlot);
  std::array<size_t, kSlots> len{};
  size_t count = 0;
  sockaddr_storage to{};
  uint8_t* slot(size_t i) { return buf.data() + i * kSlot; }
};

// Bytes held by receive buffers (what their pieces hold, not only what is unread), kept up to date
// by every change of a buffer; one per connection and one per endpoint. A stream's halves may
// outlive its connection's table entry, so each stream holds both.
struct RecvTally {
  std::atomic<uint64_t> bytes{0};
};

struct StreamState {
  StreamState(int64_t stream_id, std::shared_ptr<RecvTally> conn, std::shared_ptr<RecvTally> endpoint)
      : id(stream_id), conn_tally(std::move(conn)), endpoint_tally(std::move(endpoint)) {}
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;
  ~StreamState() { count_held(0); }

  int64_t id = 0;
  // Send half. ngtcp2 keeps pointers into the chunks until the bytes are acknowledged.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  uint64_t queued = 0;       // one past the last byte written
  uint64_t sent = 0;         // one past the last byte ngtcp2 took
  bool fin_queued = false;
  bool fin_sent = false;
  std::optional<std::string> send_failed;
  // Receive half: what arrived and is not read yet, oldest first, in pieces of kRecvPiece bytes.
  // Flow control bounds the unread bytes; the pieces bound what holding them costs: a piece goes as
  // soon as it is read, and no backlog ever takes one large allocation, which once freed would keep
  // the allocator from giving memory back to the system.
  std::deque<std::vector<uint8_t>> rbuf;
  size_t rpos = 0;    // bytes of rbuf.front() already read
  size_t unread = 0;  // bytes in rbuf past rpos
  bool fin_received = false;
  bool reader_gone = false;
  std::optional<uint64_t> reset_code;
  std::shared_ptr<RecvTally> conn_tally;
  std::shared_ptr<RecvTally> endpoint_tally;
  size_t counted = 0;  // what rbuf's pieces hold, as the tallies have it

  size_t available() const { return unread; }
  void receive(const uint8_t* data, size_t len) {
    while (len > 0) {
      if (rbuf.empty() || rbuf.back().size() == rbuf.back().capacity()) {
        rbuf.emplace_back().reserve(kRecvPiece);
        count_held(counted + rbuf.back().capacity());
      }
      auto& piece = rbuf.back();
      const size_t n = std::min(len, piece.capacity() - piece.size());
      piece.insert(piece.end(), data, data + n);
      data += n;
      len -= n;
      unread += n;
    }
  }
  // Takes the next n unread bytes (n <= available()).
  std::vector<uint8_t> take_received(size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    while (out.size() < n) {
      auto& piece = rbuf.front();
      const size_t k = std::min(n - out.size(), piece.size() - rpos);
      out.insert(out.end(), piece.begin() + static_cast<long>(rpos), piece.begin() + static_cast<long>(rpos + k));
      rpos += k;
      unread -= k;
      if (rpos == piece.size()) {
        count_held(counted - piece.capacity());
        rbuf.pop_front();
        rpos = 0;
      }
    }
    return out;
  }
  // Drops whatever is unread.
  void release_received() {
    std::deque<std::vector<uint8_t>>().swap(rbuf);
    rpos = 0;
    unread = 0;
    count_held(0);
  }
  void count_held(size_t now) {
    if (now == counted) return;
    for (auto* t : {conn_tally.get(), endpoint_tally.get()}) {
      if (t == nullptr) continue;
      if (now > counted) {
        t->bytes.fetch_add(now - counted);
      } else {
        t->bytes.fetch_sub(counted - now);
      }
    }
    counted = now;
  }
  // The sending side failed (reset by this side or stopped by the far side): nothing more of it is
  // sent, so the bytes ngtcp2 never took go at once rather than when the whole stream closes, which
  // a far side that never reads puts off for good. What it did take stays until acknowledged:
  // ngtcp2 keeps pointers into it for packets still in flight.
  void drop_unsent() {
    uint64_t end = chunks_base;
    size_t keep = 0;
    for (const auto& c : chunks) {
      if (end >= sent) break;
      end += c.size();
      ++keep;
    }
    chunks.erase(chunks.begin() + static_cast<long>(keep), chunks.end());
  }
  uint64_t send_bytes_held() const {
    uint64_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
  bool wants_send() const { return !send_failed && (sent < queued || (fin_queued && !fin_sent)); }
};

struct ConnState {
  ~ConnState() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
  }

  Core* core = nullptr;
  std::weak_ptr<ConnState> self;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  bool unclaimed = false;         // a server connection no caller has accepted yet
  std::string source;             // server side: the source it is counted against while unclaimed
  ngtcp2_tstamp admitted_at = 0;  // server side: when its first Initial was taken
  ngtcp2_tstamp progress_at = 0;  // server side: when the handshake last received new data
  // Server side: the client's first flight, its ClientHello, is in whole (and so this side's flight
  // is out, the client's answer due); hello_got bytes of it are in, the first four its header.
  bool hello_whole = false;
  uint64_t hello_got = 0;
  std::array<uint8_t, 4> hello_head{};
  // Server side: read while every slot is held; it takes one only once its first flight is whole.
  bool on_trial = false;
  bool reset_by_peer = false;     // a stateless reset ended it
  bool refused_busy = false;      // dialing side: the far side had no free handshake slot
  sockaddr_storage remote{};
  std::optional<identity::VerifyingKey> expected;  // what the far side must prove (dialing side)
  std::optional<identity::VerifyingKey> remote_key;
  std::string alpn;         // offered, then agreed
  std::string tls_failure;  // why this side refused the handshake
  bool established = false;
  bool confirmed = false;  // both sides hold the handshake done: the server has said so (dialing side)
  std::optional<CloseReason> closed;
  std::vector<uint8_t> close_pkt;  // sent again while the peer keeps talking in the closing period
  sockaddr_storage close_to{};
  ngtcp2_tstamp drop_at = 0;
  bool dead = false;  // to be freed by the event thread
  std::vector<std::string> cids;
  std::condition_variable cv;  // notified when anything below or the state above changed
  bool changed = false;        // cv is due a notify at the end of the event loop's turn
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  // Bidirectional streams this side opened: all of them, and those ngtcp2 has not closed yet. Both
  // count against the far side's limit until it gives the count back for the closed ones.
  uint64_t local_bidi_opened = 0;
  uint64_t local_bidi_open = 0;
  uint64_t opens_waiting = 0;  // opens waiting for the far side to give a stream back
  std::shared_ptr<RecvTally> recv_tally = std::make_shared<RecvTally>();  // its streams' receive buffers

  std::shared_ptr<StreamState> new_stream(int64_t stream_id);
  // Counts the next bytes of the client's Initial handshake data, which begins with the ClientHello's
  // type and 24-bit length.
  void count_hello(uint64_t offset, const uint8_t* data, size_t len) {
    for (uint64_t at = offset; at < hello_head.size() && at < offset + len; ++at)
      hello_head[at] = data[at - offset];
    hello_got = std::max(hello_got, offset + len);
    if (hello_got < hello_head.size()) return;
    const uint64_t body = (uint64_t{hello_head[1]} << 16) | (uint64_t{hello_head[2]} << 8) | hello_head[3];
    hello_whole = hello_got >= hello_head.size() + body;
  }

  // A server connection whose handshake is still running; told from the state alone, since a
  // connection loses its ngtcp2 connection only once it is closed.
  bool half_open() const { return server && !established && !closed; }

  std::shared_ptr<StreamState> stream(int64_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
};

struct Core {
  Core(const identity::SigningKey& k, quictls::Credentials c, Limits l)
      : key(k), cred(std::move(c)), limits(l), admission(limits) {}

  std::mutex mu;               // guards everything below and every ngtcp2 and GnuTLS call
  std::condition_variable cv;  // notified when accept_queue or stopping changed
  std::mutex join_mu;          // serialises shutdown's join; never taken with mu held
  identity::SigningKey key;
  quictls::Credentials cred;
  Limits limits;
  std::vector<std::string> alpns;
  UniqueFd udp;
  UniqueFd wakefd;
  sockaddr_storage local{};
  // Derived from the identity key, so the same identity restarted on the same port can still end
  // the connections its earlier run left open on other machines.
  std::array<uint8_t, 32> reset_secret{};
  std::array<uint8_t, 32> token_secret{};  // random per run: Retry tokens are made and checked here
  std::map<std::string, ConnState*> by_cid;
  std::vector<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  Admission admission;  // server connections in their handshake or waiting in accept_queue
  std::shared_ptr<RecvTally> recv_tally = std::make_shared<RecvTally>();  // every connection's receive buffers
  ngtcp2_tstamp resets_window = 0;               // start of the second the stateless-reset count covers
  size_t resets_sent = 0;
  bool stopping = false;
  std::thread thread;

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakefd.get(), &one, sizeof one);
  }

  // A caller changed c: the event thread sends what is due and tells c's waiters.
  void poke(ConnState& c) {
    c.changed = true;
    wake();
  }

  void send_packet(const uint8_t* data, size_t len, const sockaddr* to) {
    const socklen_t tolen = to->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ssize_t n;
    do {
      n = ::sendto(udp.get(), data, len, MSG_DONTWAIT, to, tolen);
    } while (n < 0 && errno == EINTR);
    // A datagram the kernel would not take counts as lost; ngtcp2 sends its frames again.
  }

  ngtcp2_path path_of(ConnState& c) {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), sockaddr_len(local)},
                       {reinterpret_cast<sockaddr*>(&c.remote), sockaddr_len(c.remote)},
                       nullptr};
  }

  void add_cid(ConnState& c, const uint8_t* data, size_t len) {
    std::string k(reinterpret_cast<const char*>(data), len);
    by_cid[k] = &c;
    c.cids.push_back(std::move(k));
  }

  void remove_cid(ConnState& c, const uint8_t* data, size_t len) {
    std::string k(reinterpret_cast<const char*>(data), len);
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second == &c) by_cid.erase(it);
    std::erase(c.cids, k);
  }

  // hd is the client's first Initial (server side); odcid is set when it carried a valid Retry
  // token, and is the connection id of the Initial that drew the Retry.
  Result<std::shared_ptr<ConnState>> new_conn(bool server, const sockaddr_storage& remote,
                                              const ngtcp2_pkt_hd* hd, const ngtcp2_cid* odcid = nullptr);
  Result<void> setup_tls(ConnState& c);
  void receive();
  void on_datagram(const uint8_t* pkt, size_t len, const sockaddr_storage& from);
  void on_new_peer(const uint8_t* pkt, size_t len, const sockaddr_storage& from);
  // Stateless answers to an Initial that gets no connection state.
  void send_refusal(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, uint64_t code,
                    std::string_view reason = {});
  void send_retry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to);
  // The connection a stateless reset is meant for, when pkt is one.
  ConnState* reset_for(const uint8_t* pkt, size_t len);
  void send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen, const sockaddr_storage& to);
  void read_packet(ConnState& c, const uint8_t* pkt, size_t len, const sockaddr_storage& from);
  void fail(ConnState& c, int rv);
  void start_closing(ConnState& c, const ngtcp2_connection_close_error& e, CloseReason why);
  void close_app(ConnState& c, uint64_t code, std::string_view reason, CloseReason why);
  void flush(ConnState& c);
  void send_batch(SendBatch& b);
  void credit(ConnState& c, StreamState& s, size_t n);
  void sweep(bool all);
  // Takes a server connection out of the unclaimed count, once: accepted or freed.
  void claim(ConnState& c) { admission.leave(c); }
  // Counts a server connection against source from now on.
  void admit(ConnState& c, std::string source);
  // An unfinished handshake gives its slot up to a newcomer.
  void give_way(ConnState& old);
  // c's first flight is whole: whether it may go on, which a connection on trial may only when a
  // handshake gives way to it.
  bool first_flight_whole(ConnState& c);
  int poll_timeout_ms();
  void run();
  void shutdown();
};

struct Owner {
  explicit Owner(std::shared_ptr<Core> c) : core(std::move(c)) {}
  ~Owner() { core->shutdown(); }
  std::shared_ptr<Core> core;
};

struct ConnGuard {
  ConnGuard(std::shared_ptr<Owner> o, std::shared_ptr<ConnState> cs)
      : owner(std::move(o)), c(std::move(cs)) {}
  ~ConnGuard() {
    Core& core = *owner->core;
    std::lock_guard lk(core.mu);
    if (!c->closed && !core.stopping) core.close_app(*c, 0, "", CloseReason{CloseReason::Kind::Local, 0, ""});
  }
  Core& core() const { return *owner->core; }
  std::shared_ptr<Owner> owner;
  std::shared_ptr<ConnState> c;
};

}  // namespace zor::quic::detail

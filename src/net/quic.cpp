#include "net/quic.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "net/quictls.hpp"
#include "platform/fd.hpp"

namespace zor::quic {

namespace {

constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = 65527;         // largest UDP payload we build or take
constexpr uint64_t kStreamWindow = 1 << 20;  // bytes, per stream, before auto-tuning
constexpr uint64_t kConnWindow = 4 << 20;    // bytes, per connection
constexpr uint64_t kMaxBidiStreams = 256;    // open at once, per direction
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kKeepAlive = 5 * NGTCP2_SECONDS;  // keeps idle member links up
constexpr ngtcp2_duration kHandshakeTimeout = 10 * NGTCP2_SECONDS;
constexpr size_t kAcceptBacklog = 64;   // handshaken connections not yet accepted
constexpr size_t kMaxReasonLen = 1024;  // bytes of a close reason sent

ngtcp2_tstamp now_ts() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec);
}

void random_bytes(uint8_t* out, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, out, len) < 0) std::abort();
}

socklen_t sockaddr_len(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::string addr_text(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
  ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(v4->sin_port));
}

std::optional<sockaddr_storage> parse_addr(std::string_view text) {
  sockaddr_storage out{};
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (port > 65535) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    return std::nullopt;
  }
  return out;
}

std::string transport_text(uint64_t code, std::string_view reason) {
  std::string s;
  if ((code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    auto alert = static_cast<gnutls_alert_description_t>(code & 0xff);
    const char* name = gnutls_alert_get_name(alert);
    s = fmt::format("TLS alert {} ({})", code & 0xff, name != nullptr ? name : "unknown");
  } else if (code == NGTCP2_CONNECTION_REFUSED) {
    s = "connection refused";
  } else {
    s = fmt::format("transport error {:#x}", code);
  }
  if (!reason.empty()) s += fmt::format(": {}", reason);
  return s;
}

QuicError closed_error(const CloseReason& r) {
  return QuicError(QuicError::Kind::Closed, r.message());
}
QuicError timed_out() {
  return QuicError(QuicError::Kind::TimedOut, "timed out");
}

template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Deadline deadline, Pred pred) {
  if (deadline == kNoDeadline) {
    cv.wait(lk, pred);
    return true;
  }
  return cv.wait_until(lk, deadline, pred);
}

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

namespace detail {

struct Core;

struct StreamState {
  int64_t id = 0;
  // Send half. ngtcp2 keeps pointers into the chunks until the bytes are acknowledged.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  uint64_t queued = 0;       // one past the last byte written
  uint64_t sent = 0;         // one past the last byte ngtcp2 took
  bool fin_queued = false;
  bool fin_sent = false;
  std::optional<std::string> send_failed;
  // Receive half.
  std::vector<uint8_t> rbuf;
  size_t rpos = 0;
  bool fin_received = false;
  bool reader_gone = false;
  std::optional<uint64_t> reset_code;

  size_t available() const { return rbuf.size() - rpos; }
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
  sockaddr_storage remote{};
  std::optional<identity::VerifyingKey> expected;  // what the far side must prove (dialing side)
  std::optional<identity::VerifyingKey> remote_key;
  std::string alpn;         // offered, then agreed
  std::string tls_failure;  // why this side refused the handshake
  bool established = false;
  std::optional<CloseReason> closed;
  std::vector<uint8_t> close_pkt;  // sent again while the peer keeps talking in the closing period
  sockaddr_storage close_to{};
  ngtcp2_tstamp drop_at = 0;
  bool dead = false;  // to be freed by the event thread
  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;

  std::shared_ptr<StreamState> stream(int64_t id) const {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
};

struct Core {
  Core(const identity::SigningKey& k, quictls::Credentials c) : key(k), cred(std::move(c)) {}

  std::mutex mu;               // guards everything below and every ngtcp2 and GnuTLS call
  std::condition_variable cv;  // notified on every change a caller may wait for
  std::mutex join_mu;          // serialises shutdown's join; never taken with mu held
  identity::SigningKey key;
  quictls::Credentials cred;
  std::vector<std::string> alpns;
  UniqueFd udp;
  UniqueFd wakefd;
  sockaddr_storage local{};
  std::array<uint8_t, 32> reset_secret{};
  std::map<std::string, ConnState*> by_cid;
  std::vector<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  bool stopping = false;
  std::thread thread;

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakefd.get(), &one, sizeof one);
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

  Result<std::shared_ptr<ConnState>> new_conn(bool server, const sockaddr_storage& remote,
                                              const ngtcp2_pkt_hd* hd);
  Result<void> setup_tls(ConnState& c);
  void receive();
  void on_datagram(const uint8_t* pkt, size_t len, const sockaddr_storage& from);
  void on_new_peer(const uint8_t* pkt, size_t len, const sockaddr_storage& from);
  void read_packet(ConnState& c, const uint8_t* pkt, size_t len, const sockaddr_storage& from);
  void fail(ConnState& c, int rv);
  void start_closing(ConnState& c, const ngtcp2_connection_close_error& e, CloseReason why);
  void close_app(ConnState& c, uint64_t code, std::string_view reason, CloseReason why);
  void flush(ConnState& c);
  void credit(ConnState& c, StreamState& s, size_t n);
  void sweep(bool all);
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

namespace {

ConnState& cs(void* user_data) {
  return *static_cast<ConnState*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnState& c = cs(ud);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  const auto& secret = c.core->reset_secret;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.core->add_cid(c, cid->data, cid->datalen);
  return 0;
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnState& c = cs(ud);
  c.core->remove_cid(c, cid->data, cid->datalen);
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  ConnState& c = cs(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) != 0) {
    c.tls_failure = "no application protocol was agreed";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  std::string agreed(reinterpret_cast<const char*>(proto.data), proto.size);
  if (!c.server && agreed != c.alpn) {
    c.tls_failure =
        fmt::format("peer agreed to application protocol \"{}\" where \"{}\" was offered", agreed, c.alpn);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!c.remote_key) {
    c.tls_failure = "peer presented no certificate";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.alpn = std::move(agreed);
  c.established = true;
  if (c.server) c.core->accept_queue.push_back(c.self.lock());
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* ud) {
  ConnState& c = cs(ud);
  if (!ngtcp2_is_bidi_stream(id) || c.streams.count(id) != 0) return 0;
  auto s = std::make_shared<StreamState>();
  s->id = id;
  c.streams[id] = s;
  c.incoming.push_back(std::move(s));
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                        size_t len, void* ud, void*) {
  ConnState& c = cs(ud);
  auto s = c.stream(id);
  if (!s && !ngtcp2_conn_is_local_stream(conn, id)) {
    // A stream opened implicitly, by a later one of the peer's, gets no open callback.
    stream_open_cb(conn, id, ud);
    s = c.stream(id);
  }
  if (!s) return 0;
  if (s->reader_gone) {
    ngtcp2_conn_extend_max_offset(conn, len);
  } else {
    if (s->rpos > 0 && s->rpos == s->rbuf.size()) s->rbuf.clear(), s->rpos = 0;
    s->rbuf.insert(s->rbuf.end(), data, data + len);
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
  return 0;
}

int acked_stream_data_offset_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  auto s = cs(ud).stream(id);
  if (!s) return 0;
  const uint64_t acked = offset + len;
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= acked) {
    s->chunks_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  if (auto s = cs(ud).stream(id)) s->reset_code = code;
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  ConnState& c = cs(ud);
  auto s = c.stream(id);
  if (!s) return 0;
  if (!s->fin_sent && !s->send_failed) {
    s->send_failed = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0
                         ? fmt::format("stream stopped by peer: code {}", code)
                         : std::string("stream closed");
  }
  if (!s->fin_received && !s->reset_code) s->reset_code = code;
  s->chunks.clear();
  c.streams.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

const ngtcp2_callbacks& callbacks(bool server) {
  static const ngtcp2_callbacks table = [] {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.remove_connection_id = remove_connection_id_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_stream_data_offset_cb;
    cb.stream_reset = stream_reset_cb;
    cb.stream_close = stream_close_cb;
    return cb;
  }();
  static const ngtcp2_callbacks client = [] {
    ngtcp2_callbacks cb = table;
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    return cb;
  }();
  static const ngtcp2_callbacks server_cb = [] {
    ngtcp2_callbacks cb = table;
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    return cb;
  }();
  return server ? server_cb : client;
}

// Judges the peer by the Ed25519 key in its certificate; runs inside the handshake, before the
// peer has proved the key with its CertificateVerify, which GnuTLS checks next.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ConnState& c = *static_cast<ConnState*>(ref->user_data);
  auto key = quictls::peer_key(session);
  if (!key) {
    c.tls_failure = key.error();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (c.expected && !(*key == *c.expected)) {
    c.tls_failure = fmt::format("peer proved key {} where {} was expected", identity::node_id_hex(*key),
                                identity::node_id_hex(*c.expected));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c.remote_key = *key;
  return 0;
}

}  // namespace

Result<void> Core::setup_tls(ConnState& c) {
  auto bad = [](std::string_view what, int rc) {
    return tl::unexpected(
        QuicError(QuicError::Kind::Io, fmt::format("TLS {}: {}", what, gnutls_strerror(rc))));
  };
  const unsigned flags =
      (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  int rc = gnutls_init(&c.tls, flags);
  if (rc < 0) return bad("session", rc);
  rc = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rc != 0) return tl::unexpected(QuicError(QuicError::Kind::Io, "TLS session: QUIC hooks refused"));
  rc = gnutls_priority_set_direct(c.tls, quictls::kPriority, nullptr);
  if (rc < 0) return bad("priority", rc);
  rc = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred.get());
  if (rc < 0) return bad("credentials", rc);
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> offer;
  const std::vector<std::string> mine = c.server ? alpns : std::vector<std::string>{c.alpn};
  for (const auto& a : mine) {
    offer.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  rc = gnutls_alpn_set_protocols(c.tls, offer.data(), static_cast<unsigned>(offer.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return bad("application protocols", rc);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

Result<std::shared_ptr<ConnState>> Core::new_conn(bool server, const sockaddr_storage& remote,
                                                  const ngtcp2_pkt_hd* hd) {
  auto c = std::make_shared<ConnState>();
  c->self = c;
  c->core = this;
  c->server = server;
  c->remote = remote;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = kHandshakeTimeout;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxBidiStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = kIdleTimeout;

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  const ngtcp2_path path = path_of(*c);
  int rv;
  if (server) {
    params.original_dcid = hd->dcid;
    rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &path, hd->version, &callbacks(true), &settings,
                                &params, nullptr, c.get());
  } else {
    ngtcp2_cid dcid{};
    dcid.datalen = kCidLen;
    random_bytes(dcid.data, dcid.datalen);
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(false),
                                &settings, &params, nullptr, c.get());
  }
  if (rv != 0) return tl::unexpected(QuicError(QuicError::Kind::Io, ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(c->conn, kKeepAlive);
  add_cid(*c, scid.data, scid.datalen);
  if (server) add_cid(*c, hd->dcid.data, hd->dcid.datalen);
  conns.push_back(c);
  return c;
}

void Core::receive() {
  static thread_local std::vector<uint8_t> buf(kMaxPacket);
  // A bounded batch, so timers and writes get their turn under a flood.
  for (int i = 0; i < 1024; ++i) {
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = ::recvfrom(udp.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN, or an ICMP error report of an earlier send
    }
    if (from.ss_family != local.ss_family) continue;
    on_datagram(buf.data(), static_cast<size_t>(n), from);
  }
}

void Core::on_datagram(const uint8_t* pkt, size_t len, const sockaddr_storage& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt, len, kCidLen) != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    read_packet(*it->second, pkt, len, from);
    return;
  }
  if (vc.version != 0) on_new_peer(pkt, len, from);
}

void Core::on_new_peer(const uint8_t* pkt, size_t len, const sockaddr_storage& from) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, pkt, len) != 0) return;
  if (alpns.empty() || stopping || accept_queue.size() >= kAcceptBacklog) {
    // Refused without keeping any state: one Initial packet carrying CONNECTION_CLOSE.
    std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
    auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) send_packet(out.data(), static_cast<size_t>(n), reinterpret_cast<const sockaddr*>(&from));
    return;
  }
  auto c = new_conn(true, from, &hd);
  if (!c) return;
  if (!setup_tls(**c)) {
    (*c)->closed = CloseReason{CloseReason::Kind::Failed, 0, "TLS session set-up failed"};
    (*c)->dead = true;
    return;
  }
  read_packet(**c, pkt, len, from);
}

void Core::read_packet(ConnState& c, const uint8_t* pkt, size_t len, const sockaddr_storage& from) {
  if (c.dead) return;
  if (c.closed) {
    if (!c.close_pkt.empty()) {
      send_packet(c.close_pkt.data(), c.close_pkt.size(), reinterpret_cast<const sockaddr*>(&c.close_to));
    }
    return;
  }
  sockaddr_storage remote = from;
  const ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local), sockaddr_len(local)},
                         {reinterpret_cast<sockaddr*>(&remote), sockaddr_len(remote)},
                         nullptr};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, nullptr, pkt, len, now_ts());
  if (rv != 0) fail(c, rv);
}

void Core::fail(ConnState& c, int rv) {
  if (c.closed) return;
  using K = CloseReason::Kind;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e{};
    ngtcp2_conn_get_connection_close_error(c.conn, &e);
    std::string reason(reinterpret_cast<const char*>(e.reason), e.reason != nullptr ? e.reasonlen : 0);
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      c.closed = CloseReason{K::Peer, e.error_code, std::move(reason)};
    } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
      c.closed = CloseReason{K::PeerTransport, e.error_code, transport_text(e.error_code, reason)};
    } else {
      c.closed = CloseReason{K::Failed, 0, "version negotiation failed"};
    }
    c.dead = true;
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    c.closed =
        CloseReason{K::TimedOut, 0, rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : "handshake timed out"};
    c.dead = true;
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
    c.closed = CloseReason{K::Failed, 0, ngtcp2_strerror(rv)};
    c.dead = true;
    return;
  }
  ngtcp2_connection_close_error e{};
  ngtcp2_connection_close_error_default(&e);
  std::string text = c.tls_failure;
  if (rv == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
    if (text.empty())
      text = fmt::format("TLS handshake failed: {}", transport_text(NGTCP2_CRYPTO_ERROR | alert, ""));
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
    if (text.empty()) text = ngtcp2_strerror(rv);
  }
  start_closing(c, e, CloseReason{K::Failed, 0, std::move(text)});
}

void Core::start_closing(ConnState& c, const ngtcp2_connection_close_error& e, CloseReason why) {
  if (c.closed) return;
  c.closed = std::move(why);
  cv.notify_all();
  wake();
  if (c.conn == nullptr || c.dead) {
    c.dead = true;
    return;
  }
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = now_ts();
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, nullptr, buf.data(), buf.size(), &e, ts);
  if (n <= 0) {
    c.dead = true;
    return;
  }
  std::memcpy(&c.close_to, ps.path.remote.addr, ps.path.remote.addrlen);
  c.close_pkt.assign(buf.data(), buf.data() + n);
  send_packet(c.close_pkt.data(), c.close_pkt.size(), reinterpret_cast<const sockaddr*>(&c.close_to));
  c.drop_at = ts + 3 * ngtcp2_conn_get_pto(c.conn);
}

void Core::close_app(ConnState& c, uint64_t code, std::string_view reason, CloseReason why) {
  ngtcp2_connection_close_error e{};
  std::string_view sent = reason.substr(0, kMaxReasonLen);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const uint8_t*>(sent.data()),
                                                      sent.size());
  start_closing(c, e, std::move(why));
}

void Core::flush(ConnState& c) {
  if (c.conn == nullptr || c.closed || c.dead) return;
  static thread_local std::vector<uint8_t> buf(kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  std::vector<int64_t> blocked;  // streams ngtcp2 takes no more of in this round
  for (;;) {
    StreamState* s = nullptr;
    for (auto& [id, st] : c.streams) {
      if (st->wants_send() && std::find(blocked.begin(), blocked.end(), id) == blocked.end()) {
        s = st.get();
        break;
      }
    }
    std::array<ngtcp2_vec, 16> vec{};
    size_t nvec = 0;
    uint64_t offered = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t sid = -1;
    if (s != nullptr) {
      sid = s->id;
      uint64_t off = s->chunks_base;
      for (auto& chunk : s->chunks) {
        const uint64_t end = off + chunk.size();
        if (s->sent < end && nvec < vec.size()) {
          const uint64_t start = std::max(s->sent, off) - off;
          vec[nvec++] = ngtcp2_vec{chunk.data() + start, chunk.size() - start};
          offered += chunk.size() - start;
        }
        off = end;
      }
      if (s->fin_queued && s->sent + offered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize accepted = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf.data(), buf.size(), &accepted, flags, sid,
                                       vec.data(), nvec, ts);
    if (n < 0) {
      if (s != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(sid);
        continue;
      }
      if (s != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->send_failed = "stream stopped by peer";
        blocked.push_back(sid);
        continue;
      }
      fail(c, static_cast<int>(n));
      return;
    }
    if (s != nullptr && accepted >= 0) {
      s->sent += static_cast<uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->queued) s->fin_sent = true;
    }
    if (n == 0) break;
    send_packet(buf.data(), static_cast<size_t>(n), ps.path.remote.addr);
  }
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
}

void Core::credit(ConnState& c, StreamState& s, size_t n) {
  if (n == 0 || c.conn == nullptr || c.closed) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  wake();
}

void Core::sweep(bool all) {
  for (auto it = conns.begin(); it != conns.end();) {
    ConnState& c = **it;
    if (!all && !c.dead) {
      ++it;
      continue;
    }
    if (!c.closed) c.closed = CloseReason{CloseReason::Kind::EndpointClosed, 0, ""};
    for (const auto& k : c.cids) {
      auto found = by_cid.find(k);
      if (found != by_cid.end() && found->second == &c) by_cid.erase(found);
    }
    c.cids.clear();
    if (c.conn != nullptr) ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    if (c.tls != nullptr) gnutls_deinit(c.tls);
    c.tls = nullptr;
    for (auto& [id, s] : c.streams) s->chunks.clear();
    c.streams.clear();
    std::erase_if(accept_queue, [&](const auto& q) { return q.get() == &c; });
    it = conns.erase(it);
  }
}

int Core::poll_timeout_ms() {
  ngtcp2_tstamp next = UINT64_MAX;
  for (const auto& c : conns) {
    if (c->dead) return 0;
    if (c->closed) {
      next = std::min(next, c->drop_at);
    } else if (c->conn != nullptr) {
      next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
    }
  }
  if (next == UINT64_MAX) return -1;
  const ngtcp2_tstamp now = now_ts();
  if (next <= now) return 0;
  const uint64_t ms = (next - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS;
  return static_cast<int>(std::min<uint64_t>(ms, 60'000));
}

void Core::run() {
  std::unique_lock lk(mu);
  while (!stopping) {
    const int timeout = poll_timeout_ms();
    lk.unlock();
    pollfd fds[2] = {{udp.get(), POLLIN, 0}, {wakefd.get(), POLLIN, 0}};
    int pr = ::poll(fds, 2, timeout);
    lk.lock();
    if (stopping) break;
    if (pr > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakefd.get(), &count, sizeof count);
    }
    if (pr > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) receive();
    const ngtcp2_tstamp ts = now_ts();
    for (size_t i = 0; i < conns.size(); ++i) {
      ConnState& c = *conns[i];
      if (c.dead) continue;
      if (c.closed) {
        if (ts >= c.drop_at) c.dead = true;
        continue;
      }
      if (ngtcp2_conn_get_expiry(c.conn) <= ts) {
        int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
        if (rv != 0) {
          fail(c, rv);
          continue;
        }
      }
      flush(c);
    }
    sweep(false);
    cv.notify_all();
  }
}

void Core::shutdown() {
  std::lock_guard join_lk(join_mu);
  {
    std::lock_guard lk(mu);
    if (!stopping) {
      for (auto& c : conns) {
        close_app(*c, 0, "endpoint closed", CloseReason{CloseReason::Kind::EndpointClosed, 0, ""});
      }
      stopping = true;
    }
    wake();
    cv.notify_all();
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard lk(mu);
  sweep(true);
  cv.notify_all();
}

}  // namespace detail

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
    core.wake();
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
  s.chunks.emplace_back(bytes.begin(), bytes.end());
  s.queued += bytes.size();
  const uint64_t target = s.queued;
  core.wake();
  wait_until(lk, core.cv, deadline, [&] { return s.sent >= target || s.send_failed || c.closed; });
  if (s.sent >= target) return {};
  if (s.send_failed) return tl::unexpected(QuicError(QuicError::Kind::Stream, *s.send_failed));
  if (c.closed) return tl::unexpected(closed_error(*c.closed));
  return tl::unexpected(timed_out());
}

Result<void> SendStream::finish() {
  Core& core = g_->core();
  std::lock_guard lk(core.mu);
  if (g_->c->closed) return tl::unexpected(closed_error(*g_->c->closed));
  if (s_->send_failed) return tl::unexpected(QuicError(QuicError::Kind::Stream, *s_->send_failed));
  s_->fin_queued = true;
  core.wake();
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
  if (c.conn == nullptr || c.closed || s.fin_received || s.reset_code) return;
  // Give back the window the unread bytes held, and ask the peer to stop sending.
  ngtcp2_conn_extend_max_offset(c.conn, s.available());
  s.rbuf.clear();
  s.rpos = 0;
  ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
  core.wake();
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
  wait_until(lk, core.cv, deadline, [&] {
    return s.available() > 0 || s.fin_received || s.reset_code.has_value() || c.closed.has_value();
  });
  if (s.available() > 0) {
    const size_t n = std::min(max_len, s.available());
    std::vector<uint8_t> out(s.rbuf.begin() + static_cast<long>(s.rpos),
                             s.rbuf.begin() + static_cast<long>(s.rpos + n));
    s.rpos += n;
    if (s.rpos == s.rbuf.size()) {
      s.rbuf.clear();
      s.rpos = 0;
    } else if (s.rpos > (1 << 16) && s.rpos * 2 > s.rbuf.size()) {
      s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<long>(s.rpos));
      s.rpos = 0;
    }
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

Result<BiStream> Connection::open_bi(Deadline deadline) const {
  Core& core = g_->core();
  ConnState& c = *g_->c;
  std::unique_lock lk(core.mu);
  for (;;) {
    if (c.closed) return tl::unexpected(closed_error(*c.closed));
    int64_t id = 0;
    int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>();
      s->id = id;
      c.streams[id] = s;
      return BiStream{SendStream(g_, s), RecvStream(g_, s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      return tl::unexpected(QuicError(QuicError::Kind::Io, ngtcp2_strerror(rv)));
    bool room = wait_until(lk, core.cv, deadline, [&] {
      return c.closed.has_value() || ngtcp2_conn_get_streams_bidi_left(c.conn) > 0;
    });
    if (!room) return tl::unexpected(timed_out());
  }
}

Result<BiStream> Connection::accept_bi(Deadline deadline) const {
  Core& core = g_->core();
  ConnState& c = *g_->c;
  std::unique_lock lk(core.mu);
  wait_until(lk, core.cv, deadline, [&] { return !c.incoming.empty() || c.closed.has_value(); });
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

std::optional<CloseReason> Connection::closed(Deadline deadline) const {
  Core& core = g_->core();
  std::unique_lock lk(core.mu);
  wait_until(lk, core.cv, deadline, [&] { return g_->c->closed.has_value(); });
  return g_->c->closed;
}

// ---- endpoints ----

Result<Endpoint> Endpoint::bind(const identity::SigningKey& key, std::string_view socket_addr,
                                std::vector<std::string> accept_alpns) {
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
  auto core = std::make_shared<Core>(key, std::move(*cred));
  socklen_t len = sizeof core->local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&core->local), &len) != 0) {
    return tl::unexpected(QuicError(QuicError::Kind::Io, std::strerror(errno)));
  }
  core->wakefd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!core->wakefd.valid()) return tl::unexpected(QuicError(QuicError::Kind::Io, std::strerror(errno)));
  core->udp = std::move(fd);
  core->alpns = std::move(accept_alpns);
  random_bytes(core->reset_secret.data(), core->reset_secret.size());
  Core* raw = core.get();
  core->thread = std::thread([raw] { raw->run(); });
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
  wait_until(lk, core.cv, deadline, [&] { return c->established || c->closed.has_value(); });
  if (c->closed) return tl::unexpected(closed_error(*c->closed));
  if (c->established) return Connection(std::make_shared<ConnGuard>(owner_, c));
  core.close_app(*c, 0, "", CloseReason{CloseReason::Kind::TimedOut, 0, "timed out"});
  return tl::unexpected(timed_out());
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
    if (!c->closed) return Connection(std::make_shared<ConnGuard>(owner_, std::move(c)));
  }
}

void Endpoint::close() const {
  owner_->core->shutdown();
}

}  // namespace zor::quic

/*
 * Drives QUIC connections over one UDP socket, with ngtcp2 for the transport and GnuTLS for the
 * handshake. The event thread in Core::run sleeps in poll, takes in a bounded batch of datagrams,
 * lets connections run their timers and send, then frees the finished ones and wakes waiters.
 * Datagrams are matched by destination connection id and handed to ngtcp2, which calls back into
 * the functions here to fill stream and handshake state. A connection ends in two steps: closed
 * holds the reason and stops normal reads and writes, and dead lets the next sweep free it. The
 * event thread holds mu except while it is in poll.
 */
#include "net/quiccore.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zor::quic::detail {

namespace {

// The UDP length field tops out at 65535 and counts the 8-byte header, which leaves 65527.
constexpr size_t kMaxPacket = 65527;         // largest UDP payload we take
constexpr size_t kMaxReasonLen = 1024;       // bytes of a close reason sent
// Clamped to at least 1 ms: a negative count would wrap to a huge unsigned value, and QUIC reads
// an idle time-out of zero as no time-out at all.
ngtcp2_duration ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(std::max<int64_t>(d.count(), 1)) * NGTCP2_MILLISECONDS;
}

}  // namespace

// The monotonic clock does not jump when the wall clock is set. Deadlines such as drop_at and
// progress_at are compared on this clock, so they must be built from it too. For example, 2 s and
// 500 ns become 2,000,000,500.
ngtcp2_tstamp now_ts() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec);
}

// Aborts rather than return an error, because connection ids are made from these bytes and the
// callers have no way to carry on without them.
void random_bytes(uint8_t* out, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_NONCE, out, len) < 0) std::abort();
}

// Any family other than AF_INET6 is taken as IPv4.
socklen_t sockaddr_len(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// IPv6 is bracketed so that the port's colon stands apart from those of the address; parse_addr
// reads the same form back.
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

// Takes numeric addresses only and looks up no names. In "[::1]:443" the closing bracket is at
// index 4, so the host is the three characters from index 1 and the port starts at index 6.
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
    // Splits at the last colon, so an IPv6 address without brackets is taken as well: "::1:443"
    // becomes host "::1" and port 443.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // Five digits reach at most 99999, so the sum below cannot overflow; 65536 and up are turned
  // away after the loop.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (port > 65535) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  // v4 and v6 are two views of the same storage, and only the branch that parsed sets the family.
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

// QUIC carries a TLS alert as 0x100 plus the alert number. Code 0x128 masks to 0x100 in the test,
// and its low byte gives alert 40.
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

namespace {

// ngtcp2 hands back the raw pointer given in new_conn. It stays valid because sweep deletes the
// ngtcp2 connection before it drops the table's reference to the ConnState.
ConnState& cs(void* user_data) {
  return *static_cast<ConnState*>(user_data);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// Makes an id the peer may address this connection by. Its reset token is derived from the id and
// reset_secret, so send_stateless_reset can compute the same token later with no connection state
// left.
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnState& c = cs(ud);
  random_bytes(cid->data, cidlen);
  // Must be set before the token is made, since the token is computed over the id's bytes and
  // length.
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

// New handshake data is what counts as a handshake making progress: a replayed packet carries
// only data already taken, and ngtcp2 hands that on to nobody. ngtcp2 hands it on in order.
int recv_crypto_data_cb(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                        size_t len, void* ud) {
  ConnState& c = cs(ud);
  c.progress_at = now_ts();
  // The slot question is asked in the one call where hello_whole turns true. A failure returned
  // there comes out of ngtcp2_conn_read_pkt in read_packet, which leaves a connection on trial for
  // on_new_peer to drop.
  if (c.server && level == NGTCP2_CRYPTO_LEVEL_INITIAL && !c.hello_whole) {
    c.count_hello(offset, data, len);
    // Before the TLS library sees it: a client on trial that gets no slot costs no handshake work.
    if (c.hello_whole && !c.core->first_flight_whole(c)) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
}

// A dialer's handshake is done only once the server has taken its answer and kept the connection;
// a server that gave the handshake up under a flood never says so.
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  cs(ud).confirmed = true;
  return 0;
}

// ngtcp2 reports both a reset and a peer's close as NGTCP2_ERR_DRAINING; this flag is how fail
// tells them apart.
int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  cs(ud).reset_by_peer = true;
  return 0;
}

// Sets established only after every check has passed. A check that fails leaves its text in
// tls_failure, which fail prefers to the generic error as the close reason.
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
  // verify_peer stores this key during the handshake, so an unset key means no peer was ever
  // judged.
  if (!c.remote_key) {
    c.tls_failure = "peer presented no certificate";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.alpn = std::move(agreed);
  c.established = true;
  // self is a weak reference, so the connection does not keep itself alive; the queue takes a
  // strong one for whoever accepts it.
  if (c.server) c.core->accept_queue.push_back(c.self.lock());
  return 0;
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* ud) {
  ConnState& c = cs(ud);
  // The id may already be known, because recv_stream_data_cb calls this itself for a stream opened
  // implicitly. Creating it twice would replace the state that already holds data.
  if (!ngtcp2_is_bidi_stream(id) || c.streams.count(id) != 0) return 0;
  c.incoming.push_back(c.new_stream(id));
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
  // Still unknown means a unidirectional stream or one of ours already closed; its data is dropped
  // without failing the connection.
  if (!s) return 0;
  // With nobody left to read, the bytes are credited back to the connection's window at once, or
  // they would shrink it for the other streams. The stream's own window is not extended, which
  // bounds what the peer can still send on it.
  if (s->reader_gone) {
    ngtcp2_conn_extend_max_offset(conn, len);
  } else {
    s->receive(data, len);
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->fin_received = true;
  return 0;
}

// ngtcp2 keeps pointers into the chunks for retransmission, so a chunk is freed only once all of
// it is acknowledged. With chunks of 1000 and 500 bytes from offset 0, an acknowledgement up to
// 1200 frees the first and moves chunks_base to 1000; the second stays until 1500 is reached.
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
  // A stream whose FIN went out is a finished send, and an earlier failure text is kept rather
  // than overwritten.
  if (!s->fin_sent && !s->send_failed) {
    s->send_failed = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0
                         ? fmt::format("stream stopped by peer: code {}", code)
                         : std::string("stream closed");
  }
  // Gives the receiving side an end when neither a FIN nor a reset arrived, so a stream never
  // closes with neither recorded.
  if (!s->fin_received && !s->reset_code) s->reset_code = code;
  s->chunks.clear();
  c.streams.erase(id);
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // Lets the peer open one more stream for each one that closes. Without this it could open only
    // kMaxOpenStreams over the connection's whole life.
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  } else if (ngtcp2_is_bidi_stream(id)) {
    --c.local_bidi_open;
  }
  return 0;
}

}  // namespace

// Registers the stream in the table the callbacks search by id. The returned reference can outlive
// that entry, which stream_close_cb erases.
std::shared_ptr<StreamState> ConnState::new_stream(int64_t stream_id) {
  auto s = std::make_shared<StreamState>(stream_id, recv_tally, core->recv_tally);
  streams[stream_id] = s;
  return s;
}

namespace {

// The tables are built once, on first use. Both sides copy the shared one and add the single entry
// that differs: the client makes the first Initial keys itself, the server makes them on receiving
// that Initial.
const ngtcp2_callbacks& callbacks(bool server) {
  static const ngtcp2_callbacks table = [] {
    ngtcp2_callbacks cb{};
    cb.recv_crypto_data = recv_crypto_data_cb;
    cb.recv_stateless_reset = recv_stateless_reset_cb;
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
    cb.handshake_confirmed = handshake_confirmed_cb;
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
  // A connection with no expected key passes whatever key the certificate holds and just records
  // it in remote_key.
  if (c.expected && !(*key == *c.expected)) {
    c.tls_failure = fmt::format("peer proved key {} where {} was expected", identity::node_id_hex(*key),
                                identity::node_id_hex(*c.expected));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  c.remote_key = *key;
  return 0;
}

}  // namespace

// Needs c.conn to exist already, since the session is tied to it at the end. On an error c.tls may
// be left set; sweep releases it with the connection.
Result<void> Core::setup_tls(ConnState& c) {
  auto bad = [](std::string_view what, int rc) {
    return tl::unexpected(
        QuicError(QuicError::Kind::Io, fmt::format("TLS {}: {}", what, gnutls_strerror(rc))));
  };
  // QUIC does not use the TLS EndOfEarlyData message, and without tickets there is no session
  // resumption, so each connection goes through a handshake in which the peer shows its
  // certificate.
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
  // TLS servers do not ask for a client certificate by default, and without one
  // handshake_completed_cb would turn every client away.
  if (c.server) gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> offer;
  // offer points into these strings, so this copy has to live until gnutls_alpn_set_protocols has
  // returned.
  const std::vector<std::string> mine = c.server ? alpns : std::vector<std::string>{c.alpn};
  for (const auto& a : mine) {
    offer.push_back(
        {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  rc = gnutls_alpn_set_protocols(c.tls, offer.data(), static_cast<unsigned>(offer.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return bad("application protocols", rc);
  gnutls_session_set_verify_function(c.tls, verify_peer);
  // GnuTLS would otherwise write every session's secrets to the file SSLKEYLOGFILE names, and
  // with them and captured traffic anyone reads the subnet's seed off the wire.
  gnutls_session_set_keylog_function(c.tls,
                                     [](gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; });
  // The crypto helpers and verify_peer find the connection through this ref, which lives inside
  // the ConnState and is held by address for as long as the session exists.
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

// Creates the transport side and enters it in conns; TLS is left to setup_tls. For a server hd
// must be set, and odcid is set only when the client came back with a valid Retry token. A
// connection that fails here never reaches conns.
Result<std::shared_ptr<ConnState>> Core::new_conn(bool server, const sockaddr_storage& remote,
                                                  const ngtcp2_pkt_hd* hd, const ngtcp2_cid* odcid) {
  auto c = std::make_shared<ConnState>();
  c->self = c;
  c->core = this;
  c->server = server;
  c->remote = remote;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = ns(limits.handshake_timeout);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = kMaxOpenStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(limits.idle_timeout);

  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  const ngtcp2_path path = path_of(*c);
  int rv;
  if (server) {
    // The client checks this against the id it first chose. After a Retry, hd->dcid is the id the
    // Retry handed out, so the first one has to come from the token.
    params.original_dcid = odcid != nullptr ? *odcid : hd->dcid;
    if (odcid != nullptr) {
      // The address is proved: ngtcp2 lifts the three-times send limit for it.
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
    }
    // Without it the client could not honour a reset for the connection id it uses first.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                     reset_secret.size(), &scid) != 0) {
      return tl::unexpected(QuicError(QuicError::Kind::Io, "stateless reset token"));
    }
    params.stateless_reset_token_present = 1;
    // Starts the stall clock; left at zero, run would take the new handshake for a stalled one at
    // its first look.
    c->progress_at = settings.initial_ts;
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
  // Keeps idle member links up, well inside the idle time-out.
  ngtcp2_conn_set_keep_alive_timeout(c->conn, ns(limits.idle_timeout) / 6);
  add_cid(*c, scid.data, scid.datalen);
  // The client keeps using the id it chose itself until it learns ours, so without this entry the
  // rest of its first flight would look like another new peer.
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

// Known ids go first. Short headers do not carry the length of their id, hence kCidLen. A non-zero
// version marks a long header, as an Initial has; what remains may be a stateless reset, which
// looks like a short-header packet with an unknown id, so that is tried before a reset is sent in
// answer.
void Core::on_datagram(const uint8_t* pkt, size_t len, const sockaddr_storage& from) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt, len, kCidLen) != 0) return;
  auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid.end()) {
    read_packet(*it->second, pkt, len, from);
    return;
  }
  if (vc.version != 0) {
    on_new_peer(pkt, len, from);
  } else if (ConnState* reset = reset_for(pkt, len); reset != nullptr) {
    // A connection already closing here has nothing left to hear: it ends now.
    if (reset->closed) {
      reset->dead = true;
    } else {
      read_packet(*reset, pkt, len, from);
    }
  } else if (!stopping) {
    // A short-header packet for a connection this run does not hold: an earlier run of this
    // identity on this port had it, so its peer is told at once instead of at its idle time-out.
    send_stateless_reset(vc.dcid, vc.dcidlen, len, from);
  }
}

void Core::read_packet(ConnState& c, const uint8_t* pkt, size_t len, const sockaddr_storage& from) {
  if (c.dead) return;
  c.changed = true;
  if (c.closed) {
    // While closing, each packet from the peer draws the stored close again, in case the first was
    // lost. A connection closed by the peer has none stored and stays silent.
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
  // A connection still on trial was never admitted: its caller drops it without a word.
  if (rv != 0 && !c.on_trial) fail(c, rv);
}

// Turns an ngtcp2 error into a close reason and picks how the connection ends: dead at once,
// draining, or closing with a packet to the peer. The first reason recorded stands.
void Core::fail(ConnState& c, int rv) {
  if (c.closed) return;
  c.changed = true;
  using K = CloseReason::Kind;
  // Tested before the general draining case. A peer that sent a reset holds no state for the
  // connection, so there is nothing to wait out.
  if (rv == NGTCP2_ERR_DRAINING && c.reset_by_peer) {
    c.closed = CloseReason{K::PeerTransport, 0, "stateless reset"};
    c.dead = true;
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e{};
    ngtcp2_conn_get_connection_close_error(c.conn, &e);
    std::string reason(reinterpret_cast<const char*>(e.reason), e.reason != nullptr ? e.reasonlen : 0);
    if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      c.closed = CloseReason{K::Peer, e.error_code, std::move(reason)};
    } else if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT) {
      // Set only for a dialer still in its handshake, and only when the reason matches the busy
      // text exactly; any other refusal is for good.
      c.refused_busy = !c.server && !c.established && e.error_code == NGTCP2_CONNECTION_REFUSED &&
                       reason == kBusyReason;
      c.closed = CloseReason{K::PeerTransport, e.error_code, transport_text(e.error_code, reason)};
    } else {
      c.closed = CloseReason{K::Failed, 0, "version negotiation failed"};
    }
    // Draining: nothing more is sent, but the connection's ids stay known for three probe
    // time-outs, so what the peer still has in flight is dropped quietly instead of drawing a
    // stateless reset, which the closing peer would answer with its close again.
    c.drop_at = now_ts() + 3 * ngtcp2_conn_get_pto(c.conn);
    claim(c);
    return;
  }
  // Both end silently, with no close packet: the peer has either gone quiet or run out of time.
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
  // Everything else is told to the peer. It gets just the error code, with an empty reason, while
  // the detailed text stays in the local close reason.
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

// Records the reason, sends one close packet and keeps it for read_packet to repeat until drop_at.
// If no packet can be written, the connection is dead at once.
void Core::start_closing(ConnState& c, const ngtcp2_connection_close_error& e, CloseReason why) {
  if (c.closed) return;
  c.closed = std::move(why);
  c.cv.notify_all();
  // Makes run leave poll and work out its timeout again. It cannot do so before drop_at is set
  // below, because it needs mu first.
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
  // Three probe time-outs is the closing period QUIC asks for: with a probe time-out of 100 ms,
  // run marks the connection dead 300 ms from now.
  c.drop_at = ts + 3 * ngtcp2_conn_get_pto(c.conn);
}

// reason goes to the peer, cut to kMaxReasonLen bytes, while why is what callers on this side see.
void Core::close_app(ConnState& c, uint64_t code, std::string_view reason, CloseReason why) {
  ngtcp2_connection_close_error e{};
  std::string_view sent = reason.substr(0, kMaxReasonLen);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const uint8_t*>(sent.data()),
                                                      sent.size());
  start_closing(c, e, std::move(why));
}

// All slots go to the one address in b.to. The kernel may take only some: if 4 of 10 go out, the
// next call starts at slot 4 with 6 left. The batch is empty afterwards, even when sending failed.
void Core::send_batch(SendBatch& b) {
  std::array<iovec, SendBatch::kSlots> iov{};
  std::array<mmsghdr, SendBatch::kSlots> msgs{};
  for (size_t i = 0; i < b.count; ++i) {
    iov[i] = {b.slot(i), b.len[i]};
    msgs[i].msg_hdr.msg_name = &b.to;
    msgs[i].msg_hdr.msg_namelen = sockaddr_len(b.to);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < b.count) {
    int n = ::sendmmsg(udp.get(), msgs.data() + done, static_cast<unsigned>(b.count - done), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Datagrams the kernel would not take count as lost; ngtcp2 sends their frames again.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  b.count = 0;
}

// Each round builds one packet from the first stream that has something to send and is not
// blocked. When there is none, stream id -1 lets ngtcp2 write acknowledgements, handshake data and
// control frames, until it has nothing more it may send.
void Core::flush(ConnState& c) {
  if (c.conn == nullptr || c.closed || c.dead) return;
  // Packets leave in batches, one system call for up to a batch of them.
  static thread_local SendBatch batch;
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
      // Collects the unsent part of up to 16 chunks. With chunks_base 1000, chunks of 500 and 300
      // bytes and sent at 1200, the first chunk is offered from byte 200 (300 bytes) and the
      // second whole, so offered is 600.
      for (auto& chunk : s->chunks) {
        const uint64_t end = off + chunk.size();
        if (s->sent < end && nvec < vec.size()) {
          const uint64_t start = std::max(s->sent, off) - off;
          vec[nvec++] = ngtcp2_vec{chunk.data() + start, chunk.size() - start};
          offered += chunk.size() - start;
        }
        off = end;
      }
      // FIN is allowed only when this offer reaches the end of what is queued; if more than 16
      // pieces are waiting it falls short, and FIN goes with a later round.
      if (s->fin_queued && s->sent + offered == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when the packet holds no data of the stream, which differs from 0, the value for a
    // FIN sent alone.
    ngtcp2_ssize accepted = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, batch.slot(batch.count), SendBatch::kSlot,
                                       &accepted, flags, sid, vec.data(), nvec, ts);
    if (n < 0) {
      // Flow control holds this stream back; setting it aside lets the others go on, and keeps the
      // loop from picking it forever.
      if (s != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(sid);
        continue;
      }
      if (s != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->send_failed = "stream stopped by peer";
        s->drop_unsent();
        c.changed = true;
        blocked.push_back(sid);
        continue;
      }
      // The batch is shared by all connections on this thread, so packets already built must leave
      // now or they would mix with another connection's.
      send_batch(batch);
      fail(c, static_cast<int>(n));
      return;
    }
    if (s != nullptr && accepted >= 0) {
      if (accepted > 0 || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0) c.changed = true;
      s->sent += static_cast<uint64_t>(accepted);
      // ngtcp2 may take less than was offered, and it sends the FIN only with the last byte, so
      // the flag alone does not prove the FIN went out.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->sent == s->queued) s->fin_sent = true;
    }
    // Nothing left to send, or congestion control or pacing holds it back; the connection's expiry
    // brings it here again.
    if (n == 0) break;
    // One batch goes to one address; a packet for another path starts the next.
    if (batch.count > 0 && std::memcmp(&batch.to, ps.path.remote.addr, ps.path.remote.addrlen) != 0) {
      send_batch(batch);
    }
    std::memcpy(&batch.to, ps.path.remote.addr, ps.path.remote.addrlen);
    batch.len[batch.count++] = static_cast<size_t>(n);
    if (batch.count == SendBatch::kSlots) send_batch(batch);
  }
  send_batch(batch);
  // Pacing spreads what was just sent over the smoothed round trip. Before the first sample that
  // is ngtcp2's 333 ms guess, and the handshake's own flight would hold a new connection's first
  // stream bytes back for tens of milliseconds. Until a sample exists the sent bytes are still
  // booked, but as sent at the clock's origin, so the pause they earn is already over.
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(c.conn, &stat);
  ngtcp2_conn_update_pkt_tx_time(c.conn, stat.min_rtt != UINT64_MAX ? ts : 0);
}

// Called when n received bytes have been consumed. Both the stream's and the connection's window
// must grow, or the peer stalls on the smaller; the poke gets the new limits sent.
void Core::credit(ConnState& c, StreamState& s, size_t n) {
  if (n == 0 || c.conn == nullptr || c.closed) return;
  ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  poke(c);
}

// Frees dead connections, or every one when all is set. Handles elsewhere may still hold the
// ConnState, so conn and tls are set to null and the waiters woken.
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
      // The id is erased only while it still leads here, so an entry that has come to belong to
      // another connection survives.
      if (found != by_cid.end() && found->second == &c) by_cid.erase(found);
    }
    c.cids.clear();
    if (c.conn != nullptr) ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    if (c.tls != nullptr) gnutls_deinit(c.tls);
    c.tls = nullptr;
    for (auto& [id, s] : c.streams) s->chunks.clear();
    c.streams.clear();
    // Streams nobody took before the close can no longer be taken: what they received goes now,
    // not when the last handle of the connection does.
    for (auto& s : c.incoming) s->release_received();
    c.incoming.clear();
    c.cv.notify_all();
    std::erase_if(accept_queue, [&](const auto& q) { return q.get() == &c; });
    claim(c);
    // May drop the last reference, so c must not be used after this.
    it = conns.erase(it);
  }
}

// Returns the time to the nearest deadline: 0 when something is due or dead, -1 when nothing is
// pending and poll may sleep until a packet or a wake.
int Core::poll_timeout_ms() {
  ngtcp2_tstamp next = UINT64_MAX;
  for (const auto& c : conns) {
    if (c->dead) return 0;
    if (c->closed) {
      next = std::min(next, c->drop_at);
    } else if (c->conn != nullptr) {
      next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
      if (c->half_open()) next = std::min(next, c->progress_at + ns(limits.handshake_stall));
    }
  }
  if (next == UINT64_MAX) return -1;
  const ngtcp2_tstamp now = now_ts();
  if (next <= now) return 0;
  // Rounded up, since poll would otherwise return just before the deadline and spin: 1.2 ms
  // becomes 2. The cap keeps the value inside an int.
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
    // mu was free during poll, so shutdown may have run meanwhile.
    if (stopping) break;
    if (pr > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      // Reading resets the eventfd's counter; left unread, it would make every later poll return
      // at once.
      [[maybe_unused]] ssize_t n = ::read(wakefd.get(), &count, sizeof count);
    }
    // A pending socket error also calls for a read, because recvfrom collects and clears it;
    // otherwise poll would keep reporting it.
    if (pr > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) receive();
    const ngtcp2_tstamp ts = now_ts();
    for (size_t i = 0; i < conns.size(); ++i) {
      ConnState& c = *conns[i];
      if (c.dead) continue;
      if (c.closed) {
        if (ts >= c.drop_at) c.dead = true;
        continue;
      }
      if (c.half_open() && ts >= c.progress_at + ns(limits.handshake_stall)) {
        // Dropped without a word: a client that stopped talking will not hear one, and the slot
        // is what a flood of replayed Initials would otherwise hold for the whole handshake bound.
        c.closed = CloseReason{CloseReason::Kind::TimedOut, 0, "handshake made no progress"};
        c.changed = true;
        c.dead = true;
        continue;
      }
      if (ngtcp2_conn_get_expiry(c.conn) <= ts) {
        c.changed = true;
        int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
        if (rv != 0) {
          fail(c, rv);
          continue;
        }
      }
      // Only a connection something happened to has anything to send: a packet came in, a timer
      // (pacing's included) fired, or a caller queued work and poked it.
      if (c.changed) flush(c);
    }
    // Runs after the loop, since erasing entries there would shift the indexes it walks by.
    sweep(false);
    for (auto& c : conns) {
      if (!c->changed) continue;
      // Cleared here, once per pass, so that however many packets or callbacks touched the
      // connection, its waiters are woken together after the state has settled.
      c->changed = false;
      c->cv.notify_all();
    }
    if (!accept_queue.empty()) cv.notify_all();
  }
}

// May be called more than once: join_mu lets one caller at a time join the thread, the closes go
// out only the first time, and later sweeps find nothing. mu is released before the join because
// run needs it to leave its loop.
void Core::shutdown() {
  std::lock_guard join_lk(join_mu);
  {
    std::lock_guard lk(mu);
    if (!stopping) {
      for (auto& c : conns) {
        // Sends the close packets straight from here, before stopping is set, because run does no
        // more work on connections after that.
        close_app(*c, 0, "endpoint closed", CloseReason{CloseReason::Kind::EndpointClosed, 0, ""});
      }
      stopping = true;
    }
    wake();
    cv.notify_all();
  }
  if (thread.joinable()) {
    // A thread cannot join itself, so when the last step comes from the event thread it is
    // detached and left to run out.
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

}  // namespace zor::quic::detail

// A bare QUIC handshake on ngtcp2 and GnuTLS over loopback, written here against the two libraries
// alone: the baseline a dial is set beside, which no change to the peer endpoint's engine moves.
// Both ends run in the calling thread, each on a UDP socket of its own, and the handshake ends once
// the client holds it confirmed (the server's HANDSHAKE_DONE), where a dial ends too. Each end
// presents a self-signed Ed25519 certificate, made as the endpoint makes its own, and the server
// asks for the client's; neither judges the other's key. One thread owns a BareQuic.
#pragma once

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "net/quictls.hpp"
#include "platform/fd.hpp"
#include "proto/identity.hpp"

namespace zor::bench {

// The two ends are plain members joined by pointers. handshake() drives both from one poll loop,
// receive() feeds datagrams into ngtcp2, and End::flush() sends what ngtcp2 wants sent in reply.
class BareQuic {
 public:
  BareQuic() {
    for (End* e : {&client_, &server_}) {
      e->fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      // The port is left at zero, so bind picks a free one and getsockname writes it back into
      // addr. Both ends must know their final ports before any path() is built.
      e->addr.sin_family = AF_INET;
      e->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof e->addr;
      ::bind(e->fd.get(), reinterpret_cast<sockaddr*>(&e->addr), len);
      ::getsockname(e->fd.get(), reinterpret_cast<sockaddr*>(&e->addr), &len);
    }
    // These pointers, and the End pointers later given to ngtcp2 and GnuTLS, lead into this
    // object, so they hold only while it stays where it is.
    client_.peer = &server_;
    server_.peer = &client_;
  }
  // Runs before the members are destroyed, so both sessions are gone while the credentials they
  // refer to still exist.
  ~BareQuic() {
    client_.end();
    server_.end();
  }

  // One handshake, from the client's first packet to its confirmation; false when it failed or took
  // longer than five seconds.
  bool handshake() {
    // Clears the previous run, so handshake() can be called again on the same sockets. A null
    // server_.conn is also what makes receive() treat the next Initial as a new connection.
    client_.end();
    server_.end();
    ngtcp2_cid dcid = random_cid(), scid = random_cid();
    ngtcp2_settings settings = defaults();
    ngtcp2_transport_params params = params_default();
    const ngtcp2_path path = client_.path();
    // The order matters: tls() attaches its session to a connection that must already exist, and
    // the first flush() needs both to write the client's Initial.
    if (ngtcp2_conn_client_new(&client_.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(false),
                               &settings, &params, nullptr, &client_) != 0 ||
        !tls(client_, false) || !client_.flush())
      return false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!client_.confirmed) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // The 10 ms limit brings the loop round to the deadline and the timers even when no datagram
      // arrives.
      std::array<pollfd, 2> fds = {{{client_.fd.get(), POLLIN, 0}, {server_.fd.get(), POLLIN, 0}}};
      ::poll(fds.data(), fds.size(), 10);
      if ((fds[1].revents & POLLIN) != 0 && !receive(server_)) return false;
      if ((fds[0].revents & POLLIN) != 0 && !receive(client_)) return false;
      for (End* e : {&client_, &server_}) {
        // Once a timer is due, handle_expiry only updates the connection's state; the flush()
        // after it sends any probe or retransmission. The server has no connection until its first
        // Initial is accepted.
        if (e->conn != nullptr && ngtcp2_conn_get_expiry(e->conn) <= now() &&
            (ngtcp2_conn_handle_expiry(e->conn, now()) != 0 || !e->flush()))
          return false;
      }
    }
    return true;
  }

 private:
  struct End {
    UniqueFd fd;
    sockaddr_in addr{};
    End* peer = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    bool confirmed = false;
    // Frees the connection and session but keeps the socket, address and peer. Nulling the
    // pointers makes a second call harmless, and also clears up after a handshake that failed
    // halfway.
    void end() {
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
      conn = nullptr;
      tls = nullptr;
      confirmed = false;
    }
    // Local address first, remote second. The result points into both ends' addr fields rather
    // than copying them.
    ngtcp2_path path() {
      return {{reinterpret_cast<sockaddr*>(&addr), sizeof addr},
              {reinterpret_cast<sockaddr*>(&peer->addr), sizeof peer->addr},
              nullptr};
    }
    // One call may yield several packets, so it writes until ngtcp2 returns 0, meaning nothing
    // more can go out now. A negative result is an error and fails the handshake.
    bool flush() {
      std::array<uint8_t, 1500> buf{};
      for (;;) {
        auto n = ngtcp2_conn_write_pkt(conn, nullptr, nullptr, buf.data(), buf.size(), now());
        if (n < 0) return false;
        if (n == 0) return true;
        ::sendto(fd.get(), buf.data(), static_cast<size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&peer->addr), sizeof peer->addr);
      }
    }
  };

  static ngtcp2_tstamp now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // ngtcp2 counts in nanoseconds: 2 s and 5 ns become 2,000,000,005.
    return static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec);
  }
  static void random(uint8_t* out, size_t len) { (void)gnutls_rnd(GNUTLS_RND_NONCE, out, len); }
  static ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    // QUIC requires at least 8 bytes in the client's first destination id and allows at most 20.
    cid.datalen = 16;
    random(cid.data, cid.datalen);
    return cid;
  }
  static End& of(void* ud) { return *static_cast<End*>(ud); }

  static ngtcp2_settings defaults() {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    // Must come from the same clock as the times later passed to read, write and expiry calls.
    s.initial_ts = now();
    return s;
  }
  static ngtcp2_transport_params params_default() {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_streams_bidi = 256;
    // The connection's limit is 4 MiB and each stream's 1 MiB, so four full streams use it up.
    p.initial_max_data = 4 << 20;
    p.initial_max_stream_data_bidi_local = 1 << 20;
    p.initial_max_stream_data_bidi_remote = 1 << 20;
    return p;
  }

  // The tables are built once, at the first call, and last for the whole program, so their
  // addresses stay valid. Each side copies the common table and adds the one callback for its own
  // part in the Initial exchange.
  static const ngtcp2_callbacks& callbacks(bool server) {
    static const ngtcp2_callbacks table = [] {
      ngtcp2_callbacks c{};
      c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
      c.encrypt = ngtcp2_crypto_encrypt_cb;
      c.decrypt = ngtcp2_crypto_decrypt_cb;
      c.hp_mask = ngtcp2_crypto_hp_mask_cb;
      c.recv_retry = ngtcp2_crypto_recv_retry_cb;
      c.update_key = ngtcp2_crypto_update_key_cb;
      c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
      c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
      c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
      c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
      c.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random(dest, len); };
      c.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
        random(cid->data, len);
        cid->datalen = len;
        random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
      };
      // Runs inside an ngtcp2 call on the same thread, so a plain bool is enough for the loop in
      // handshake() to see.
      c.handshake_confirmed = [](ngtcp2_conn*, void* ud) {
        of(ud).confirmed = true;
        return 0;
      };
      return c;
    }();
    static const ngtcp2_callbacks client = [] {
      ngtcp2_callbacks c = table;
      c.client_initial = ngtcp2_crypto_client_initial_cb;
      return c;
    }();
    static const ngtcp2_callbacks server_cb = [] {
      ngtcp2_callbacks c = table;
      c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
      return c;
    }();
    return server ? server_cb : client;
  }

  // Needs e.conn to be set. On failure the session stays in e.tls for end() to free.
  bool tls(End& e, bool server) {
    const quictls::Credentials& cred = server ? server_cred_ : client_cred_;
    if (gnutls_init(&e.tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA |
                                GNUTLS_NO_TICKETS) != 0 ||
        (server ? ngtcp2_crypto_gnutls_configure_server_session(e.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(e.tls)) != 0 ||
        gnutls_priority_set_direct(e.tls, quictls::kPriority, nullptr) != 0 ||
        gnutls_credentials_set(e.tls, GNUTLS_CRD_CERTIFICATE, cred.get()) != 0)
      return false;
    if (server) gnutls_certificate_server_set_request(e.tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(e.tls, [](gnutls_session_t) { return 0; });
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("bare/1")), 6};
    if (gnutls_alpn_set_protocols(e.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    // GnuTLS hands the ngtcp2 helpers only the session; its pointer leads to ref, and ref to the
    // connection. ref lives in End, so it outlasts the session.
    e.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return of(r->user_data).conn; };
    e.ref.user_data = &e;
    gnutls_session_set_ptr(e.tls, &e.ref);
    ngtcp2_conn_set_tls_native_handle(e.conn, e.tls);
    return true;
  }

  // Reads until the socket is empty; false means ngtcp2 or the TLS setup failed, not that nothing
  // came.
  bool receive(End& e) {
    // Larger than any UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
    std::array<uint8_t, 65536> buf{};
    for (;;) {
      ssize_t n = ::recv(e.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return true;
      if (&e == &server_ && e.conn == nullptr) {
        ngtcp2_pkt_hd hd{};
        // ngtcp2_accept only checks and parses the header. A datagram that cannot open a
        // connection is dropped, while an accepted one goes on to the read below, which handles
        // its contents.
        if (ngtcp2_accept(&hd, buf.data(), static_cast<size_t>(n)) != 0) continue;
        ngtcp2_settings settings = defaults();
        ngtcp2_transport_params params = params_default();
        params.original_dcid = hd.dcid;
        ngtcp2_cid scid = random_cid();
        const ngtcp2_path path = e.path();
        if (ngtcp2_conn_server_new(&e.conn, &hd.scid, &scid, &path, hd.version, &callbacks(true), &settings,
                                   &params, nullptr, &e) != 0 ||
            !tls(e, true))
          return false;
      }
      if (e.conn == nullptr) continue;
      const ngtcp2_path path = e.path();
      if (ngtcp2_conn_read_pkt(e.conn, &path, nullptr, buf.data(), static_cast<size_t>(n), now()) != 0 ||
          !e.flush())
        return false;
    }
  }

  // Made once per object, so repeated handshakes do not include key and certificate generation.
  quictls::Credentials client_cred_ = quictls::Credentials::make(identity::signing_key_generate()).value();
  quictls::Credentials server_cred_ = quictls::Credentials::make(identity::signing_key_generate()).value();
  End client_, server_;
};

}  // namespace zor::bench

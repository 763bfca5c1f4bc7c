// Loopback stand-ins for other machines on the QUIC layer's wire, for tests and benchmarks: a bare
// UDP socket on any 127.0.0.0/8 address, a reader of long packet headers, dialers that prove their
// address to a server and then fall silent, a slow link that can also hold a client's answer, and
// dialers that prove their address and then trickle their ClientHello a few bytes at a time. Each object is
// owned by one test thread; the dialers run threads of their own and join them when they go.
#pragma once

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/quic.hpp"
#include "net/quiccore.hpp"
#include "net/quictls.hpp"
#include "platform/fd.hpp"

namespace zor::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// "a.b.c.d:port" or "[v6]:port".
inline std::string text_of(const sockaddr_storage& a) {
  return quic::detail::addr_text(reinterpret_cast<const sockaddr*>(&a));
}

// A bare UDP socket on a loopback address: 127.0.0.2 and up stand for other machines, or for
// the forged source addresses of a flood; an IPv6 address where the test's machine routes it to
// itself.
struct Udp {
  explicit Udp(const char* ip = "127.0.0.1", uint16_t port = 0) {
    const std::string host = std::strchr(ip, ':') != nullptr ? "[" + std::string(ip) + "]" : ip;
    const auto a = quic::detail::parse_addr(host + ":" + std::to_string(port));
    if (!a) return;
    fd = UniqueFd(::socket(a->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*a), quic::detail::sockaddr_len(*a)) == 0;
  }
  std::string addr() const { return text_of(local()); }
  sockaddr_storage local() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  void send_to(const Bytes& pkt, const std::string& to) const {
    const auto a = quic::detail::parse_addr(to);
    if (!a) return;
    ::sendto(fd.get(), pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&*a),
             quic::detail::sockaddr_len(*a));
  }
  // The next datagram, with its sender; none within the wait.
  std::optional<std::pair<Bytes, sockaddr_storage>> recv(std::chrono::milliseconds wait) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(std::move(buf), from);
  }
  UniqueFd fd;
  bool bound = false;
};

// Fields of a long-header packet: its type bits and its connection ids.
struct LongHeader {
  uint8_t type;  // 0 Initial, 3 Retry
  Bytes dcid, scid;
};
std::optional<LongHeader> long_header(const Bytes& p) {
  if (p.size() < 7 || (p[0] & 0x80) == 0) return std::nullopt;
  const size_t dl = p[5];
  if (p.size() < 7 + dl || p.size() < 7 + dl + p[6 + dl]) return std::nullopt;
  LongHeader h{static_cast<uint8_t>((p[0] >> 4) & 3), Bytes(p.begin() + 6, p.begin() + 6 + long(dl)), {}};
  h.scid.assign(p.begin() + 7 + long(dl), p.begin() + 7 + long(dl) + p[6 + dl]);
  return h;
}

// Dialers that prove their address and then fall silent, each behind a link of its own from one
// of a few source addresses: a link passes the client's datagrams (its Initial, then the Initial
// carrying the token of the server's Retry) and, the other way, the server's first Retry alone.
// Once the server has answered the proved Initial (with its handshake, or a refusal) the link is
// dead both ways, and the server holds an unfinished handshake that never moves again.
class SilentDialers {
 public:
  SilentDialers(const quic::Endpoint& server, const std::vector<const char*>& sources, size_t per_source)
      : server_(server.local_addr()) {
    for (const char* ip : sources) {
      for (size_t i = 0; i < per_source; ++i) links_.push_back(std::make_unique<Link>(ip));
    }
    relay_ = std::thread([this] { relay(); });
    for (auto& l : links_) {
      dials_.emplace_back([this, &l, key = server.public_key()] {
        (void)client_.connect(l->sock.addr(), key, "t/1", quic::deadline_in(120s));
      });
    }
  }
  ~SilentDialers() {
    client_.close();
    for (auto& t : dials_) t.join();
    stop_ = true;
    relay_.join();
  }
  // Waits until the server has answered every dialer's proved Initial.
  bool wait_all_answered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return answered_ == links_.size(); });
  }

 private:
  struct Link {
    explicit Link(const char* ip) : sock(ip) {}
    Udp sock;
    std::string client;  // where the client sends from
    bool retried = false, answered = false;
  };

  void relay() {
    std::vector<pollfd> fds;
    for (auto& l : links_) fds.push_back({l->sock.fd.get(), POLLIN, 0});
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        Link& l = *links_[i];
        auto got = l.sock.recv(0ms);
        if (!got) continue;
        const std::string from = text_of(got->second);
        if (from != server_) {
          // Resent datagrams pass too, until the server has answered: a burst of Initials can
          // overrun the server's socket.
          l.client = from;
          if (!l.answered) l.sock.send_to(got->first, server_);
          continue;
        }
        auto h = long_header(got->first);
        const bool retry = h && h->type == 3;
        if (!l.retried && retry) {
          l.retried = true;
          l.sock.send_to(got->first, l.client);
        } else if (l.retried && !retry && !l.answered) {
          l.answered = true;
          std::lock_guard lk(mu_);
          ++answered_;
          cv_.notify_all();
        }
      }
    }
  }

  std::string server_;
  // Its dials wait for their answer as long as it takes: a dial that gave up at the handshake bound
  // on a loaded machine would never be answered.
  quic::Endpoint client_ = quic::Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}, [] {
                             quic::Limits l;
                             l.handshake_timeout = std::chrono::minutes(10);
                             return l;
                           }()).value();
  std::vector<std::unique_ptr<Link>> links_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards answered_
  std::condition_variable cv_;
  size_t answered_ = 0;
  std::thread relay_;
  std::vector<std::thread> dials_;
};

// A link between one client and a server: each datagram arrives `delay` after it was sent, each
// way. With hold_answer, what the client sends once the server has sent it anything but a Retry
// (its handshake flight, or a refusal) stays in the link until release(), so the server waits for
// the client's answer as long as the test wants; after hold_from_server(), what the server sends
// stays in it until release() too. The link has a loopback address of its own, which the server
// takes for the client's source.
class SlowLink {
 public:
  SlowLink(std::string server, std::chrono::milliseconds delay, bool hold_answer = false,
           const char* ip = "127.0.0.1")
      : sock_(ip), server_(std::move(server)), delay_(delay), hold_(hold_answer) {
    th_ = std::thread([this] { run(); });
  }
  ~SlowLink() {
    stop_ = true;
    th_.join();
  }
  std::string addr() const { return sock_.addr(); }
  // From now on what the server sends stays in the link until release().
  void hold_from_server() {
    std::lock_guard lk(mu_);
    hold_server_ = true;
  }
  // Waits until the link holds something it was told to hold.
  bool wait_holding() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return !held_.empty(); });
  }
  // Waits until the server has sent n datagrams through the link.
  bool wait_from_server(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return from_server_ >= n; });
  }
  // What was held goes on, and nothing more is.
  void release() {
    std::lock_guard lk(mu_);
    hold_ = hold_server_ = false;
    for (auto& d : held_) due_.push_back({std::chrono::steady_clock::now(), std::move(d.first), d.second});
    held_.clear();
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    Bytes bytes;
    std::string to;
  };

  void run() {
    std::string client;  // where the client sends from
    bool answered = false;
    while (!stop_) {
      int wait_ms = 20;
      {
        std::lock_guard lk(mu_);
        const auto now = std::chrono::steady_clock::now();
        while (!due_.empty() && due_.front().at <= now) {
          sock_.send_to(due_.front().bytes, due_.front().to);
          due_.pop_front();
        }
        if (!due_.empty()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.front().at - now);
          wait_ms = static_cast<int>(std::min<long>(left.count(), wait_ms));
        }
      }
      auto got = sock_.recv(std::chrono::milliseconds(wait_ms));
      if (!got) continue;
      const std::string from = text_of(got->second);
      std::lock_guard lk(mu_);
      const auto at = std::chrono::steady_clock::now() + delay_;
      if (from == server_) {
        ++from_server_;
        const auto h = long_header(got->first);
        answered = answered || !h || h->type != 3;
        if (client.empty()) continue;
        if (hold_server_) {
          held_.emplace_back(std::move(got->first), client);
        } else {
          due_.push_back({at, std::move(got->first), client});
        }
      } else {
        client = from;
        if (hold_ && answered) {
          held_.emplace_back(std::move(got->first), server_);
        } else {
          due_.push_back({at, std::move(got->first), server_});
        }
      }
      cv_.notify_all();
    }
  }

  Udp sock_;
  std::string server_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool hold_;
  bool hold_server_ = false;
  std::deque<Due> due_;  // in the order they are due: every datagram waits the same
  std::vector<std::pair<Bytes, std::string>> held_;  // with where each goes
  size_t from_server_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Dialers that prove their address and then send their ClientHello, a real one, a piece of a few
// bytes every `every` to `every_max`: each piece is new handshake data, so the handshake is never
// silent, and at that pace it is far from finished when the handshake bound ends it. Each dialer
// has a socket of its own on one of a few source addresses and dials again a pause later whenever
// the server ends its attempt with a word (a refusal, or a token it no longer takes) or has dropped
// it (a piece goes unacknowledged), as a flood would; one thread drives them all.
class TricklingDialers {
 public:
  TricklingDialers(const quic::Endpoint& server, const std::vector<const char*>& sources, size_t per_source,
                   std::chrono::milliseconds every = 200ms, std::chrono::milliseconds every_max = 400ms,
                   size_t piece = 8)
      : every_(every), every_max_(every_max) {
    to_ = *quic::detail::parse_addr(server.local_addr());
    for (const char* ip : sources) {
      for (size_t i = 0; i < per_source; ++i) dialers_.push_back(std::make_unique<Dialer>(ip, piece, pieces_));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingDialers() {
    stop_ = true;
    thread_.join();
  }
  // Waits until the server has taken a proved Initial of every dialer into a handshake.
  bool wait_all_admitted() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 120s, [&] { return admitted_ == dialers_.size(); });
  }
  // Waits until the server has taken n attempts in all into a handshake.
  bool wait_admissions(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 120s, [&] { return admissions_ >= n; });
  }
  // Pieces of ClientHello sent in all, each new to the attempt it went to.
  size_t pieces_sent() const { return pieces_.load(); }

 private:
  using Tick = std::chrono::steady_clock::time_point;
  struct Dialer {
    Dialer(const char* ip, size_t piece_bytes, std::atomic<size_t>& counter)
        : sock(ip), local(sock.local()), piece(piece_bytes), pieces(counter) {}
    ~Dialer() { end(); }
    void end() {
      if (conn != nullptr) ngtcp2_conn_del(conn);
      if (tls != nullptr) gnutls_deinit(tls);
      conn = nullptr;
      tls = nullptr;
      hello.clear();
      sent = 0;
      held = false;
    }
    // Hands ngtcp2 the next piece of the ClientHello; nothing once it is all out.
    int submit() {
      const size_t n = std::min(piece, hello.size() - sent);
      if (n == 0) return 0;
      if (int rv = ngtcp2_conn_submit_crypto_data(conn, NGTCP2_CRYPTO_LEVEL_INITIAL, hello.data() + sent, n))
        return rv;
      sent += n;
      ++pieces;
      return 0;
    }
    Udp sock;
    sockaddr_storage local;
    size_t piece;
    std::atomic<size_t>& pieces;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref ref{};
    std::vector<uint8_t> hello;  // the whole ClientHello, taken before its first piece leaves
    size_t sent = 0;             // bytes of it handed to ngtcp2, which keeps pointers into them
    Tick next{};                 // the next piece, or the next dial
    bool held = false;           // the server took this attempt into a handshake
    bool admitted = false;       // the server once took it into a handshake
  };

  static ngtcp2_tstamp now_ts() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec);
  }
  static void random(uint8_t* out, size_t len) { (void)gnutls_rnd(GNUTLS_RND_NONCE, out, len); }
  static Dialer& of(void* ud) { return *static_cast<Dialer*>(ud); }

  // The TLS library's ClientHello is kept back here, to go out piece by piece.
  static int keep_hello(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_handshake_description_t,
                        const void* data, size_t len) {
    Dialer& d = of(static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s))->user_data);
    auto* bytes = static_cast<const uint8_t*>(data);
    d.hello.insert(d.hello.end(), bytes, bytes + len);
    return 0;
  }

  static const ngtcp2_callbacks& callbacks() {
    static const ngtcp2_callbacks cb = [] {
      ngtcp2_callbacks c{};
      c.client_initial = [](ngtcp2_conn* conn, void* ud) {
        if (ngtcp2_crypto_client_initial_cb(conn, ud) != 0 || of(ud).hello.empty() || of(ud).submit() != 0)
          return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
      };
      c.recv_crypto_data = [](ngtcp2_conn*, ngtcp2_crypto_level, uint64_t, const uint8_t*, size_t, void*) {
        return 0;
      };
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
      return c;
    }();
    return cb;
  }

  ngtcp2_path path_of(Dialer& d) {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&d.local), quic::detail::sockaddr_len(d.local)},
                       {reinterpret_cast<sockaddr*>(&to_), quic::detail::sockaddr_len(to_)},
                       nullptr};
  }

  // A new attempt: its first Initial carries the first piece.
  bool dial(Dialer& d) {
    d.end();
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = 16;
    random(dcid.data, dcid.datalen);
    random(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = 600 * NGTCP2_SECONDS;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 1;
    params.initial_max_data = 1 << 16;
    params.initial_max_stream_data_bidi_local = 1 << 16;
    const ngtcp2_path path = path_of(d);
    if (ngtcp2_conn_client_new(&d.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks(), &settings,
                               &params, nullptr, &d) != 0)
      return false;
    if (gnutls_init(&d.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(d.tls) != 0 ||
        gnutls_priority_set_direct(d.tls, quictls::kPriority, nullptr) != 0 ||
        gnutls_credentials_set(d.tls, GNUTLS_CRD_CERTIFICATE, cred_.get()) != 0)
      return false;
    gnutls_handshake_set_read_function(d.tls, keep_hello);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("t/1")), 3};
    if (gnutls_alpn_set_protocols(d.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
    d.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return of(r->user_data).conn; };
    d.ref.user_data = &d;
    gnutls_session_set_ptr(d.tls, &d.ref);
    ngtcp2_conn_set_tls_native_handle(d.conn, d.tls);
    d.next = std::chrono::steady_clock::now() + pause();
    return flush(d);
  }

  std::chrono::milliseconds pause() {
    std::uniform_int_distribution<long> ms(every_.count(), every_max_.count());
    return std::chrono::milliseconds(ms(rng_));
  }

  bool flush(Dialer& d) {
    std::array<uint8_t, 1500> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (;;) {
      auto n = ngtcp2_conn_write_pkt(d.conn, &ps.path, nullptr, buf.data(), buf.size(), now_ts());
      if (n < 0) return false;
      if (n == 0) return true;
      ::sendto(d.sock.fd.get(), buf.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&to_), quic::detail::sockaddr_len(to_));
    }
  }

  static bool unacknowledged(Dialer& d) {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(d.conn, &stat);
    return stat.bytes_in_flight > 0;
  }

  // Ends the attempt; the next dial comes a pause later.
  void give_up(Dialer& d) {
    d.end();
    d.next = std::chrono::steady_clock::now() + pause();
  }

  void receive(Dialer& d) {
    std::array<uint8_t, 65536> buf{};
    for (;;) {
      ssize_t n = ::recv(d.sock.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      if (d.conn == nullptr) continue;
      const ngtcp2_path path = path_of(d);
      // An error is the server ending the attempt with a word: a refusal, or a token it no longer
      // takes.
      if (ngtcp2_conn_read_pkt(d.conn, &path, nullptr, buf.data(), static_cast<size_t>(n), now_ts()) != 0)
        return give_up(d);
      const auto h = long_header(Bytes(buf.begin(), buf.begin() + n));
      if (h && h->type == 0 && !d.held) {
        d.held = true;
        std::lock_guard lk(mu_);
        ++admissions_;
        if (!d.admitted) ++admitted_;
        d.admitted = true;
        cv_.notify_all();
      }
      if (!flush(d)) return give_up(d);
    }
  }

  void run() {
    std::vector<pollfd> fds;
    for (auto& d : dialers_) {
      fds.push_back({d->sock.fd.get(), POLLIN, 0});
      if (!dial(*d)) give_up(*d);
    }
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      auto wake = now + 50ms;
      const ngtcp2_tstamp ts = now_ts();
      for (auto& d : dialers_) {
        wake = std::min(wake, d->next);
        if (d->conn == nullptr) continue;
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(d->conn);
        wake = std::min(wake, now + std::chrono::nanoseconds(expiry > ts ? std::min<uint64_t>(expiry - ts, 50000000) : 0));
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(ms, 0)));
      for (size_t i = 0; i < dialers_.size(); ++i) {
        Dialer& d = *dialers_[i];
        if ((fds[i].revents & POLLIN) != 0) receive(d);
        if (d.conn != nullptr && ngtcp2_conn_get_expiry(d.conn) <= now_ts() &&
            (ngtcp2_conn_handle_expiry(d.conn, now_ts()) != 0 || !flush(d)))
          give_up(d);
        if (std::chrono::steady_clock::now() < d.next) continue;
        if (d.conn == nullptr) {
          if (!dial(d)) give_up(d);
        } else if (unacknowledged(d) || d.submit() != 0 || !flush(d)) {
          // The last piece went unacknowledged: the server acknowledges every piece of a
          // handshake it holds at once, so it has dropped this one.
          give_up(d);
        } else {
          d.next = std::chrono::steady_clock::now() + pause();
        }
      }
    }
  }

  sockaddr_storage to_{};
  std::chrono::milliseconds every_, every_max_;
  quictls::Credentials cred_ = quictls::Credentials::make(identity::signing_key_generate()).value();
  std::atomic<size_t> pieces_{0};
  std::vector<std::unique_ptr<Dialer>> dialers_;
  std::mt19937 rng_{std::random_device{}()};  // the driving thread's own
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards admitted_ and admissions_
  std::condition_variable cv_;
  size_t admitted_ = 0;    // dialers the server took into a handshake at least once
  size_t admissions_ = 0;  // attempts the server took into a handshake
  std::thread thread_;
};
}  // namespace zor::testing

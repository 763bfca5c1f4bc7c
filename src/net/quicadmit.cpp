#include "net/quicadmit.hpp"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "net/quiccore.hpp"

namespace zor::quic::detail {

namespace {

// A client answers a Retry within a round trip; this covers the slowest path and keeps the time a
// captured token could be replayed from the client's own address short.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
constexpr size_t kMaxResetsPerSecond = 64;  // stateless resets sent
constexpr size_t kMaxResetLen = 64;         // bytes of a stateless reset, at most

uint64_t bound_ns(std::chrono::milliseconds d) {
  return static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)) * NGTCP2_MILLISECONDS;
}

}  // namespace

std::string source_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(reinterpret_cast<const char*>(v6.s6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(v6.s6_addr), 8);
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a).sin_addr;
  return std::string(reinterpret_cast<const char*>(&v4), 4);
}

size_t Admission::from(const std::string& source) const {
  auto it = by_source_.find(source);
  return it == by_source_.end() ? 0 : it->second;
}

Admission::Decision Admission::judge(const std::string& source, bool validated,
                                     const std::vector<std::shared_ptr<ConnState>>& conns, uint64_t now,
                                     bool first_flight_whole) const {
  const size_t mine = from(source);
  const bool full = unclaimed_ >= limits_.backlog;
  // Past a threshold nothing is kept for a client until it proves its address, so forged or
  // replayed Initials can neither take a slot nor make another handshake give way.
  if (!validated && (full || unclaimed_ >= limits_.retry_after || mine >= limits_.retry_after_per_source))
    return {Verdict::Retry, nullptr};
  if (mine >= limits_.per_source) return {Verdict::Busy, nullptr};
  if (!full) return {Verdict::Admit, nullptr};
  auto way = who_gives_way(source, conns, now);
  if (!way) return {Verdict::Busy, nullptr};
  // Only a client that sent its first flight whole may take a held slot: one that trickles it would
  // otherwise take the slot of another that trickles, and those freed slots would go to whichever
  // trickler dials again first rather than to an honest dialer.
  if (!first_flight_whole) return {Verdict::Trial, nullptr};
  return {Verdict::Admit, std::move(way)};
}

std::shared_ptr<ConnState> Admission::who_gives_way(const std::string& source,
                                                    const std::vector<std::shared_ptr<ConnState>>& conns,
                                                    uint64_t now) const {
  // A handshake whose client's first flight is still not whole long after its admission is not run
  // by an honest client, which sends it whole at once; one unfinished long after an honest one
  // would have finished is not run to finish either. Whatever its source holds, the first of these
  // goes, before any that may still be under way: first flights not whole before the rest, then
  // the one past its bound the longest.
  const uint64_t hello = bound_ns(limits_.handshake_give_way);
  const uint64_t age = bound_ns(limits_.handshake_give_way_age);
  std::shared_ptr<ConnState> overdue;
  uint64_t overdue_since = 0;
  for (const auto& c : conns) {
    if (!c->unclaimed || !c->half_open()) continue;
    const uint64_t since = c->admitted_at + (c->hello_whole ? age : std::min(hello, age));
    if (since > now) continue;
    if (overdue && (overdue->hello_whole < c->hello_whole ||
                    (overdue->hello_whole == c->hello_whole && since >= overdue_since)))
      continue;
    overdue = c;
    overdue_since = since;
  }
  if (overdue) return overdue;
  // Otherwise the source holding the most unfinished handshakes gives up its oldest, but only to a
  // source holding fewer, so sources that stall their handshakes share the slots out among
  // themselves and leave the rest to everyone else.
  std::map<std::string, size_t> unfinished;
  for (const auto& c : conns) {
    if (c->unclaimed && c->half_open()) ++unfinished[c->source];
  }
  size_t most = 0;
  for (const auto& [s, n] : unfinished) most = std::max(most, n);
  if (most <= from(source) + 1) return nullptr;
  std::shared_ptr<ConnState> oldest;
  for (const auto& c : conns) {
    if (!c->unclaimed || !c->half_open() || unfinished[c->source] != most) continue;
    if (!oldest || c->admitted_at < oldest->admitted_at) oldest = c;
  }
  return oldest;
}

void Admission::enter(ConnState& c, std::string source) {
  c.unclaimed = true;
  ++unclaimed_;
  ++by_source_[source];
  c.source = std::move(source);
}

void Admission::leave(ConnState& c) {
  if (!c.unclaimed) return;
  c.unclaimed = false;
  --unclaimed_;
  auto it = by_source_.find(c.source);
  if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
}

// ---- packets of no connection: new peers and stateless resets

ConnState* Core::reset_for(const uint8_t* pkt, size_t len) {
  // A stateless reset carries random bytes where a connection id would be; only its last bytes,
  // one of the tokens the peer gave for its connection ids, say which connection it ends.
  if (len < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) return nullptr;
  const uint8_t* tail = pkt + len - NGTCP2_STATELESS_RESET_TOKENLEN;
  std::vector<ngtcp2_cid_token> tokens;
  for (const auto& c : conns) {
    if (c->conn == nullptr || c->dead) continue;
    tokens.resize(ngtcp2_conn_get_num_active_dcid(c->conn));
    tokens.resize(ngtcp2_conn_get_active_dcid(c->conn, tokens.data()));
    for (const auto& t : tokens) {
      uint8_t diff = 0;
      for (size_t i = 0; i < NGTCP2_STATELESS_RESET_TOKENLEN; ++i) diff |= t.token[i] ^ tail[i];
      if (t.token_present && diff == 0) return c.get();
    }
  }
  return nullptr;
}

void Core::send_stateless_reset(const uint8_t* dcid, size_t dcidlen, size_t pktlen,
                                const sockaddr_storage& to) {
  // Smaller than what drew it, so two endpoints that have both forgotten a connection cannot keep
  // answering each other.
  const size_t size = std::min(pktlen - 1, kMaxResetLen);
  if (pktlen == 0 || size < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) return;
  const ngtcp2_tstamp ts = now_ts();
  if (ts - resets_window >= NGTCP2_SECONDS) {
    resets_window = ts;
    resets_sent = 0;
  }
  if (resets_sent >= kMaxResetsPerSecond) return;
  ngtcp2_cid cid{};
  ngtcp2_cid_init(&cid, dcid, dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(),
                                                   &cid) != 0) {
    return;
  }
  std::array<uint8_t, kMaxResetLen> rand{};
  const size_t randlen = size - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  random_bytes(rand.data(), randlen);
  std::array<uint8_t, kMaxResetLen> out{};
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(), rand.data(), randlen);
  if (n <= 0) return;
  ++resets_sent;
  send_packet(out.data(), static_cast<size_t>(n), reinterpret_cast<const sockaddr*>(&to));
}

void Core::send_refusal(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to, uint64_t code,
                        std::string_view reason) {
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code,
                                                reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  if (n > 0) send_packet(out.data(), static_cast<size_t>(n), reinterpret_cast<const sockaddr*>(&to));
}

void Core::send_retry(const ngtcp2_pkt_hd& hd, const sockaddr_storage& to) {
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  random_bytes(scid.data, scid.datalen);
  std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tn = ngtcp2_crypto_generate_retry_token(token.data(), token_secret.data(), token_secret.size(),
                                               hd.version, reinterpret_cast<const sockaddr*>(&to),
                                               sockaddr_len(to), &scid, &hd.dcid, now_ts());
  if (tn < 0) return;
  std::array<uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token.data(), static_cast<size_t>(tn));
  if (n > 0) send_packet(out.data(), static_cast<size_t>(n), reinterpret_cast<const sockaddr*>(&to));
}

void Core::on_new_peer(const uint8_t* pkt, size_t len, const sockaddr_storage& from) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, pkt, len) != 0) return;
  // Every refusal here keeps no state: one small Initial packet carrying CONNECTION_CLOSE, or a
  // Retry, each smaller than the client's padded Initial, so neither amplifies a forged source.
  if (alpns.empty() || stopping) return send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED);
  std::optional<ngtcp2_cid> odcid;  // set once the client has proved its address
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid o{};
    if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version,
                                         reinterpret_cast<const sockaddr*>(&from), sockaddr_len(from),
                                         &hd.dcid, kRetryTokenLife, now_ts()) != 0) {
      return send_refusal(hd, from, NGTCP2_INVALID_TOKEN);
    }
    odcid = o;
  }
  // Connections still in their handshake count too: otherwise a burst of Initials from anyone
  // would each get connection and TLS state before the first one finished.
  std::string source = source_of(from);
  auto verdict = admission.judge(source, odcid.has_value(), conns, now_ts());
  if (verdict.verdict == Admission::Verdict::Retry) return send_retry(hd, from);
  if (verdict.verdict == Admission::Verdict::Busy) {
    return send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED, kBusyReason);
  }
  if (verdict.gives_way) give_way(*verdict.gives_way);
  auto c = new_conn(true, from, &hd, odcid ? &*odcid : nullptr);
  if (!c) return;
  ConnState& conn = **c;
  const bool trial = verdict.verdict == Admission::Verdict::Trial;
  if (trial) {
    conn.source = std::move(source);
    conn.on_trial = true;
  } else {
    admit(conn, std::move(source));
  }
  if (!setup_tls(conn)) {
    conn.closed = CloseReason{CloseReason::Kind::Failed, 0, "TLS session set-up failed"};
    conn.dead = true;
    return;
  }
  read_packet(conn, pkt, len, from);
  if (conn.on_trial) {
    // Its first flight was not whole in this datagram, or nobody gave way once it was: nothing is
    // kept of it, and it is refused as any busy client is.
    conn.closed = CloseReason{CloseReason::Kind::Failed, 0, std::string(kBusyReason)};
    conn.dead = true;
    send_refusal(hd, from, NGTCP2_CONNECTION_REFUSED, kBusyReason);
  }
}

void Core::admit(ConnState& c, std::string source) {
  admission.enter(c, std::move(source));
  c.admitted_at = now_ts();
}

void Core::give_way(ConnState& old) {
  // Dropped without a word, as a stalled handshake is: it has not sent its first flight whole in
  // good time, has run long past an honest handshake's time, or is one of many from its source.
  old.closed = CloseReason{CloseReason::Kind::TimedOut, 0, "handshake gave way to a newer one"};
  old.changed = true;
  old.dead = true;
  claim(old);
}

bool Core::first_flight_whole(ConnState& c) {
  if (!c.on_trial) return true;
  auto verdict = admission.judge(c.source, true, conns, now_ts(), true);
  if (verdict.verdict != Admission::Verdict::Admit) return false;
  if (verdict.gives_way) give_way(*verdict.gives_way);
  c.on_trial = false;
  admit(c, c.source);
  return true;
}

}  // namespace zor::quic::detail

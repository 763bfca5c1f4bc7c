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
// Sources remembered as having lost a handshake to a newcomer: about a hundred bytes each.
constexpr size_t kLostMemory = 4096;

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
                                     const std::vector<std::shared_ptr<ConnState>>& conns, uint64_t now) {
  const size_t mine = from(source);
  const bool full = unclaimed_ >= limits_.backlog;
  // Past a threshold nothing is kept for a client until it proves its address, so forged or
  // replayed Initials can neither take a slot nor make another handshake give way.
  if (!validated && (full || unclaimed_ >= limits_.retry_after || mine >= limits_.retry_after_per_source))
    return {Verdict::Retry, nullptr};
  if (mine >= limits_.per_source) return {Verdict::Busy, nullptr};
  if (!full) return {Verdict::Admit, nullptr};
  // Full. A handshake silent far longer than one takes has stopped talking, and one unfinished
  // long after an honest one would have finished is not being run to finish: whatever its source
  // holds, the one past either bound the longest gives way, before any that may still be under way.
  // A handshake whose flight is out is not silent while it waits for the answer. The slot goes to a
  // source that has not lost one lately, so dialing again at once after losing a slot wins nothing.
  const uint64_t silence = bound_ns(limits_.handshake_give_way);
  const uint64_t age = bound_ns(limits_.handshake_give_way_age);
  std::shared_ptr<ConnState> overdue;
  uint64_t overdue_since = 0;
  if (!lost_lately(source, now)) {
    for (const auto& c : conns) {
      if (!c->unclaimed || !c->half_open()) continue;
      const uint64_t aged = c->admitted_at + age;
      const uint64_t since = c->flight_sent ? aged : std::min(c->progress_at + silence, aged);
      if (since > now || (overdue && since >= overdue_since)) continue;
      overdue = c;
      overdue_since = since;
    }
  }
  if (overdue) return gives_way(std::move(overdue), now);
  // Otherwise the source holding the most unfinished handshakes gives up its oldest, but only to a
  // source holding fewer, so sources that stall their handshakes share the slots out among
  // themselves and leave the rest to everyone else.
  std::map<std::string, size_t> unfinished;
  for (const auto& c : conns) {
    if (c->unclaimed && c->half_open()) ++unfinished[c->source];
  }
  size_t most = 0;
  for (const auto& [s, n] : unfinished) most = std::max(most, n);
  if (most <= mine + 1) return {Verdict::Busy, nullptr};
  std::shared_ptr<ConnState> oldest;
  for (const auto& c : conns) {
    if (!c->unclaimed || !c->half_open() || unfinished[c->source] != most) continue;
    if (!oldest || c->admitted_at < oldest->admitted_at) oldest = c;
  }
  return gives_way(std::move(oldest), now);
}

Admission::Decision Admission::gives_way(std::shared_ptr<ConnState> c, uint64_t now) {
  lost_at_[c->source] = now;
  lost_order_.emplace_back(c->source, now);
  if (lost_order_.size() > kLostMemory) forget_oldest();
  return {Verdict::Admit, std::move(c)};
}

bool Admission::lost_lately(const std::string& source, uint64_t now) {
  const uint64_t bound = bound_ns(limits_.handshake_timeout);
  while (!lost_order_.empty() && lost_order_.front().second + bound <= now) forget_oldest();
  auto it = lost_at_.find(source);
  return it != lost_at_.end() && it->second + bound > now;
}

void Admission::forget_oldest() {
  // A source that lost one again since is remembered by its later entry.
  auto it = lost_at_.find(lost_order_.front().first);
  if (it != lost_at_.end() && it->second == lost_order_.front().second) lost_at_.erase(it);
  lost_order_.pop_front();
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
  if (verdict.gives_way) {
    // Dropped without a word, as a stalled handshake is: it has stopped talking, has run long past
    // an honest handshake's time, or is one of many from its source.
    ConnState& old = *verdict.gives_way;
    old.closed = CloseReason{CloseReason::Kind::TimedOut, 0, "handshake gave way to a newer one"};
    old.changed = true;
    old.dead = true;
    claim(old);
  }
  auto c = new_conn(true, from, &hd, odcid ? &*odcid : nullptr);
  if (!c) return;
  admission.enter(**c, std::move(source));
  (*c)->admitted_at = now_ts();
  if (!setup_tls(**c)) {
    (*c)->closed = CloseReason{CloseReason::Kind::Failed, 0, "TLS session set-up failed"};
    (*c)->dead = true;
    return;
  }
  read_packet(**c, pkt, len, from);
}

}  // namespace zor::quic::detail

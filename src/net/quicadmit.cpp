#include "net/quicadmit.hpp"

#include <netinet/in.h>

#include <algorithm>

#include "net/quiccore.hpp"

namespace zor::quic::detail {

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
                                     const std::vector<std::shared_ptr<ConnState>>& conns) const {
  const size_t mine = from(source);
  const bool full = unclaimed_ >= limits_.backlog;
  // Past a threshold nothing is kept for a client until it proves its address, so forged or
  // replayed Initials can neither take a slot nor make another handshake give way.
  if (!validated && (full || unclaimed_ >= limits_.retry_after || mine >= limits_.retry_after_per_source))
    return {Verdict::Retry, nullptr};
  if (mine >= limits_.per_source) return {Verdict::Busy, nullptr};
  if (!full) return {Verdict::Admit, nullptr};
  // Full: the source holding the most unfinished handshakes gives up its oldest, but only to a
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
  return {Verdict::Admit, std::move(oldest)};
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

}  // namespace zor::quic::detail

// Admission of incoming handshakes: which source a client counts against, and what a new client
// gets while others are still in their handshake or waiting to be accepted (unclaimed). Internal to
// the quic module; called by the event thread with Core::mu held, like the rest of the engine. The
// engine's answers to packets of no connection it holds (Core::on_new_peer with its Retry and
// refusals, and the stateless resets) are defined with it, in quicadmit.cpp.
//
// A client that has not proved its address is never given state past the thresholds: it is sent
// a Retry. A proved client is held to its source's bound and to the endpoint's total; when the
// total is reached, an unfinished handshake gives way once its silence is far past what a
// handshake takes, or its age past what an honest one takes (a silence rule alone keeps a dialer
// that trickles a byte now and then), the one past its bound the longest first, so many sources
// stalling one handshake each cannot keep everyone else out; failing that, the oldest unfinished
// handshake of the source holding the most of them gives way, so a few sources that stall many
// cannot either. A handshake whose server flight is out waits for the client's answer, a round
// trip however slow the link: only its age counts then, never its silence. A source that lost a
// handshake to a newcomer within the handshake bound makes no overdue handshake give way: the
// slots the silence and age rules free go to sources that have not just held one, not to whoever
// dials again fastest. A client past its own source's bound, or one for which nobody can give
// way, is refused as busy and dials again.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/quic.hpp"

namespace zor::quic::detail {

struct ConnState;

// The reason a busy refusal carries, so a dialer tells it from a refusal for good.
inline constexpr std::string_view kBusyReason = "no free handshake slot";

// An IPv4 address, or the /64 of an IPv6 one (a single host commonly holds the whole /64); an
// IPv4-mapped IPv6 address is its IPv4 address.
std::string source_of(const sockaddr_storage& a);

class Admission {
 public:
  explicit Admission(const Limits& limits) : limits_(limits) {}

  enum class Verdict { Admit, Retry, Busy };
  struct Decision {
    Verdict verdict = Verdict::Admit;
    // Admit only: an unfinished handshake that gives its slot up to the new client.
    std::shared_ptr<ConnState> gives_way;
  };
  // What a new client from source gets at now, on the engine's clock (now_ts); validated when its
  // Initial carried a valid Retry token. conns is the endpoint's table, searched only when the total is
  // reached. The source of a handshake that gives way is remembered as having lost one at now.
  Decision judge(const std::string& source, bool validated,
                 const std::vector<std::shared_ptr<ConnState>>& conns, uint64_t now);

  // Counts c against its source until it is accepted or freed.
  void enter(ConnState& c, std::string source);
  // Takes c out of the counts, once.
  void leave(ConnState& c);

  size_t unclaimed() const { return unclaimed_; }

 private:
  size_t from(const std::string& source) const;
  Decision gives_way(std::shared_ptr<ConnState> c, uint64_t now);
  bool lost_lately(const std::string& source, uint64_t now);
  void forget_oldest();

  const Limits& limits_;
  size_t unclaimed_ = 0;                   // server connections handshaking or not yet accepted
  std::map<std::string, size_t> by_source_;  // the same, per source
  // Sources that lost a handshake to a newcomer, with when they last did, oldest first in lost_order_;
  // at most kLostMemory of them, the oldest forgotten first.
  std::map<std::string, uint64_t> lost_at_;
  std::deque<std::pair<std::string, uint64_t>> lost_order_;
};

}  // namespace zor::quic::detail

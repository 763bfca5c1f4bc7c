// Admission of incoming handshakes: which source a client counts against, and what a new client
// gets while others are still in their handshake or waiting to be accepted (unclaimed). Internal to
// the quic module; called by the event thread with Core::mu held, like the rest of the engine. The
// engine's answers to packets of no connection it holds (Core::on_new_peer with its Retry and
// refusals, and the stateless resets) are defined with it, in quicadmit.cpp.
//
// A client that has not proved its address is never given state past the thresholds: it is sent
// a Retry. A proved client is held to its source's bound and to the endpoint's total. When the
// total is reached, only a client whose first flight (its whole ClientHello) is in makes another
// handshake give way: an honest client sends its first flight whole at once, so its Initial is
// read first, on trial, and the client is refused as busy when that flight is not whole or nobody
// gives way. The handshake that gives way is, first, one whose own first flight is not whole long
// after its admission (the longest first), so handshakes that trickle their ClientHello keep no
// honest dialer out, however many sources they come from; then one unfinished long after an honest
// one would have finished, which waits for the client's answer to its flight however slow the
// link (the longest past that bound first); failing both, the oldest unfinished handshake of the
// source holding the most of them, so a few sources that stall many cannot keep everyone else out
// either. Nothing is remembered of a handshake that gave way: another client of its source, or its
// own dialer again, is judged like any newcomer.
#pragma once

#include <sys/socket.h>

#include <cstddef>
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

  // Trial: every slot is held and a handshake would give way to a client whose first flight is
  // whole; the engine reads the client's Initial and judges it again once that flight is whole.
  enum class Verdict { Admit, Retry, Busy, Trial };
  struct Decision {
    Verdict verdict = Verdict::Admit;
    // Admit only: an unfinished handshake that gives its slot up to the new client.
    std::shared_ptr<ConnState> gives_way;
  };
  // What a new client from source gets at now, on the engine's clock (now_ts); validated when its
  // Initial carried a valid Retry token, first_flight_whole once its whole ClientHello is in. conns
  // is the endpoint's table, searched only when the total is reached.
  Decision judge(const std::string& source, bool validated,
                 const std::vector<std::shared_ptr<ConnState>>& conns, uint64_t now,
                 bool first_flight_whole = false) const;

  // Counts c against its source until it is accepted or freed.
  void enter(ConnState& c, std::string source);
  // Takes c out of the counts, once.
  void leave(ConnState& c);

  size_t unclaimed() const { return unclaimed_; }

 private:
  size_t from(const std::string& source) const;
  // The unfinished handshake that gives way to a client of source whose first flight is whole.
  std::shared_ptr<ConnState> who_gives_way(const std::string& source,
                                           const std::vector<std::shared_ptr<ConnState>>& conns,
                                           uint64_t now) const;

  const Limits& limits_;
  size_t unclaimed_ = 0;                   // server connections handshaking or not yet accepted
  std::map<std::string, size_t> by_source_;  // the same, per source
};

}  // namespace zor::quic::detail

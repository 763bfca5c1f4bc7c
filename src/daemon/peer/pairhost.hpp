// The pairing host: the daemon's side of "pair-join". A join reaches the responder (at the address
// the request gives, or through the rendezvous meet), runs the joiner's ceremony under its deadline,
// runs it once more against the previous time step when the first run fails its confirmation, then
// records the responder's address, saves the received subnet record and roster, and enters this
// machine into the roster of every subnet it holds.
//
// Threads: join blocks its caller (the net host's pair-join, on a broker connection thread) for up
// to a few minutes. Joins of one process run one at a time, so the store files each loads at its
// start are never overwritten by another join's save. The host holds nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "daemon/ipc/msg.hpp"
#include "net/endpoint.hpp"
#include "net/pairing/wire.hpp"
#include "net/quic.hpp"
#include "platform/taskgroup.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace zor::pairhost {

inline constexpr std::chrono::milliseconds kCeremonyDeadline{60'000};  // per ceremony run
inline constexpr std::chrono::milliseconds kRetryPause{1200};          // before the previous-step run
inline constexpr std::chrono::milliseconds kMeetPause{500};            // between two meet attempts
inline constexpr std::chrono::milliseconds kMeetGiveUp{75'000};        // since the first meet attempt

inline constexpr std::string_view kRetryNotice =
    "(code had just rotated — accepted against the previous step)";

// Where a join reads its times from and how it waits; tests replace them.
struct JoinClock {
  std::function<uint64_t()> ceremony_now;  // the clock-checked Unix seconds
  std::function<std::chrono::steady_clock::time_point()> mono_now;  // also where a ceremony's deadline starts
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds ceremony_deadline = kCeremonyDeadline;

  // ntp::ceremony_now, the steady clock and a thread sleep.
  static JoinClock system();
};

using PairJoinError = msg::PairJoinError;

// "joined subnet '{}'" on success. The meet's probes run in probes.
tl::expected<std::string, PairJoinError> join(const endpoint::NetEndpoint& ep, std::string_view subnet,
                                              std::string_view code,
                                              std::optional<endpoint::PeerAddr> responder,
                                              tasks::TaskGroup& probes,
                                              const JoinClock& clock = JoinClock::system());

// A "zor-core/pair/0" connection to the responder: one direct attempt at the address, or meets
// every 500 ms in a fresh window until one succeeds or one fails 75 s after the first began.
tl::expected<quic::Connection, PairJoinError> connect_responder(const endpoint::NetEndpoint& ep,
                                                                std::string_view subnet,
                                                                std::optional<endpoint::PeerAddr> responder,
                                                                tasks::TaskGroup& probes,
                                                                const JoinClock& clock);

PairJoinError map_ceremony_error(const pairing::CeremonyError& e);

std::string peer_node_id(const quic::Connection& conn);
// The far side's peer address as JSON; nothing when no transport address of it is known.
std::optional<fields::Json> peer_addr_json(const quic::Connection& conn);
// Records the far side's address in peer-addrs.json; a failure is reported on stderr only.
void store_peer_addr(const quic::Connection& conn, std::string_view node_id);
// Gives the responder's member of subnet its current address (adding the member when the roster
// has none); does nothing when the address is unknown. now: Unix seconds, the new member's
// last_seen.
void record_responder(roster::RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                      uint64_t now);
// This machine's member of every held subnet, with its label, machine id and lease epoch.
void record_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                 std::string_view own_node_id, uint64_t now);

}  // namespace zor::pairhost

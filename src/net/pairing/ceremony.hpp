// The joiner's pairing ceremony: over one bidirectional stream of a "zor-core/pair/0" link to a
// responder, prove knowledge of the pairing code for the current 30-second step (SPAKE2 keyed by
// the code, then key confirmation), and receive the subnet's seed, epoch, members and tombstones
// into the caller's in-memory stores. The caller saves the stores; a failed run leaves them as
// they were.
//
// Threads: run_ceremony blocks its caller on the link's stream; the link's owner bounds it (a
// deadline on the link makes a waiting read or write fail, and the run ends with that error). The
// stores are borrowed for the whole run and touched only after the Seed frame has arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/pairing/stream.hpp"
#include "net/pairing/wire.hpp"
#include "platform/ioerror.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"
#include "store/subnet.hpp"

namespace zor::ceremony {

// Both halves of one bidirectional stream; dropping them ends the ceremony's use of the stream.
struct PairStream {
  std::unique_ptr<pairing::SendStream> send;
  std::unique_ptr<pairing::RecvStream> recv;
};

// What the ceremony needs of the link to a responder. The link stays open after a run: it belongs
// to the caller.
class PairLink {
 public:
  virtual ~PairLink() = default;
  // The 32 bytes the transport holds as the far side's peer key.
  virtual identity::KeyBytes remote_key_bytes() const = 0;
  virtual IoResult<PairStream> open_bi() = 0;
};

// The step the Hello names: the window of now, `back` windows earlier, never below 0.
uint64_t ceremony_step(uint64_t now, uint64_t back);

// Busy (reasons 1 and 2, the latter with detail as seconds), StepRejected (3), UnknownSubnet with
// the joiner's own subnet (4), ConfirmFailed (5, 6); any other reason is a protocol error.
pairing::CeremonyError abort_to_error(uint8_t reason, uint64_t detail, std::string_view subnet);

pairing::CeremonyResult<identity::VerifyingKey> remote_peer_key(const PairLink& link);

// Merges the Seed's members and tombstones under subnet, in frame order; what the store keeps of
// an existing member or tombstone is the store's rule.
void apply_seed_rows(roster::RosterStore& roster, std::string_view subnet,
                     std::vector<roster::RosterEntry> rows, const std::vector<roster::Tombstone>& tombstones);

// One whole run as the joiner (SPAKE2 initiator). now: the clock-checked Unix seconds; back: how
// many steps behind the current one the Hello's step lies.
pairing::CeremonyResult<void> run_ceremony(PairLink& link, const identity::VerifyingKey& own_key,
                                           std::string_view subnet, std::string_view code,
                                           subnet::SubnetStore& subnets, roster::RosterStore& roster,
                                           uint64_t now, uint64_t back,
                                           const std::optional<pairing::Intro>& intro);

}  // namespace zor::ceremony

// The seed-proof exchange: on the first stream of a "zor-core/net/0" connection two members prove
// to each other which subnets they share, without sending a seed, and (when the host installed its
// hooks) swap roster rows and tombstones and hand the current seed to a member one rotation
// behind. The result is the set of subnets whose current seed the far side proved, or nothing when
// it proved no subnet at all.
//
// An exchange runs on its caller's thread and keeps nothing after it returns; exchanges with
// different peers may run at once, so the hooks and seed sources handed in must be safe to call
// concurrently. It opens no store: seeds come in as SubnetSeed, roster data goes through the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/peer/opbound.hpp"
#include "net/mesh/seedproof.hpp"
#include "net/pairing/stream.hpp"
#include "net/quic.hpp"
#include "proto/fields.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"

namespace zor::seedproofx {

using Bytes = std::vector<uint8_t>;
using seedproof::MeetRole;

// Bytes of a seed: wiped when they go, so a seed leaves nothing behind in freed memory.
class SecretBytes : public Bytes {
 public:
  SecretBytes() = default;
  SecretBytes(Bytes bytes) : Bytes(std::move(bytes)) {}  // NOLINT: implicit, a seed is made from plain bytes
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes();

 private:
  void wipe();
};

// The most a reader takes for one message body, in bytes.
inline constexpr uint32_t kMaxMsgLen = 65536;

struct SubnetSeed {
  std::string name;
  SecretBytes seed;  // the current seed, any length
  uint64_t epoch = 0;
  std::optional<std::pair<SecretBytes, uint64_t>> previous;  // the seed before the last rotation
};

// The host's verdict on the far side in one subnet, as one byte.
enum class PeerStanding : uint8_t { AcceptPrevious = 0, Refuse = 1, CurrentOnly = 2, NoHooks = 3 };

struct RosterRows {
  std::vector<roster::RosterEntry> rows;
  std::vector<roster::Tombstone> tombstones;
  bool operator==(const RosterRows&) const = default;
};

struct SeedPush {
  std::string name;
  SecretBytes seed;
  uint64_t epoch = 0;
  bool operator==(const SeedPush&) const = default;
};

using SubnetSet = std::set<std::string>;

// The host's side of membership; every member may be called from any thread at any time.
struct SeedProofHooks {
  // What to tell the far side: rows and tombstones for the verified subnets; own_addr is this
  // endpoint's peer address.
  std::function<RosterRows(const SubnetSet& verified, const fields::Json& own_addr)> roster_out;
  // What the far side told, already narrowed to the verified subnets.
  std::function<void(RosterRows)> roster_in;
  std::function<PeerStanding(std::string_view subnet, std::string_view far_node_id)> standing;
  std::function<void(std::string_view subnet, std::span<const uint8_t> seed, uint64_t epoch)> adopt_seed;
};

// Reads the big-endian fields of one follow-up body; a read past the end fails and moves nothing.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> body) : body_(body) {}
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::span<const uint8_t>> field();
  // A field whose bytes are UTF-8.
  std::optional<std::string> text();
  bool at_end() const { return pos_ == body_.size(); }

 private:
  std::optional<std::span<const uint8_t>> take(size_t n);
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

Bytes encode_roster_rows(const RosterRows& rows);
// Nothing when any part of the body is malformed.
std::optional<RosterRows> decode_roster_rows(std::span<const uint8_t> body);
Bytes encode_seed_pushes(const std::vector<SeedPush>& pushes);
std::optional<std::vector<SeedPush>> decode_seed_pushes(std::span<const uint8_t> body);

// The 4-byte length, then the body.
IoResult<void> write_msg(pairing::SendStream& send, std::span<const uint8_t> body);
// Nothing when the stream ends or fails first, or the length is 0 or above limit.
std::optional<Bytes> read_msg(pairing::RecvStream& recv, uint32_t limit);

// Everything one side needs besides its stream halves.
struct Side {
  const std::map<std::string, const SubnetSeed*>& lookup;
  const identity::VerifyingKey& dialer_key;
  const identity::VerifyingKey& acceptor_key;
  const std::string& far_node_id;
  const SeedProofHooks* hooks;  // null: no hooks
  const fields::Json& own_addr;
};

std::optional<SubnetSet> dialer_side(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side,
                                     const std::vector<SubnetSeed>& seeds);
std::optional<SubnetSet> acceptor_side(pairing::SendStream& send, pairing::RecvStream& recv, const Side& side);

// Runs one exchange on conn in the given role: as dialer on a stream it opens, as acceptor on the
// next stream the far side opens. Every wait is under bound; the stream is released on return and
// the connection stays the caller's.
std::optional<SubnetSet> exchange(const quic::Connection& conn, const identity::VerifyingKey& own_key,
                                  MeetRole role, const std::vector<SubnetSeed>& seeds,
                                  const SeedProofHooks* hooks, const fields::Json& own_addr,
                                  opbound::OpBound& bound);

}  // namespace zor::seedproofx

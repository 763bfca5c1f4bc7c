// Proof of subnet membership without sending the seed: a mesh key derived from one seed of one
// subnet (HKDF-SHA-256), and a seed proof, an HMAC under it over the subnet, the seed's epoch, both
// peer keys and both fresh nonces, bound to the proving side's role. SeedProofMsg is the body of
// one message of the seed-proof exchange. Pure functions over plain values; any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/identity.hpp"

namespace zor::seedproof {

inline constexpr size_t kMkLen = 32;
inline constexpr size_t kNonceLen = 32;
inline constexpr size_t kProofLen = 32;
inline constexpr uint32_t kMaxProofPairs = 2;  // per Proofs message, as every reader accepts

using MeshKey = std::array<uint8_t, kMkLen>;
using Nonce = std::array<uint8_t, kNonceLen>;
using Proof = std::array<uint8_t, kProofLen>;

// The side that opened the connection and the stream is the dialer.
enum class MeetRole : uint8_t { Dialer = 0, Acceptor = 1 };

// "dialer" or "acceptor", mixed into the proof without a length.
std::string_view role_name(MeetRole role);

// Keys and nonces in role order, dialer first, whichever side computes.
struct SeedProofInput {
  std::string subnet;
  uint64_t epoch = 0;
  identity::VerifyingKey dialer_key;
  identity::VerifyingKey acceptor_key;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

struct ProofPair {
  uint64_t epoch = 0;
  Proof proof{};
  friend bool operator==(const ProofPair&, const ProofPair&) = default;
};

struct SeedProofMsg {
  struct Reserved0 {
    std::array<uint8_t, 32> value{};
    friend bool operator==(const Reserved0&, const Reserved0&) = default;
  };
  struct Reserved1 {
    std::array<uint8_t, 32> value{};
    friend bool operator==(const Reserved1&, const Reserved1&) = default;
  };
  // A side's nonce and subnet names: the dialer's offer, or the acceptor's common list.
  struct Offer {
    Nonce nonce{};
    std::vector<std::string> names;
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  struct Proofs {
    std::vector<ProofPair> pairs;
    friend bool operator==(const Proofs&, const Proofs&) = default;
  };

  // The variant index is the wire tag.
  std::variant<Reserved0, Reserved1, Offer, Proofs> body;

  // Writes whatever it holds, also more pairs than any reader takes.
  std::vector<uint8_t> encode() const;
  // Nothing when the bytes are not exactly one valid body.
  static std::optional<SeedProofMsg> decode(std::span<const uint8_t> body);

  friend bool operator==(const SeedProofMsg&, const SeedProofMsg&) = default;
};

// Seeds of any length.
MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch);
Proof seed_proof(const SeedProofInput& input, const MeshKey& key, MeetRole role);
// role: the side that made the proof. Constant time in the received bytes; any length but 32 is
// false.
bool verify_seed_proof(const SeedProofInput& input, const MeshKey& key, MeetRole role,
                       std::span<const uint8_t> received);

}  // namespace zor::seedproof

// The joiner's half of the pairing proof: SPAKE2 keyed by the pairing code, with identities that
// bind the subnet, the responder's announce value, the time step and both peer keys, then key
// confirmation by HMAC-SHA-256 tags over the same agreement and both SPAKE2 messages. The
// responder's tag is checked before the joiner's own is made. Plain values owned by one ceremony;
// any thread may call.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "net/pairing/spake2.hpp"
#include "net/pairing/wire.hpp"
#include "proto/identity.hpp"

namespace zor::spake {

enum class CeremonyRole { Initiator, Responder };

// "initiator" or "responder": 9 bytes each.
std::string_view role_name(CeremonyRole role);

struct CeremonyContext {
  std::string subnet;
  uint64_t announce = 0;
  uint64_t step = 0;
  identity::VerifyingKey initiator_key;
  identity::VerifyingKey responder_key;
};

struct SpakeState {
  spake2::State spake;
  CeremonyContext context;
  spake2::Msg own_msg;
};

struct SpakeOutcome {
  spake2::Key shared_key{};
  identity::VerifyingKey responder_key;
  pairing::Tag own_tag{};

  ~SpakeOutcome() { sodium_memzero(shared_key.data(), shared_key.size()); }
};

// Why finishing failed: SPAKE2 refused the responder's message (its text), or no text when the
// responder's tag did not verify.
struct ConfirmFailure {
  std::optional<std::string> text;
};

// The label, then the role name, subnet, announce, step and both keys, each behind its u32 length:
// 135 bytes plus the subnet's.
std::vector<uint8_t> spake_identity(const CeremonyContext& ctx, CeremonyRole role);

pairing::Tag confirm_mac(const CeremonyContext& ctx, std::span<const uint8_t> key, CeremonyRole role,
                         std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b);
// Constant time in the tag's contents.
bool verify_confirm(const CeremonyContext& ctx, std::span<const uint8_t> key, CeremonyRole role,
                    std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b,
                    std::span<const uint8_t> received);

// The code's bytes are the password as they are: no trimming or normalisation.
std::pair<SpakeState, spake2::Msg> spake_start(CeremonyContext ctx, std::string_view code);
tl::expected<SpakeOutcome, ConfirmFailure> spake_finish(SpakeState state,
                                                        std::span<const uint8_t> responder_msg,
                                                        const pairing::Tag& responder_tag);

}  // namespace zor::spake

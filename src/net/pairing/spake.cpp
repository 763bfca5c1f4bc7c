/*
 * Builds the byte strings that tie a SPAKE2 run to one ceremony, and checks and makes the
 * confirmation tags. spake_start derives both identities from the context and returns the first
 * message with the state to keep; spake_finish uses up that state, derives the key, verifies the
 * responder's tag and only then computes the joiner's.
 */
#include "net/pairing/spake.hpp"

#include <sodium.h>

#include "net/bebytes.hpp"

namespace zor::spake {

namespace {

// Domain-separation labels, the same on every member.
constexpr std::string_view kIdentityLabel = "zor-core/pair/identity";
constexpr std::string_view kConfirmLabel = "zor-core/pair/confirm-tag/1";
// The labels are written without a length, so their size is part of the layout both sides must
// build alike; a changed length stops the build.
static_assert(kIdentityLabel.size() == 22 && kConfirmLabel.size() == 27);

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Gives the number a length prefix like the other identity fields, 4 + 8 = 12 bytes; confirm_mac
// writes the same numbers bare.
void put_u64_field(bebytes::Buf& out, uint64_t v) {
  bebytes::Buf num;
  bebytes::put_u64(num, v);
  bebytes::put_field(out, num);
}

}  // namespace

std::string_view role_name(CeremonyRole role) {
  return role == CeremonyRole::Initiator ? "initiator" : "responder";
}

// The field order is fixed, as both sides must produce identical bytes. For the subnet "home" the
// size is 22 + 13 + 8 + 12 + 12 + 36 + 36 = 139 bytes.
std::vector<uint8_t> spake_identity(const CeremonyContext& ctx, CeremonyRole role) {
  bebytes::Buf out;
  bebytes::put_raw(out, kIdentityLabel);
  bebytes::put_field(out, role_name(role));
  bebytes::put_field(out, ctx.subnet);
  put_u64_field(out, ctx.announce);
  put_u64_field(out, ctx.step);
  bebytes::put_field(out, ctx.initiator_key.bytes());
  bebytes::put_field(out, ctx.responder_key.bytes());
  return out;
}

pairing::Tag confirm_mac(const CeremonyContext& ctx, std::span<const uint8_t> key, CeremonyRole role,
                         std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b) {
  bebytes::Buf in;
  bebytes::put_raw(in, kConfirmLabel);
  // Needs no length because both role names have 9 bytes; the fields of variable size below carry
  // one, so their borders cannot shift.
  bebytes::put_raw(in, role_name(role));
  bebytes::put_field(in, msg_a);
  bebytes::put_field(in, msg_b);
  bebytes::put_field(in, ctx.subnet);
  bebytes::put_u64(in, ctx.announce);
  bebytes::put_u64(in, ctx.step);
  bebytes::put_raw(in, ctx.initiator_key.bytes());
  bebytes::put_raw(in, ctx.responder_key.bytes());

  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, in.data(), in.size());
  pairing::Tag tag{};
  crypto_auth_hmacsha256_final(&st, tag.data());
  // The hash state is derived from the key, so it is wiped as well.
  sodium_memzero(&st, sizeof st);
  return tag;
}

bool verify_confirm(const CeremonyContext& ctx, std::span<const uint8_t> key, CeremonyRole role,
                    std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b,
                    std::span<const uint8_t> received) {
  pairing::Tag want = confirm_mac(ctx, key, role, msg_a, msg_b);
  // Has to come before the comparison, which reads 32 bytes from each side whatever the span's
  // length.
  if (received.size() != want.size()) return false;
  return crypto_verify_32(want.data(), received.data()) == 0;
}

std::pair<SpakeState, spake2::Msg> spake_start(CeremonyContext ctx, std::string_view code) {
  auto id_a = spake_identity(ctx, CeremonyRole::Initiator);
  auto id_b = spake_identity(ctx, CeremonyRole::Responder);
  auto [state, msg] = spake2::start_a(as_bytes(code), id_a, id_b);
  // The message is returned for sending and also kept in the state, because both tags cover it
  // later.
  return {SpakeState{std::move(state), std::move(ctx), msg}, msg};
}

tl::expected<SpakeOutcome, ConfirmFailure> spake_finish(SpakeState state,
                                                        std::span<const uint8_t> responder_msg,
                                                        const pairing::Tag& responder_tag) {
  auto key = spake2::finish(std::move(state.spake), responder_msg);
  if (!key) return tl::unexpected(ConfirmFailure{key.error().message()});
  const CeremonyContext& ctx = state.context;
  // The tag is recomputed in the responder's role, so the joiner's own tag sent back would not
  // match.
  if (!verify_confirm(ctx, *key, CeremonyRole::Responder, state.own_msg, responder_msg, responder_tag)) {
    sodium_memzero(key->data(), key->size());
    return tl::unexpected(ConfirmFailure{std::nullopt});
  }
  pairing::Tag own = confirm_mac(ctx, *key, CeremonyRole::Initiator, state.own_msg, responder_msg);
  SpakeOutcome outcome{*key, ctx.responder_key, own};
  // The outcome holds its own copy of the key and wipes it when destroyed; this clears the local
  // one.
  sodium_memzero(key->data(), key->size());
  return outcome;
}

}  // namespace zor::spake

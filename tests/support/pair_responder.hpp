// A seed holder's side of the pairing ceremony for tests: the responder frames (Announce, Spake2,
// Done, Seed) and one scripted run over a stream's two halves, as the joiner expects a responder to
// speak. Header-only; the including test binary links zor_net. One run per thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/bebytes.hpp"
#include "net/pairing/spake.hpp"
#include "net/pairing/stream.hpp"
#include "net/pairing/wire.hpp"
#include "proto/identity.hpp"
#include "store/roster.hpp"

namespace zor::testing {

using pairing::Bytes;
using pairing::PairFrame;

inline Bytes encode_announce(uint64_t value) {
  Bytes out{2};
  bebytes::put_u64(out, value);
  return out;
}

inline Bytes encode_spake2(std::span<const uint8_t> msg, const pairing::Tag& tag) {
  Bytes out{4};
  bebytes::put_field(out, msg);
  bebytes::put_raw(out, tag);
  return out;
}

inline Bytes encode_done(bool ok) {
  return Bytes{6, static_cast<uint8_t>(ok ? 1 : 0)};
}

inline Bytes encode_seed(const std::array<uint8_t, pairing::kTotpSeedLen>& seed, uint64_t epoch,
                         const std::vector<roster::RosterEntry>& rows,
                         const std::vector<roster::Tombstone>& tombstones, bool with_tail) {
  Bytes out{7};
  bebytes::put_raw(out, seed);
  bebytes::put_u64(out, epoch);
  if (!with_tail) return out;
  bebytes::put_u32(out, static_cast<uint32_t>(rows.size()));
  for (const auto& r : rows) {
    bebytes::put_field(out, r.pubkey_hex);
    bebytes::put_field(out, r.label);
    bebytes::put_field(out, r.machine_id);
    bebytes::put_field(out, r.address ? r.address->dump() : std::string());
    bebytes::put_field(out, r.last_seen);
    bebytes::put_u64(out, r.lease_epoch);
  }
  bebytes::put_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    bebytes::put_field(out, t.pubkey_hex);
    bebytes::put_field(out, t.stamp);
  }
  return out;
}

// How the responder behaves. The code it expects may depend on the Hello's step, as a TOTP code
// does.
struct ResponderScript {
  std::function<std::string(uint64_t step)> code = [](uint64_t) { return std::string("123456"); };
  uint64_t announce = 0x0102030405060708;
  std::optional<PairFrame::Abort> abort_hello;  // answers the Hello with this Abort
  std::function<void()> hold;                   // runs after the Spake1 arrived, before the answer goes out
  bool done_ok = true;
  // Sent in place of Done (and the Seed), raw, when set.
  std::optional<Bytes> instead_of_done;
  std::optional<Bytes> instead_of_seed;
  std::array<uint8_t, pairing::kTotpSeedLen> seed{1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                  11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  uint64_t epoch = 3;
  std::vector<roster::RosterEntry> roster;
  std::vector<roster::Tombstone> tombstones;
  bool seed_tail = true;
};

// What the responder saw.
struct ResponderLog {
  std::optional<PairFrame::Hello> hello;
  std::vector<PairFrame> received;  // every frame after Hello
  bool joiner_confirmed = false;    // the joiner's Confirm tag verified
  bool saw_end = false;             // the joiner finished its sending direction after its last frame
  std::string error;                // why the run stopped early, if it did
};

inline bool write_frame(pairing::SendStream& send, const Bytes& body) {
  return pairing::write_pair_frame(send, body).has_value();
}

// One run: Hello, Announce, Spake1, Spake2, Confirm (or the joiner's Abort), Done, Seed.
inline ResponderLog respond(pairing::RecvStream& recv, pairing::SendStream& send,
                            const identity::VerifyingKey& responder_key,
                            const identity::VerifyingKey& joiner_key, const ResponderScript& s) {
  ResponderLog log;
  auto note_end = [&] {
    std::array<uint8_t, 1> b{};
    auto n = recv.read_up_to(b);
    log.saw_end = n && *n == 0;
  };
  auto hello = pairing::read_pair_frame(recv);
  if (!hello || !std::holds_alternative<PairFrame::Hello>(hello->body)) {
    log.error = hello ? "no hello" : hello.error().message();
    return log;
  }
  log.hello = std::get<PairFrame::Hello>(hello->body);
  if (s.abort_hello) {
    (void)pairing::send_abort(send, s.abort_hello->reason, s.abort_hello->detail);
    return log;
  }
  write_frame(send, encode_announce(s.announce));

  auto spake1 = pairing::read_pair_frame(recv);
  if (!spake1 || !std::holds_alternative<PairFrame::Spake1>(spake1->body)) {
    log.error = "no spake1";
    return log;
  }
  log.received.push_back(*spake1);
  const Bytes& msg_a = std::get<PairFrame::Spake1>(spake1->body).msg;
  spake::CeremonyContext ctx{log.hello->subnet, s.announce, log.hello->step, joiner_key, responder_key};
  std::string code = s.code(log.hello->step);
  auto [state, msg_b] = spake2::start_b(std::span(reinterpret_cast<const uint8_t*>(code.data()), code.size()),
                                        spake::spake_identity(ctx, spake::CeremonyRole::Initiator),
                                        spake::spake_identity(ctx, spake::CeremonyRole::Responder));
  auto key = spake2::finish(std::move(state), msg_a);
  if (!key) {
    log.error = key.error().message();
    return log;
  }
  if (s.hold) s.hold();
  auto tag = spake::confirm_mac(ctx, *key, spake::CeremonyRole::Responder, msg_a, msg_b);
  write_frame(send, encode_spake2(msg_b, tag));

  auto reply = pairing::read_pair_frame(recv);
  if (!reply) {
    log.error = reply.error().message();
    return log;
  }
  log.received.push_back(*reply);
  if (auto* c = std::get_if<PairFrame::Confirm>(&reply->body)) {
    log.joiner_confirmed =
        spake::verify_confirm(ctx, *key, spake::CeremonyRole::Initiator, msg_a, msg_b, c->tag);
  }
  note_end();
  if (!std::holds_alternative<PairFrame::Confirm>(reply->body)) return log;

  write_frame(send, s.instead_of_done.value_or(encode_done(s.done_ok && log.joiner_confirmed)));
  if (s.instead_of_done || !(s.done_ok && log.joiner_confirmed)) {
    (void)send.finish();
    return log;
  }
  write_frame(send,
              s.instead_of_seed.value_or(encode_seed(s.seed, s.epoch, s.roster, s.tombstones, s.seed_tail)));
  (void)send.finish();
  return log;
}

}  // namespace zor::testing

/*
 * Runs the joiner's side of pairing as one blocking exchange on a newly opened stream: Hello out,
 * Announce in, Spake1 out, Spake2 in, Confirm out, then Done and Seed in. A failed read or write
 * ends the run with that error, and expect turns an incoming frame into the wanted kind or into an
 * error. The step, the announce value and both peer keys are gathered into one context that the
 * SPAKE2 half works on. The two stores are written only at the end, from the Seed frame: the seed
 * first, then the members and tombstones.
 */
#include "net/pairing/ceremony.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <string>
#include <utility>
#include <variant>

#include "net/pairing/spake.hpp"
#include "net/rendezvous.hpp"

namespace zor::ceremony {

namespace {

using pairing::CeremonyError;
using pairing::CeremonyResult;
using pairing::PairFrame;

// Wraps a bare error so that one return statement fits a CeremonyResult of whatever value type the
// calling function has.
tl::unexpected<CeremonyError> fail(CeremonyError e) {
  return tl::unexpected(std::move(e));
}

// The received frame when it is of kind F; otherwise the run's error: an abort's meaning where the
// protocol lets the responder abort, else "expected {}, got {}".
template <class F>
CeremonyResult<F> expect(CeremonyResult<PairFrame> frame, std::string_view expected, bool abort_allowed,
                         std::string_view subnet) {
  if (!frame) return fail(std::move(frame.error()));
  if (auto* f = std::get_if<F>(&frame->body)) return std::move(*f);
  if (auto* a = std::get_if<PairFrame::Abort>(&frame->body); a && abort_allowed) {
    // The abort carries no subnet name, so the joiner's own is passed on for the unknown-subnet
    // error.
    return fail(abort_to_error(a->reason, a->detail, subnet));
  }
  // An Abort also ends here when abort_allowed is false, and is then reported like any other frame
  // of the wrong kind.
  return fail(pairing::unexpected_frame(expected, *frame));
}

// Runs before the roster is touched, so a seed the store refuses leaves the members and tombstones
// unmerged as well.
CeremonyResult<void> store_seed(const PairFrame::Seed& seed, std::string_view subnet_name,
                                subnet::SubnetStore& subnets) {
  auto created = subnets.create(subnet_name, seed.seed, seed.epoch);
  // A subnet already held keeps its seed and epoch; the members still come in below.
  if (!created && created.error().kind() != subnet::SubnetStoreError::Kind::AlreadyExists) {
    return fail(CeremonyError::protocol(fmt::format("seed store: {}", created.error().message())));
  }
  return {};
}

}  // namespace

uint64_t ceremony_step(uint64_t now, uint64_t back) {
  uint64_t window = rendezvous::time_window(now);
  // Unsigned subtraction would wrap to a huge step, hence the comparison first: window 5 with back
  // 2 gives 3, while back 5 or 7 gives 0.
  return window > back ? window - back : 0;
}

CeremonyError abort_to_error(uint8_t reason, uint64_t detail, std::string_view subnet) {
  switch (reason) {
    case pairing::kAbortBusy:
      // A busy responder names no waiting time, so detail is dropped; the rate-limited case below
      // passes it on.
      return CeremonyError::busy(std::nullopt);
    case pairing::kAbortRateLimited:
      return CeremonyError::busy(detail);
    case pairing::kAbortStepRejected:
      return CeremonyError::step_rejected();
    case pairing::kAbortUnknownSubnet:
      return CeremonyError::unknown_subnet(std::string(subnet));
    case pairing::kAbortResponderConfirmFailed:
    case pairing::kAbortConfirmFailed:
      return CeremonyError::confirm_failed();
    default:
      return CeremonyError::protocol(fmt::format("unknown abort reason {}", reason));
  }
}

// The key comes from the link's transport, not from a frame, so the responder cannot name a
// different one inside the ceremony. Bytes that do not form a valid key are a protocol error.
CeremonyResult<identity::VerifyingKey> remote_peer_key(const PairLink& link) {
  identity::KeyBytes bytes = link.remote_key_bytes();
  auto key = identity::verifying_key_from_bytes(bytes);
  if (!key) return fail(CeremonyError::protocol(fmt::format("invalid remote id: {}", key.error().message())));
  return *key;
}

void apply_seed_rows(roster::RosterStore& roster, std::string_view subnet,
                     std::vector<roster::RosterEntry> rows,
                     const std::vector<roster::Tombstone>& tombstones) {
  for (auto& row : rows) {
    // Overwrites whatever subnet name the frame's row carried, so the rows can land only in the
    // subnet being joined.
    row.subnet = std::string(subnet);
    (void)roster.merge_entry(std::move(row));
  }
  // Tombstones go in after all the entries. The stores' return values are dropped in both loops,
  // so one row that is not taken does not stop the rest.
  for (const auto& t : tombstones) (void)roster.tombstone(subnet, t.pubkey_hex, t.stamp);
}

CeremonyResult<void> run_ceremony(PairLink& link, const identity::VerifyingKey& own_key,
                                  std::string_view subnet, std::string_view code,
                                  subnet::SubnetStore& subnets, roster::RosterStore& roster, uint64_t now,
                                  uint64_t back, const std::optional<pairing::Intro>& intro) {
  auto opened = link.open_bi();
  if (!opened) return fail(CeremonyError::transport(fmt::format("open_bi: {}", opened.error().message())));
  PairStream stream = std::move(*opened);
  // These references point into the halves that stream owns, so stream has to stay in scope until
  // the last frame is read.
  pairing::SendStream& send = *stream.send;
  pairing::RecvStream& recv = *stream.recv;

  auto responder_key = remote_peer_key(link);
  if (!responder_key) return fail(std::move(responder_key.error()));

  // Computed once and used twice, in the Hello and in the SPAKE2 context. Working it out again
  // could give another value, and the two sides would then derive different identities.
  uint64_t step = ceremony_step(now, back);
  if (auto ok = pairing::write_pair_frame(send, pairing::encode_hello(subnet, step, intro)); !ok) return ok;

  auto announce = expect<PairFrame::Announce>(pairing::read_pair_frame(recv), "Announce", true, subnet);
  if (!announce) return fail(std::move(announce.error()));

  // Both sides must fill this context with equal values, the initiator being the joiner. Any
  // difference changes the identities and the tags, and the run fails at confirmation even with
  // the right code.
  spake::CeremonyContext ctx{std::string(subnet), announce->announce, step, own_key, *responder_key};
  auto [state, own_msg] = spake::spake_start(std::move(ctx), code);
  if (auto ok = pairing::write_pair_frame(send, pairing::encode_spake1(own_msg)); !ok) return ok;

  auto answer = expect<PairFrame::Spake2>(pairing::read_pair_frame(recv), "Spake2", true, subnet);
  if (!answer) return fail(std::move(answer.error()));
  // The responder proves the code first: no tag of ours leaves before its tag has verified.
  auto outcome = spake::spake_finish(std::move(state), answer->msg, answer->tag);
  if (!outcome) {
    // Tells the responder before giving up. If the abort itself cannot be sent, the caller gets
    // that send error instead of the confirmation failure.
    if (auto sent = pairing::send_abort(send, pairing::kAbortConfirmFailed, 0); !sent) return sent;
    return fail(CeremonyError::confirm_failed(std::move(outcome.error().text)));
  }
  // This is the last frame the joiner writes; the send half is finished right after it, and only
  // reads follow. A failing finish is ignored, because the Done frame decides the outcome.
  if (auto ok = pairing::write_pair_frame(send, pairing::encode_confirm(outcome->own_tag)); !ok) return ok;
  (void)send.finish();

  auto done = expect<PairFrame::Done>(pairing::read_pair_frame(recv), "Done", true, subnet);
  if (!done) return fail(std::move(done.error()));
  // A Done that is not ok is the responder's verdict on our tag, so it maps to the same error as
  // an abort for a failed confirmation.
  if (!done->ok) return fail(CeremonyError::confirm_failed());

  // No abort is accepted from here on: after a good Done the protocol leaves the responder only
  // the Seed to send.
  auto seed = expect<PairFrame::Seed>(pairing::read_pair_frame(recv), "Seed", false, subnet);
  if (!seed) return fail(std::move(seed.error()));

  auto stored = store_seed(*seed, subnet, subnets);
  // Wiped before the result is checked, so the frame's copy of the seed is cleared whether or not
  // storing it worked.
  sodium_memzero(seed->seed.data(), seed->seed.size());
  if (!stored) return stored;
  apply_seed_rows(roster, subnet, std::move(seed->roster), seed->tombstones);
  return {};
}

}  // namespace zor::ceremony

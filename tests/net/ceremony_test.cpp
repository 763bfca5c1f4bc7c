/*
 * Runs the joiner's side of a pairing ceremony against a scripted responder on a second thread,
 * with two in-memory pipes as the one stream between them. A full run goes Hello, Announce,
 * Spake1, Spake2, Confirm, Done and Seed, after which the joiner fills the subnet and roster
 * stores it was given. The other cases replace one answer, or end the stream early, and check the
 * error and usually that the stores stayed empty. Most cases go through run(); those needing raw
 * frames drive the pipes themselves.
 */
#include "net/pairing/ceremony.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "mempipe.hpp"
#include "support/pair_responder.hpp"

namespace zor::ceremony {
namespace {

using pairing::CeremonyError;
using pairing::PairFrame;
using testing::PipeRecv;
using testing::PipeSend;
using testing::PipeState;
using testing::ResponderLog;
using testing::ResponderScript;
using Kind = CeremonyError::Kind;

// Seeds that differ in one byte give distinct keys that are the same on each run.
identity::SigningKey key_of(uint8_t n) {
  identity::Seed seed{};
  seed[0] = n;
  return identity::signing_key_from_bytes(seed);
}

// A send half that finishes when dropped, as a QUIC stream's does, so neither side waits forever
// on a peer that has gone.
class ClosingSend : public PipeSend {
 public:
  using PipeSend::PipeSend;
  // The result is dropped because a destructor has nobody to report it to.
  ~ClosingSend() override { (void)finish(); }
};

// A link whose one stream is a pair of in-memory pipes; the responder side runs on a thread.
class PipeLink : public PairLink {
 public:
  PipeLink() = default;
  // The reported key is a field of its own, so a case can present an invalid one without touching
  // the responder's real key.
  identity::KeyBytes remote_key_bytes() const override { return remote_bytes; }
  IoResult<PairStream> open_bi() override {
    if (open_error) return io_fail(*open_error);
    ++opened;
    // The joiner writes to to_responder and reads from to_joiner; the responder's side takes the
    // same pipes the other way round.
    return PairStream{std::make_unique<ClosingSend>(to_responder), std::make_unique<PipeRecv>(to_joiner)};
  }

  // Runs the responder on the other ends of the pipes.
  std::future<ResponderLog> serve(ResponderScript script) {
    // launch::async is needed: a deferred task would start only at get(), while run_ceremony would
    // already be waiting for its answers. The task holds this pointer, so the link must outlive
    // the future; declaring the link first ensures that, because the future is destroyed first and
    // waits for its thread.
    return std::async(std::launch::async, [this, script = std::move(script)] {
      PipeRecv recv(to_responder);
      ClosingSend send(to_joiner);
      return testing::respond(recv, send, responder.public_key(), joiner.public_key(), script);
    });
  }

  identity::SigningKey joiner = key_of(1);
  identity::SigningKey responder = key_of(2);
  // Members are initialised in the order of declaration, so this must stay below responder.
  identity::KeyBytes remote_bytes = responder.public_key().bytes();
  std::optional<IoError> open_error;
  int opened = 0;
  std::shared_ptr<PipeState> to_responder = std::make_shared<PipeState>();
  std::shared_ptr<PipeState> to_joiner = std::make_shared<PipeState>();
};

// The stores are kept after a failed run too, so a case can check that an aborted ceremony left
// them alone.
struct Outcome {
  pairing::CeremonyResult<void> result;
  ResponderLog log;
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
};

// The stores are taken by value, so a case can compare its own untouched copy with the result. The
// defaults describe a run that succeeds.
Outcome run(ResponderScript script, std::string_view code = "123456", uint64_t now = 60, uint64_t back = 0,
            subnet::SubnetStore subnets = {}, roster::RosterStore roster = {},
            std::optional<pairing::Intro> intro = pairing::Intro{"desk", "m-1"}) {
  PipeLink link;
  auto served = link.serve(std::move(script));
  Outcome r{{}, {}, std::move(subnets), std::move(roster)};
  r.result =
      run_ceremony(link, link.joiner.public_key(), "home", code, r.subnets, r.roster, now, back, intro);
  // get() waits for the responder thread. By now run_ceremony has returned and its send half has
  // been dropped, so the responder sees the end of the stream and cannot hang here.
  r.log = served.get();
  return r;
}

roster::RosterEntry row(std::string pubkey, uint64_t lease, std::optional<fields::Json> address = {}) {
  // The second field, the subnet, is left empty as sent over the wire; the joiner must fill in the
  // name of the subnet it joined.
  return roster::RosterEntry{std::move(pubkey), "", "lab", "mid", std::move(address), "1700000000", lease};
}

TEST(Ceremony, StepIsTheWindowMinusBackNeverBelowZero) {
  // A window is 30 long: 59 lies in window 1 and 60 in window 2. Subtracting back stops at zero,
  // so 15 with back 1 gives 0 where unsigned arithmetic would wrap round to a huge step.
  struct Case {
    uint64_t now, back, step;
  } cases[] = {{59, 1, 0}, {15, 1, 0}, {60, 0, 2}, {60, 1, 1}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(ceremony_step(c.now, c.back), c.step) << c.now << " back " << c.back;
}

TEST(Ceremony, FullRunStoresSeedMembersAndTombstones) {
  ResponderScript s;
  fields::Json addr = {{"id", std::string(64, 'a')}, {"addrs", fields::Json::array()}};
  // One row has an address and the other has none, so both forms have to survive the transfer.
  s.roster = {row("aa", 4, addr), row("bb", 1)};
  s.tombstones = {{"cc", "", "2026-01-01T00:00:00Z"}};
  // 95 lies in window 3, and going one back gives the step 2 expected in the Hello.
  Outcome r = run(s, "123456", 95, 1);
  ASSERT_TRUE(r.result) << r.result.error().message();

  ASSERT_TRUE(r.log.hello);
  EXPECT_EQ(r.log.hello->subnet, "home");
  EXPECT_EQ(r.log.hello->step, 2u);
  EXPECT_EQ(r.log.hello->intro, (pairing::Intro{"desk", "m-1"}));
  EXPECT_TRUE(r.log.joiner_confirmed);
  EXPECT_TRUE(r.log.saw_end) << "the joiner finishes its direction after Confirm";

  ASSERT_EQ(r.subnets.subnets.size(), 1u);
  EXPECT_EQ(r.subnets.subnets[0].name, "home");
  // This case sets neither seed nor epoch, so both values here come from the script's defaults.
  EXPECT_EQ(r.subnets.subnets[0].seed_hex, "0102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_EQ(r.subnets.subnets[0].epoch, 3u);
  ASSERT_EQ(r.roster.members.size(), 2u);
  EXPECT_EQ(r.roster.members[0].subnet, "home");
  EXPECT_EQ(r.roster.members[0].address, addr);
  EXPECT_EQ(r.roster.members[1].pubkey_hex, "bb");
  EXPECT_FALSE(r.roster.members[1].address);
  ASSERT_EQ(r.roster.tombstones.size(), 1u);
  // The tombstone was sent with an empty subnet too and is stored under the joined one.
  EXPECT_EQ(r.roster.tombstones[0].subnet, "home");
  EXPECT_EQ(r.roster.tombstones[0].stamp, "2026-01-01T00:00:00Z");
}

TEST(Ceremony, HelloWithoutIntro) {
  // An empty script means a responder that plays its part normally, so the missing intro is the
  // one difference from a default run.
  Outcome r = run({}, "123456", 60, 0, {}, {}, std::nullopt);
  ASSERT_TRUE(r.result);
  EXPECT_FALSE(r.log.hello->intro);
}

TEST(Ceremony, KnownSubnetKeepsItsSeedAndTakesTheRows) {
  subnet::SubnetStore subnets;
  std::array<uint8_t, 20> old{};
  // Epoch 9 differs from the epoch 3 that the responder sends by default, so replacing the stored
  // subnet would show in the comparison below.
  ASSERT_TRUE(subnets.create("home", old, 9));
  roster::RosterStore roster;
  roster.members.push_back(roster::RosterEntry{"aa", "home", "old", "old", std::nullopt, "1", 4});
  ResponderScript s;
  // "aa" arrives with the lease it already has, 4, and loses to the stored member. "dd" is unknown
  // here, so it is added even with lease 0.
  s.roster = {row("aa", 4), row("dd", 0)};
  Outcome r = run(s, "123456", 60, 0, subnets, roster);
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.subnets, subnets);
  ASSERT_EQ(r.roster.members.size(), 2u);
  EXPECT_EQ(r.roster.members[0].label, "old") << "an equal lease epoch keeps the stored member";
  EXPECT_EQ(r.roster.members[1].pubkey_hex, "dd");
}

TEST(Ceremony, SeedWithoutTailLeavesTheRosterAlone) {
  ResponderScript s;
  s.roster = {row("aa", 1)};
  // A Seed without its tail still creates the subnet, but the roster row set above does not reach
  // the joiner's store.
  s.seed_tail = false;
  Outcome r = run(s);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.subnets.subnets.size(), 1u);
  EXPECT_TRUE(r.roster.members.empty());
}

TEST(Ceremony, AbortReasonsFromTheResponder) {
  // The detail counts for reason 2 alone, where 30 ends up in the busy error; reason 1 drops the
  // same number. Reasons 5 and 6 give the same error, and the numbers on either side of the known
  // range, 0 and 7, become protocol errors.
  struct Case {
    uint8_t reason;
    uint64_t detail;
    CeremonyError want;
  } cases[] = {
      {1, 30, CeremonyError::busy(std::nullopt)},
      {2, 30, CeremonyError::busy(30)},
      {3, 0, CeremonyError::step_rejected()},
      {4, 0, CeremonyError::unknown_subnet("home")},
      {5, 0, CeremonyError::confirm_failed()},
      {6, 0, CeremonyError::confirm_failed()},
      {0, 0, CeremonyError::protocol("unknown abort reason 0")},
      {7, 0, CeremonyError::protocol("unknown abort reason 7")},
      {255, 1, CeremonyError::protocol("unknown abort reason 255")},
  };
  for (const auto& c : cases) {
    ResponderScript s;
    // The abort answers the Hello, so the run ends before any key exchange.
    s.abort_hello = PairFrame::Abort{c.reason, c.detail};
    Outcome r = run(s);
    ASSERT_FALSE(r.result) << int(c.reason);
    EXPECT_EQ(r.result.error(), c.want) << int(c.reason) << ": " << r.result.error().message();
    EXPECT_TRUE(r.subnets.subnets.empty());
  }
}

TEST(Ceremony, WrongCodeAbortsWithoutSendingConfirm) {
  Outcome r = run({}, "654321");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), CeremonyError::confirm_failed());
  // The Hello is logged apart from this list, which therefore holds the Spake1 and then the abort.
  // With differing codes the joiner rejects the responder's confirmation and sends reason 6 in
  // place of its own Confirm.
  ASSERT_EQ(r.log.received.size(), 2u);
  EXPECT_EQ(r.log.received[1], (PairFrame{PairFrame::Abort{6, 0}}));
  EXPECT_TRUE(r.log.saw_end);
  EXPECT_TRUE(r.subnets.subnets.empty());
  EXPECT_TRUE(r.roster.members.empty());
}

TEST(Ceremony, DoneNotOkIsAConfirmationFailure) {
  ResponderScript s;
  // The joiner has confirmed by the time this Done arrives, so the refusal is the responder's.
  // Nothing may be stored before a Done that is ok.
  s.done_ok = false;
  Outcome r = run(s);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), CeremonyError::confirm_failed());
  EXPECT_TRUE(r.log.joiner_confirmed);
  EXPECT_EQ(r.log.received.size(), 2u) << "nothing is sent after Confirm";
  EXPECT_TRUE(r.subnets.subnets.empty());
}

TEST(Ceremony, FramesOfTheWrongKind) {
  // An Abort in the place of Seed is reported as a frame of the wrong kind. In the place of
  // Announce or Spake2 it is instead turned into the error for its reason.
  struct Case {
    std::optional<pairing::Bytes> instead_of_done, instead_of_seed;
    std::string want;
  } cases[] = {
      {testing::encode_announce(1), std::nullopt, "expected Done, got Announce"},
      {std::nullopt, pairing::encode_abort(2, 5), "expected Seed, got Abort"},
      {std::nullopt, testing::encode_done(true), "expected Seed, got Done"},
  };
  for (const auto& c : cases) {
    ResponderScript s;
    s.instead_of_done = c.instead_of_done;
    s.instead_of_seed = c.instead_of_seed;
    Outcome r = run(s);
    ASSERT_FALSE(r.result) << c.want;
    EXPECT_EQ(r.result.error(), CeremonyError::protocol(c.want));
    EXPECT_TRUE(r.subnets.subnets.empty());
  }
}

// A responder that answers the Hello with something else than Announce, or the Spake1 with a
// message of the wrong side.
TEST(Ceremony, RawResponderAnswers) {
  // The responder gives one answer for each frame it reads: the first replaces Announce, the
  // second replaces Spake2. The last case shows that an Abort is still understood after the
  // Announce, and such an error has an empty text.
  struct Case {
    std::vector<pairing::Bytes> answers;
    Kind kind;
    std::string text;
  } cases[] = {
      {{testing::encode_spake2(pairing::Bytes(33, 0x42), {})},
       Kind::Protocol,
       "expected Announce, got Spake2"},
      {{testing::encode_announce(1), testing::encode_done(true)},
       Kind::Protocol,
       "expected Spake2, got Done"},
      {{testing::encode_announce(1), pairing::encode_abort(3, 0)}, Kind::StepRejected, ""},
  };
  for (const auto& c : cases) {
    PipeLink link;
    auto served = std::async(std::launch::async, [&] {
      PipeRecv recv(link.to_responder);
      ClosingSend send(link.to_joiner);
      // Reading a frame before each answer keeps the two sides in turn. When the answers run out,
      // the send half is dropped and the joiner finds the stream ended.
      for (const auto& a : c.answers) {
        (void)pairing::read_pair_frame(recv);
        testing::write_frame(send, a);
      }
    });
    subnet::SubnetStore subnets;
    roster::RosterStore roster;
    auto got =
        run_ceremony(link, link.joiner.public_key(), "home", "1", subnets, roster, 60, 0, std::nullopt);
    served.get();
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().text(), c.text);
  }
}

TEST(Ceremony, SideAMessageSentBackFailsWithTheSpakeText) {
  PipeLink link;
  auto served = std::async(std::launch::async, [&] {
    PipeRecv recv(link.to_responder);
    ClosingSend send(link.to_joiner);
    (void)pairing::read_pair_frame(recv);
    testing::write_frame(send, testing::encode_announce(1));
    auto spake1 = pairing::read_pair_frame(recv);
    // The joiner gets its own SPAKE2 message back. It is a side A message where one from side B is
    // due, so the exchange fails before any confirmation is compared.
    testing::write_frame(send, testing::encode_spake2(std::get<PairFrame::Spake1>(spake1->body).msg, {}));
    // One more read picks up the joiner's last frame, which has to be an abort and not a Confirm.
    return pairing::read_pair_frame(recv);
  });
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  auto got = run_ceremony(link, link.joiner.public_key(), "home", "1", subnets, roster, 60, 0, std::nullopt);
  auto last = served.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::ConfirmFailed);
  EXPECT_TRUE(got.error().confirm_text()) << "SPAKE2's own refusal carries its text";
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (PairFrame{PairFrame::Abort{6, 0}}));
}

TEST(Ceremony, InvalidRemoteKeyFailsBeforeAnyFrame) {
  PipeLink link;
  link.remote_bytes.fill(0);
  link.remote_bytes[0] = 1;  // the identity point: small order, refused
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  auto got = run_ceremony(link, link.joiner.public_key(), "home", "1", subnets, roster, 60, 0, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Protocol);
  EXPECT_TRUE(got.error().text().starts_with("invalid remote id: ")) << got.error().text();
  // No responder is started, because the key is checked before the first write; the pipe to the
  // responder must be empty.
  EXPECT_TRUE(PipeRecv(link.to_responder).rest().empty());
}

TEST(Ceremony, StreamThatCannotBeOpened) {
  PipeLink link;
  // The error is returned by open_bi itself, so no responder is needed, and its text gets the name
  // of the failed step in front.
  link.open_error = IoError(IoKind::ConnectionReset, "connection lost");
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  auto got = run_ceremony(link, link.joiner.public_key(), "home", "1", subnets, roster, 60, 0, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CeremonyError::transport("open_bi: connection lost"));
}

TEST(Ceremony, ResponderThatHangsUpMidRun) {
  PipeLink link;
  auto served = std::async(std::launch::async, [&] {
    PipeRecv recv(link.to_responder);
    // Once the Hello has been read the task returns, and this send half finishes as it is dropped.
    // The joiner is then waiting for the length of the Announce and finds the end of the stream.
    ClosingSend send(link.to_joiner);
    (void)pairing::read_pair_frame(recv);
  });
  subnet::SubnetStore subnets;
  roster::RosterStore roster;
  auto got = run_ceremony(link, link.joiner.public_key(), "home", "1", subnets, roster, 60, 0, std::nullopt);
  served.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::Transport);
  EXPECT_TRUE(got.error().text().starts_with("read len: ")) << got.error().text();
}

}  // namespace
}  // namespace zor::ceremony

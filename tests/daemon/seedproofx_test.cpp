#include "daemon/peer/seedproofx.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "net/bebytes.hpp"
#include "net/mempipe.hpp"

namespace zor::seedproofx {
namespace {

using seedproof::SeedProofMsg;
using testing::Pipe;

identity::VerifyingKey key_of(uint8_t n) {
  identity::Seed seed{};
  seed[0] = n;
  return identity::signing_key_from_bytes(seed).public_key();
}

const identity::VerifyingKey kDialerKey = key_of(1);
const identity::VerifyingKey kAcceptorKey = key_of(2);

Bytes seed_bytes(uint8_t v) {
  return Bytes(32, v);
}

SubnetSeed seed(std::string name, uint8_t v, uint64_t epoch,
                std::optional<std::pair<Bytes, uint64_t>> previous = std::nullopt) {
  return {std::move(name), seed_bytes(v), epoch, std::move(previous)};
}

roster::RosterEntry row(std::string pubkey, std::string subnet, std::optional<fields::Json> address = std::nullopt) {
  return {std::move(pubkey), std::move(subnet), "label", "mid", std::move(address), "1700000000", 3};
}

// Hooks that answer from a script and record every call.
struct Recorder {
  PeerStanding standing = PeerStanding::AcceptPrevious;
  RosterRows out;
  std::mutex mu;
  std::vector<RosterRows> received;
  std::vector<SeedPush> adopted;
  std::vector<SubnetSet> asked_for;
  std::vector<std::string> standing_asked;

  SeedProofHooks hooks() {
    SeedProofHooks h;
    h.roster_out = [this](const SubnetSet& verified, const fields::Json&) {
      std::lock_guard lk(mu);
      asked_for.push_back(verified);
      return out;
    };
    h.roster_in = [this](RosterRows rows) {
      std::lock_guard lk(mu);
      received.push_back(std::move(rows));
    };
    h.standing = [this](std::string_view subnet, std::string_view far) {
      std::lock_guard lk(mu);
      standing_asked.push_back(std::string(subnet) + "@" + std::string(far.substr(0, 4)));
      return standing;
    };
    h.adopt_seed = [this](std::string_view subnet, std::span<const uint8_t> s, uint64_t epoch) {
      std::lock_guard lk(mu);
      adopted.push_back({std::string(subnet), Bytes(s.begin(), s.end()), epoch});
    };
    return h;
  }
};

// One side's inputs; a side runs on its own thread over its own ends of two pipes.
struct SideSpec {
  std::vector<SubnetSeed> seeds;
  Recorder* hooks = nullptr;
};

struct Outcomes {
  std::optional<SubnetSet> dialer, acceptor;
  bool dialer_finished = false, acceptor_finished = false;
};

const fields::Json kOwnAddr = fields::Json{{"id", "self"}, {"addrs", fields::Json::array()}};

std::optional<SubnetSet> run_side(MeetRole role, pairing::SendStream& send, pairing::RecvStream& recv,
                                  SideSpec& spec) {
  std::map<std::string, const SubnetSeed*> lookup;
  for (const auto& s : spec.seeds) lookup.emplace(s.name, &s);
  const auto& far_key = role == MeetRole::Dialer ? kAcceptorKey : kDialerKey;
  std::string far = identity::node_id_hex(far_key);
  std::optional<SeedProofHooks> hooks;
  if (spec.hooks) hooks = spec.hooks->hooks();
  Side side{lookup, kDialerKey, kAcceptorKey, far, hooks ? &*hooks : nullptr, kOwnAddr};
  return role == MeetRole::Dialer ? dialer_side(send, recv, side, spec.seeds) : acceptor_side(send, recv, side);
}

Outcomes run_pair(SideSpec dialer, SideSpec acceptor) {
  Pipe up, down;  // up: dialer to acceptor
  Outcomes o;
  auto acc = std::async(std::launch::async, [&] { return run_side(MeetRole::Acceptor, down.send, up.recv, acceptor); });
  o.dialer = run_side(MeetRole::Dialer, up.send, down.recv, dialer);
  o.acceptor = acc.get();
  o.dialer_finished = up.send.finished();
  o.acceptor_finished = down.send.finished();
  return o;
}

TEST(SeedProofExchange, SameEpochVerifiesBothWaysAndSwapsOnlyVerifiedRows) {
  Recorder d, a;
  d.out.rows = {row("d1", "home"), row("d2", "elsewhere")};
  d.out.tombstones = {{"dx", "home", "s1"}, {"dy", "elsewhere", "s2"}};
  a.out.rows = {row("a1", "home", fields::Json{{"id", "a1"}, {"addrs", fields::Json::array()}})};
  auto prev = std::make_pair(seed_bytes(9), uint64_t{3});
  Outcomes o = run_pair({{seed("home", 7, 4, prev), seed("office", 8, 1)}, &d}, {{seed("home", 7, 4, prev)}, &a});

  ASSERT_TRUE(o.dialer && o.acceptor);
  EXPECT_EQ(*o.dialer, SubnetSet{"home"});
  EXPECT_EQ(*o.acceptor, SubnetSet{"home"});
  EXPECT_TRUE(o.dialer_finished && o.acceptor_finished);

  // The acceptor got the dialer's rows of "home" only; the dialer got the acceptor's row intact.
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_EQ(a.received[0].rows, std::vector{row("d1", "home")});
  EXPECT_EQ(a.received[0].tombstones, (std::vector<roster::Tombstone>{{"dx", "home", "s1"}}));
  ASSERT_EQ(d.received.size(), 1u);
  EXPECT_EQ(d.received[0], a.out);
  EXPECT_EQ(d.asked_for, std::vector<SubnetSet>{{"home"}});
  EXPECT_TRUE(d.adopted.empty() && a.adopted.empty());
  // Standing is asked once per common subnet, about the far side's node id.
  EXPECT_EQ(d.standing_asked, std::vector<std::string>{"home@" + identity::node_id_hex(kAcceptorKey).substr(0, 4)});
}

TEST(SeedProofExchange, CommonListIsSortedWithoutRepeats) {
  Outcomes o = run_pair({{seed("b", 1, 1), seed("a", 2, 1), seed("b", 1, 1), seed("c", 3, 1)}},
                        {{seed("a", 2, 1), seed("b", 1, 1)}});
  ASSERT_TRUE(o.dialer && o.acceptor);
  EXPECT_EQ(*o.dialer, (SubnetSet{"a", "b"}));
  EXPECT_EQ(*o.acceptor, (SubnetSet{"a", "b"}));
}

TEST(SeedProofExchange, NothingInCommonEndsBothSidesFinishedWithoutResult) {
  Outcomes o = run_pair({{}}, {{seed("home", 1, 1)}});
  EXPECT_FALSE(o.dialer);
  EXPECT_FALSE(o.acceptor);
  EXPECT_TRUE(o.dialer_finished && o.acceptor_finished);
}

TEST(SeedProofExchange, MemberOneRotationBehindIsKeptAndGivenTheCurrentSeed) {
  Recorder behind, ahead;
  // "ahead" rotated from seed 5 (epoch 2) to seed 6 (epoch 3); "behind" still holds 5 as current.
  SideSpec dialer{{seed("home", 5, 2)}, &behind};
  SideSpec acceptor{{seed("home", 6, 3, std::make_pair(seed_bytes(5), uint64_t{2}))}, &ahead};
  Outcomes o = run_pair(dialer, acceptor);

  ASSERT_TRUE(o.dialer && o.acceptor);
  EXPECT_EQ(*o.dialer, SubnetSet{"home"});  // the acceptor proved the seed the dialer holds as current
  EXPECT_TRUE(o.acceptor->empty());         // only the previous seed proved: present, but no membership
  EXPECT_EQ(behind.adopted, (std::vector<SeedPush>{{"home", seed_bytes(6), 3}}));
  EXPECT_TRUE(ahead.adopted.empty());
  // The ahead side's roster step ran for an empty set; whatever it gave covered no subnet of the other.
  ASSERT_EQ(ahead.received.size(), 1u);
  EXPECT_EQ(ahead.asked_for, std::vector<SubnetSet>{{}});
}

TEST(SeedProofExchange, StandingDecidesWhatAProofEarns) {
  struct Case {
    PeerStanding standing;
    bool far_behind;  // the far side proves only the previous seed
    bool present;
    SubnetSet verified;
  };
  const Case cases[] = {
      {PeerStanding::AcceptPrevious, false, true, {"home"}},
      {PeerStanding::CurrentOnly, false, true, {"home"}},
      {PeerStanding::Refuse, false, false, {}},
      {PeerStanding::AcceptPrevious, true, true, {}},
      {PeerStanding::CurrentOnly, true, false, {}},
      {PeerStanding::Refuse, true, false, {}},
  };
  for (const auto& c : cases) {
    Recorder judge;
    judge.standing = c.standing;
    SideSpec far{{c.far_behind ? seed("home", 5, 2) : seed("home", 6, 3)}};
    SideSpec near{{seed("home", 6, 3, std::make_pair(seed_bytes(5), uint64_t{2}))}, &judge};
    Outcomes o = run_pair(far, near);
    EXPECT_EQ(o.acceptor.has_value(), c.present) << int(c.standing) << " behind=" << c.far_behind;
    if (o.acceptor) {
      EXPECT_EQ(*o.acceptor, c.verified) << int(c.standing);
    }
  }
}

TEST(SeedProofExchange, OneSideWithoutHooksLeavesTheFollowUpsQuiet) {
  Recorder d;
  d.out.rows = {row("d1", "home")};
  Outcomes o = run_pair({{seed("home", 1, 1)}, &d}, {{seed("home", 1, 1)}});
  ASSERT_TRUE(o.dialer && o.acceptor);
  EXPECT_EQ(*o.dialer, SubnetSet{"home"});
  EXPECT_TRUE(d.received.empty());
  EXPECT_TRUE(o.dialer_finished && o.acceptor_finished);
}

// A far side played by the test: what it writes is scripted, what it reads is kept.
class Script {
 public:
  Script() = default;
  void write(const Bytes& body) { ASSERT_TRUE(write_msg(to_side.send, body)); }
  void write(const SeedProofMsg& m) { write(m.encode()); }
  std::optional<Bytes> read() { return read_msg(from_side.recv, 1 << 20); }
  Pipe to_side, from_side;
};

std::optional<SubnetSet> dialer_against(Script& far, SideSpec spec, std::function<void(Script&)> play) {
  std::thread t([&] { play(far); });
  auto r = run_side(MeetRole::Dialer, far.from_side.send, far.to_side.recv, spec);
  (void)far.from_side.send.finish();  // not what these tests check
  t.join();
  return r;
}

std::optional<SubnetSet> acceptor_against(Script& far, SideSpec spec, std::function<void(Script&)> play) {
  std::thread t([&] { play(far); });
  auto r = run_side(MeetRole::Acceptor, far.from_side.send, far.to_side.recv, spec);
  (void)far.from_side.send.finish();  // not what these tests check
  t.join();
  return r;
}

SeedProofMsg offer(std::vector<std::string> names) {
  return SeedProofMsg{SeedProofMsg::Offer{{}, std::move(names)}};
}

TEST(SeedProofExchange, DialerRefusesACommonListItNeverOffered) {
  Script far;
  bool finished = false;
  auto r = dialer_against(far, {{seed("home", 1, 1)}}, [&](Script& s) {
    s.read();
    s.write(offer({"home", "stranger"}));
    finished = !s.read();  // nothing follows: the dialer finished its half
    (void)s.to_side.send.finish();  // not what these tests check
  });
  EXPECT_FALSE(r);
  EXPECT_TRUE(finished);
}

TEST(SeedProofExchange, UnexpectedMessagesEndWithoutResult) {
  SeedProofMsg::Proofs three;
  three.pairs.resize(3);
  const SeedProofMsg reserved{SeedProofMsg::Reserved0{}};
  const SeedProofMsg reserved1{SeedProofMsg::Reserved1{}};
  const SeedProofMsg proofs{SeedProofMsg::Proofs{{{1, {}}}}};
  // In place of the acceptor's offer.
  for (const SeedProofMsg& m : {reserved, reserved1, proofs}) {
    Script far;
    auto r = dialer_against(far, {{seed("home", 1, 1)}}, [&](Script& s) {
      s.read();
      s.write(m);
      (void)s.to_side.send.finish();  // not what these tests check
    });
    EXPECT_FALSE(r) << m.body.index();
  }
  // In place of the dialer's offer, and of its proofs (three pairs do not decode).
  for (const SeedProofMsg& m : {reserved, proofs}) {
    Script far;
    auto r = acceptor_against(far, {{seed("home", 1, 1)}}, [&](Script& s) {
      s.write(m);
      (void)s.to_side.send.finish();  // not what these tests check
    });
    EXPECT_FALSE(r) << m.body.index();
  }
  Script far;
  auto r = acceptor_against(far, {{seed("home", 1, 1)}}, [&](Script& s) {
    s.write(offer({"home"}));
    s.read();
    s.write(SeedProofMsg{three});
    (void)s.to_side.send.finish();  // not what these tests check
  });
  EXPECT_FALSE(r);
  // A length of 0, or one past the limit, is a failed read.
  for (uint32_t len : {0u, kMaxMsgLen + 1}) {
    Script f;
    auto rr = acceptor_against(f, {{seed("home", 1, 1)}}, [&](Script& s) {
      bebytes::Buf head;
      bebytes::put_u32(head, len);
      ASSERT_TRUE(s.to_side.send.write_all(head));
      (void)s.to_side.send.finish();  // not what these tests check
    });
    EXPECT_FALSE(rr) << len;
  }
}

TEST(SeedProofExchange, AProofUnderAnotherEpochIsIgnored) {
  // The far dialer proves the acceptor's seed correctly, but labels the pair with an epoch the
  // acceptor holds no record of.
  Script far;
  auto r = acceptor_against(far, {{seed("home", 1, 4)}}, [&](Script& s) {
    seedproof::Nonce dn{};
    dn.fill(7);
    s.write(SeedProofMsg{SeedProofMsg::Offer{dn, {"home"}}});
    auto answer = SeedProofMsg::decode(*s.read());
    auto an = std::get<SeedProofMsg::Offer>(answer->body).nonce;
    seedproof::SeedProofInput in{"home", 4, kDialerKey, kAcceptorKey, dn, an};
    auto proof = seedproof::seed_proof(in, seedproof::mesh_key(seed_bytes(1), "home", 4), MeetRole::Dialer);
    s.write(SeedProofMsg{SeedProofMsg::Proofs{{{5, proof}}}});
    s.read();
    (void)s.to_side.send.finish();  // not what these tests check
  });
  EXPECT_FALSE(r);
}

TEST(SeedProofExchange, HooksWithNothingToSaySendEmptyBodies) {
  Recorder quiet;
  Script far;
  std::vector<Bytes> after_proofs;
  auto r = dialer_against(far, {{seed("home", 1, 1)}, &quiet}, [&](Script& s) {
    // Play a real acceptor's first half by hand is needless: reuse the acceptor body on the far pipes,
    // then read what the dialer wrote after it, which the acceptor body (without hooks) left unread.
    SideSpec acc{{seed("home", 1, 1)}};
    run_side(MeetRole::Acceptor, s.to_side.send, s.from_side.recv, acc);
    while (auto m = s.read()) after_proofs.push_back(*m);
  });
  ASSERT_TRUE(r);
  ASSERT_EQ(after_proofs.size(), 2u);
  EXPECT_EQ(after_proofs[0], Bytes(8, 0));  // RosterRows: two zero counts
  EXPECT_EQ(after_proofs[1], Bytes(4, 0));  // SeedPushes: one zero count
}

TEST(SeedProofExchange, OversizedRosterBodyIsRefusedAndTheSeedStepStillRuns) {
  Recorder behind, ahead;
  // The ahead side sends more rows than a reader takes in one body.
  for (int i = 0; i < 800; ++i) ahead.out.rows.push_back(row(std::string(64, 'a'), "home"));
  ASSERT_GT(encode_roster_rows(ahead.out).size(), kMaxMsgLen);
  Outcomes o = run_pair({{seed("home", 5, 2)}, &behind},
                        {{seed("home", 6, 3, std::make_pair(seed_bytes(5), uint64_t{2}))}, &ahead});
  ASSERT_TRUE(o.dialer && o.acceptor);
  EXPECT_TRUE(behind.received.empty());
  EXPECT_EQ(behind.adopted, (std::vector<SeedPush>{{"home", seed_bytes(6), 3}}));
}

TEST(SeedProofBodies, RoundTripAndRejectEveryMalformedBody) {
  RosterRows rows;
  rows.rows = {row("p1", "home", fields::Json{{"id", "x"}, {"addrs", {1, 2}}}), row("p2", "home")};
  rows.tombstones = {{"p3", "home", "st"}};
  Bytes good = encode_roster_rows(rows);
  EXPECT_EQ(decode_roster_rows(good), rows);

  auto with_address = [](std::string_view addr) {
    Bytes b;
    bebytes::put_u32(b, 1);
    for (std::string_view t : {"p", "home", "l", "m"}) bebytes::put_field(b, t);
    bebytes::put_field(b, addr);
    bebytes::put_field(b, std::string_view("ls"));
    bebytes::put_u64(b, 1);
    bebytes::put_u32(b, 0);
    return b;
  };
  auto empty_addr = decode_roster_rows(with_address(""));
  ASSERT_TRUE(empty_addr);
  EXPECT_FALSE(empty_addr->rows[0].address);
  auto spaced = decode_roster_rows(with_address(" {\"id\":1}  \n"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->rows[0].address, (fields::Json{{"id", 1}}));
  // An address nests as deep as any record may, and no deeper.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(decode_roster_rows(with_address(nested(fields::kMaxDepth))));
  EXPECT_FALSE(decode_roster_rows(with_address(nested(fields::kMaxDepth + 1))));
  EXPECT_FALSE(decode_roster_rows(with_address(nested(32000))));

  Bytes extra = good;
  extra.push_back(0);
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes bad_utf8 = with_address("");
  bad_utf8[4 + 4] = 0xff;  // first byte of the pubkey text
  for (const Bytes& bad : {extra, truncated, bad_utf8, with_address("not json"), with_address("{} {}"),
                           with_address("{\"a\":"), Bytes{0, 0, 0}}) {
    EXPECT_FALSE(decode_roster_rows(bad)) << bad.size();
  }
  // A count promising far more rows than there are is just a truncated body.
  Bytes huge_count{0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decode_roster_rows(huge_count));

  std::vector<SeedPush> pushes{{"home", seed_bytes(3), 9}, {"x", {}, 0}};
  Bytes p = encode_seed_pushes(pushes);
  EXPECT_EQ(decode_seed_pushes(p), pushes);
  Bytes p_extra = p;
  p_extra.push_back(1);
  EXPECT_FALSE(decode_seed_pushes(p_extra));
  EXPECT_FALSE(decode_seed_pushes(Bytes(p.begin(), p.end() - 1)));
  EXPECT_EQ(decode_seed_pushes(Bytes(4, 0)), std::vector<SeedPush>{});
}

TEST(SeedProofBodies, ReceivedPushesOutsideTheVerifiedSetAreNotAdopted) {
  Recorder hooks;
  Script far;
  // A far acceptor that proves "home" with the current seed and then pushes seeds for "home" and
  // for a subnet it never proved.
  auto r = dialer_against(far, {{seed("home", 1, 1)}, &hooks}, [&](Script& s) {
    auto o = SeedProofMsg::decode(*s.read());
    auto dn = std::get<SeedProofMsg::Offer>(o->body).nonce;
    seedproof::Nonce an{};
    an.fill(3);
    s.write(SeedProofMsg{SeedProofMsg::Offer{an, {"home"}}});
    s.read();  // the dialer's proofs
    seedproof::SeedProofInput in{"home", 1, kDialerKey, kAcceptorKey, dn, an};
    auto proof = seedproof::seed_proof(in, seedproof::mesh_key(seed_bytes(1), "home", 1), MeetRole::Acceptor);
    s.write(SeedProofMsg{SeedProofMsg::Proofs{{{1, proof}}}});
    s.read();  // roster rows
    s.write(encode_roster_rows({}));
    s.read();  // seed pushes
    s.write(encode_seed_pushes({{"stranger", seed_bytes(8), 2}, {"home", seed_bytes(9), 2}}));
    (void)s.to_side.send.finish();  // not what these tests check
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(hooks.adopted, (std::vector<SeedPush>{{"home", seed_bytes(9), 2}}));
}

}  // namespace
}  // namespace zor::seedproofx

/*
 * Pins the bytes of mesh keys, seed proofs and their wire messages, and checks what verification
 * and decoding refuse. A seed, subnet name and epoch give a key, and that key proves a
 * SeedProofInput for one role. The tests prove one baseline input, then verify it with one thing
 * altered at a time.
 */
#include "net/mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "net/bebytes.hpp"

namespace zor::seedproof {
namespace {

using Buf = std::vector<uint8_t>;

// The same n gives the same key on each run, which the fixed hex answers need.
identity::VerifyingKey key_of(uint8_t n) {
  identity::Seed seed{};
  seed[0] = n;
  return identity::signing_key_from_bytes(seed).public_key();
}

// Returns a fresh baseline each time, so one case's change cannot reach the next. The two keys and
// the two nonces differ, or swapping them would change nothing.
SeedProofInput input() {
  SeedProofInput in{"home", 4, key_of(1), key_of(2), {}, {}};
  in.dialer_nonce.fill(0x11);
  in.acceptor_nonce.fill(0x22);
  return in;
}

const Buf kSeed(20, 0x5a);

// Known answers, computed once and checked against an independent HKDF and HMAC over the same
// layout: every member of a subnet derives these bytes, so a change to a label or to what
// the key or the proof covers shows here before members stop recognising each other.
TEST(MeshKey, KnownAnswers) {
  MeshKey key = mesh_key(kSeed, "home", 4);
  EXPECT_EQ(identity::hex_encode(key), "7098115b192ecbb1e318b6839597b47abeb20225777aba319f39aaebbb4a3b95");
  EXPECT_EQ(identity::hex_encode(seed_proof(input(), key, MeetRole::Dialer)),
            "e861325ef28b26057bc2237a731525952036bf01a7736607702a56aa281a9b82");
  EXPECT_EQ(identity::hex_encode(seed_proof(input(), key, MeetRole::Acceptor)),
            "050fd5e3b419e89434a85d24aaf187ccd942622265012149f66cc3d32f737594");
}

TEST(MeshKey, DependsOnSeedSubnetAndEpoch) {
  // A set drops duplicates, so size 7 means no two of these inputs share a key, seeds of 0 and
  // 1000 bytes included.
  std::set<MeshKey> keys = {
      mesh_key(kSeed, "home", 4),
      mesh_key(kSeed, "home", 5),
      mesh_key(kSeed, "office", 4),
      mesh_key(Buf(20, 0x5b), "home", 4),
      mesh_key({}, "home", 4),
      mesh_key(Buf(1000, 1), "home", 4),
      // The name's length is part of the input: "ho" + epoch bytes cannot pose as another name.
      mesh_key(kSeed, "", 4),
  };
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_EQ(mesh_key(kSeed, "home", 4), mesh_key(kSeed, "home", 4));
}

TEST(SeedProof, VerifiesForItsRoleAndInputOnly) {
  MeshKey mk = mesh_key(kSeed, "home", 4);
  SeedProofInput in = input();
  Proof dialer = seed_proof(in, mk, MeetRole::Dialer);
  Proof acceptor = seed_proof(in, mk, MeetRole::Acceptor);
  EXPECT_TRUE(verify_seed_proof(in, mk, MeetRole::Dialer, dialer));
  EXPECT_TRUE(verify_seed_proof(in, mk, MeetRole::Acceptor, acceptor));
  EXPECT_FALSE(verify_seed_proof(in, mk, MeetRole::Acceptor, dialer));
  EXPECT_FALSE(verify_seed_proof(in, mk, MeetRole::Dialer, acceptor));

  // Its first 32 bytes are the right proof, so only a length check refuses it. last_off differs in
  // one bit of the final byte, which a comparison that stops early would miss.
  Buf longer(dialer.begin(), dialer.end());
  longer.push_back(0);
  Buf last_off(dialer.begin(), dialer.end());
  last_off[31] ^= 0x80;
  for (const Buf& bad : {Buf(dialer.begin(), dialer.end() - 1), longer, last_off, Buf{}}) {
    EXPECT_FALSE(verify_seed_proof(in, mk, MeetRole::Dialer, bad)) << bad.size() << " bytes";
  }
  EXPECT_FALSE(verify_seed_proof(in, mesh_key(kSeed, "home", 5), MeetRole::Dialer, dialer));

  // The key stays the one for epoch 4, so raising the epoch to 5 must fail through the proof's own
  // input.
  std::vector<std::pair<std::string, std::function<void(SeedProofInput&)>>> changes = {
      {"subnet", [](SeedProofInput& i) { i.subnet = "Home"; }},
      {"epoch", [](SeedProofInput& i) { i.epoch += 1; }},
      {"dialer key", [](SeedProofInput& i) { i.dialer_key = key_of(3); }},
      {"acceptor key", [](SeedProofInput& i) { i.acceptor_key = key_of(3); }},
      {"keys swapped", [](SeedProofInput& i) { std::swap(i.dialer_key, i.acceptor_key); }},
      {"dialer nonce", [](SeedProofInput& i) { i.dialer_nonce[31] ^= 1; }},
      {"acceptor nonce", [](SeedProofInput& i) { i.acceptor_nonce[0] ^= 1; }},
      {"nonces swapped", [](SeedProofInput& i) { std::swap(i.dialer_nonce, i.acceptor_nonce); }},
  };
  for (auto& [what, change] : changes) {
    SeedProofInput other = input();
    change(other);
    EXPECT_FALSE(verify_seed_proof(other, mk, MeetRole::Dialer, dialer)) << what;
  }
}

Buf u32(uint32_t v) {
  Buf b;
  bebytes::put_u32(b, v);
  return b;
}

Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SeedProofMsg, EncodesEachVariantAndReadsItBack) {
  Nonce nonce{};
  nonce[0] = 9;
  Proof proof{};
  proof[31] = 3;
  std::array<uint8_t, 32> v{};
  v[1] = 1;
  // An Offer is tag 1 + nonce 32 + count 4 = 37 bytes, then 4 length bytes and the UTF-8 bytes per
  // name: 4 + 6 = 10 for the last. Proofs takes 1 + 4 bytes plus 40 per pair, so two pairs make
  // 85.
  struct Case {
    SeedProofMsg msg;
    size_t size;
  } cases[] = {
      {{SeedProofMsg::Reserved0{v}}, 33},
      {{SeedProofMsg::Reserved1{v}}, 33},
      {{SeedProofMsg::Offer{nonce, {}}}, 37},
      {{SeedProofMsg::Offer{nonce, {"home", "", "ゼロ"}}}, 37 + 8 + 4 + 10},
      {{SeedProofMsg::Proofs{}}, 5},
      {{SeedProofMsg::Proofs{{{7, proof}, {8, proof}}}}, 85},
  };
  for (const Case& c : cases) {
    Buf body = c.msg.encode();
    EXPECT_EQ(body.size(), c.size);
    EXPECT_EQ(body[0], c.msg.body.index());
    auto back = SeedProofMsg::decode(body);
    ASSERT_TRUE(back) << "tag " << c.msg.body.index();
    EXPECT_EQ(*back, c.msg);
  }
  // A round trip would still pass if encode and decode changed together, so one message is spelled
  // out byte by byte, integers big-endian.
  Buf want = cat({{3}, u32(1), {0, 0, 0, 0, 0, 0, 0, 7}, Buf(proof.begin(), proof.end())});
  EXPECT_EQ((SeedProofMsg{SeedProofMsg::Proofs{{{7, proof}}}}.encode()), want);
}

TEST(SeedProofMsg, RefusesBodiesThatAreNotExactlyOneMessage) {
  const Buf nonce(32, 1);
  Buf three_pairs = SeedProofMsg{SeedProofMsg::Proofs{{{1, {}}, {2, {}}, {3, {}}}}}.encode();
  ASSERT_EQ(three_pairs.size(), 125u);  // written, but no reader takes it
  // The Offers (tag 2) have, in order, a count cut to 3 bytes, a trailing byte, a name shorter
  // than its length, fewer names than counted, invalid UTF-8 (0x28 cannot follow 0xc3) and a huge
  // count with nothing behind it.
  const Buf refused[] = {
      {},
      {4},
      {255, 0},
      cat({{0}, Buf(31, 0)}),
      cat({{1}, Buf(33, 0)}),
      cat({{2}, Buf(35, 0)}),
      cat({{2}, nonce, u32(0), {0}}),
      cat({{2}, nonce, u32(1), u32(4), {'h', 'o', 'm'}}),
      cat({{2}, nonce, u32(2), u32(1), {'a'}}),
      cat({{2}, nonce, u32(1), u32(2), {0xc3, 0x28}}),
      cat({{2}, nonce, u32(0xffffffff)}),
      {3, 0, 0, 0},
      cat({{3}, u32(1), Buf(39, 0)}),
      cat({{3}, u32(0), {0}}),
      three_pairs,
  };
  for (const Buf& body : refused) {
    EXPECT_FALSE(SeedProofMsg::decode(body).has_value()) << ::testing::PrintToString(body).substr(0, 60);
  }
}

}  // namespace
}  // namespace zor::seedproof

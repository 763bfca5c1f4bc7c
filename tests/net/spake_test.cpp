/*
 * Runs the pairing exchange from both ends and checks that it succeeds only when code, context,
 * messages and tag all agree. The joiner calls spake_start and sends its message; respond() plays
 * the seed holder and returns a message, a tag and its key; spake_finish then uses up the joiner's
 * state and checks that tag. Failures come in two kinds the tests keep apart: a malformed message
 * is refused with a text, a tag that does not match without one.
 */
#include "net/pairing/spake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

namespace zor::spake {
namespace {

using Buf = std::vector<uint8_t>;

identity::VerifyingKey key_of(uint8_t n) {
  identity::Seed seed{};
  seed[0] = n;
  return identity::signing_key_from_bytes(seed).public_key();
}

// The bytes of the announce value all differ, so a wrong byte order would show in the identity
// test. Each call returns a new context that a test may alter freely.
CeremonyContext context() {
  return CeremonyContext{"home", 0xa1b2c3d4e5f60718, 58000000, key_of(1), key_of(2)};
}

// Views the characters without copying them, so the string must outlive the span. No terminating
// zero is included.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The seed holder's side of the exchange, as a responder computes it from the joiner's message.
struct Answer {
  spake2::Msg msg;
  pairing::Tag tag{};
  spake2::Key key{};
};

Answer respond(const CeremonyContext& ctx, std::string_view code, const spake2::Msg& joiner_msg) {
  // Both sides pass the identities in the same order, initiator first, whichever side they play.
  // Swapping them here would give the responder another key.
  auto [state, msg] = spake2::start_b(bytes(code), spake_identity(ctx, CeremonyRole::Initiator),
                                      spake_identity(ctx, CeremonyRole::Responder));
  // finish takes the state by move, so it serves one exchange. Should it fail, the expectation is
  // recorded and an all-zero key stands in, letting the caller run on to its own checks.
  auto key = spake2::finish(std::move(state), joiner_msg);
  EXPECT_TRUE(key) << key.error().message();
  Answer a{msg, {}, key.value_or(spake2::Key{})};
  // The tag covers the joiner's message first and the responder's second, the order the joiner's
  // side must also use.
  a.tag = confirm_mac(ctx, a.key, CeremonyRole::Responder, joiner_msg, msg);
  return a;
}

// Known answers, computed once and checked in (the tags also by an independent HMAC over the same
// layout): every paired machine depends on these bytes. A change to a label, a point, the
// password hash or what the key or a tag covers shows here before it breaks a pairing in the field.
TEST(Spake, KnownAnswers) {
  CeremonyContext ctx = context();
  // Fixed secrets replace the random ones, so both messages come out the same on each run. x holds
  // the bytes 1 to 31 and y 0x80 to 0x9e, each followed by a zero.
  std::array<uint8_t, 32> x{}, y{};
  for (uint8_t i = 0; i < 31; ++i) {  // the top byte stays 0: below the group order
    x[i] = static_cast<uint8_t>(i + 1);
    y[i] = static_cast<uint8_t>(0x80 + i);
  }
  Buf id_a = spake_identity(ctx, CeremonyRole::Initiator);
  Buf id_b = spake_identity(ctx, CeremonyRole::Responder);
  auto [a, msg_a] = spake2::start_with_secret(spake2::kSideA, bytes("123456"), id_a, id_b, x);
  auto [b, msg_b] = spake2::start_with_secret(spake2::kSideB, bytes("123456"), id_a, id_b, y);
  EXPECT_EQ(identity::hex_encode(msg_a),
            "412aa2ff67f94760b6aac7dd2ca2c12bc900e4a555d9a8869af1fe1ea6302f2385");
  EXPECT_EQ(identity::hex_encode(msg_b),
            "428c0a2f20cd3817b6e5ba23af4fe986a1e60a5ec005efca7e6abc6b9a00859d5a");
  auto key_a = spake2::finish(std::move(a), msg_b);
  auto key_b = spake2::finish(std::move(b), msg_a);
  ASSERT_TRUE(key_a && key_b);
  EXPECT_EQ(identity::hex_encode(*key_a), "6126b9e92b3de0c9d51f24918ece1b0328d5f99665ef462244a4ceb76f626a84");
  EXPECT_EQ(*key_a, *key_b);
  EXPECT_EQ(identity::hex_encode(confirm_mac(ctx, *key_a, CeremonyRole::Responder, msg_a, msg_b)),
            "e8699454cd62338f880b0f533660d54d209bf3ade893c6e74d3f6f2130959692");
  EXPECT_EQ(identity::hex_encode(confirm_mac(ctx, *key_a, CeremonyRole::Initiator, msg_a, msg_b)),
            "bd5f27bb1c94c77853131add65b587c54488b3caba65c45992470c64ff57f05a");
}

TEST(Spake, IdentitiesBindTheContextAndDifferOnlyInTheRoleName) {
  CeremonyContext ctx = context();
  Buf a = spake_identity(ctx, CeremonyRole::Initiator);
  Buf b = spake_identity(ctx, CeremonyRole::Responder);
  // The total is 22 bytes, then the role name 4 + 9, the subnet 4 + 4, announce and step 4 + 8
  // each, and two keys of 4 + 32: 22 + 13 + 8 + 24 + 72 = 139. Both role names have nine letters,
  // so everything after them sits at the same offset.
  ASSERT_EQ(a.size(), 139u);
  ASSERT_EQ(b.size(), 139u);
  EXPECT_EQ(Buf(a.begin() + 22, a.begin() + 26), (Buf{0, 0, 0, 9}));
  EXPECT_EQ(std::string(a.begin() + 26, a.begin() + 35), "initiator");
  EXPECT_EQ(std::string(b.begin() + 26, b.begin() + 35), "responder");
  for (size_t i = 0; i < a.size(); ++i) {
    if (i < 26 || i >= 35) {
      EXPECT_EQ(a[i], b[i]) << "byte " << i;
    }
  }
  // Subnet, announce, step and both keys follow behind their lengths.
  EXPECT_EQ(Buf(a.begin() + 35, a.begin() + 43), (Buf{0, 0, 0, 4, 'h', 'o', 'm', 'e'}));
  EXPECT_EQ(Buf(a.begin() + 43, a.begin() + 55),
            (Buf{0, 0, 0, 8, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18}));
  EXPECT_EQ(Buf(a.end() - 32, a.end()),
            Buf(ctx.responder_key.bytes().begin(), ctx.responder_key.bytes().end()));
}

TEST(Spake, SameCodeAgreesAndEachSideCanCheckTheOthersTag) {
  CeremonyContext ctx = context();
  auto [state, msg_a] = spake_start(ctx, "483 921");
  ASSERT_EQ(msg_a.size(), spake2::kMsgLen);
  EXPECT_EQ(msg_a[0], spake2::kSideA);
  Answer ans = respond(ctx, "483 921", msg_a);
  EXPECT_EQ(ans.msg[0], spake2::kSideB);

  // Success means the responder's tag was accepted. The result carries the joiner's own tag, which
  // the responder can check under the Initiator role; the role keeps the two tags apart, so
  // neither side can send the other's back.
  auto out = spake_finish(std::move(state), ans.msg, ans.tag);
  ASSERT_TRUE(out) << out.error().text.value_or("(no text)");
  EXPECT_EQ(out->shared_key, ans.key);
  EXPECT_EQ(out->responder_key, ctx.responder_key);
  EXPECT_TRUE(verify_confirm(ctx, ans.key, CeremonyRole::Initiator, msg_a, ans.msg, out->own_tag));
  EXPECT_NE(out->own_tag, ans.tag);
}

TEST(Spake, WrongCodeCompletesSpakeButFailsTheTagCheckWithoutText) {
  CeremonyContext ctx = context();
  // The password is the code's bytes as given: a trailing blank is another code.
  for (std::string_view other : {"483 922", "483 921 ", ""}) {
    auto [state, msg_a] = spake_start(ctx, "483 921");
    Answer ans = respond(ctx, other, msg_a);
    // SPAKE2 itself cannot tell that the codes differ: both sides finish, with unequal keys, and
    // only the tag shows it.
    auto out = spake_finish(std::move(state), ans.msg, ans.tag);
    ASSERT_FALSE(out) << "code '" << other << "'";
    EXPECT_FALSE(out.error().text.has_value());
  }
  // Underneath, the two sides hold different keys.
  auto id_a = spake_identity(ctx, CeremonyRole::Initiator),
       id_b = spake_identity(ctx, CeremonyRole::Responder);
  auto [sa, ma] = spake2::start_a(bytes("1111"), id_a, id_b);
  auto [sb, mb] = spake2::start_b(bytes("2222"), id_a, id_b);
  auto ka = spake2::finish(std::move(sa), mb);
  auto kb = spake2::finish(std::move(sb), ma);
  ASSERT_TRUE(ka && kb);
  EXPECT_NE(*ka, *kb);
}

TEST(Spake, TagOffInItsLastByteFails) {
  CeremonyContext ctx = context();
  auto [state, msg_a] = spake_start(ctx, "code");
  Answer ans = respond(ctx, "code", msg_a);
  // One bit flipped in the 32nd byte shows that the comparison runs to the end of the tag.
  ans.tag[31] ^= 1;
  auto out = spake_finish(std::move(state), ans.msg, ans.tag);
  ASSERT_FALSE(out);
  EXPECT_FALSE(out.error().text.has_value());
}

TEST(Spake, AnyDisagreementOnTheContextMakesTheTagsDisagree) {
  std::vector<std::pair<std::string, std::function<void(CeremonyContext&)>>> changes = {
      {"announce", [](CeremonyContext& c) { c.announce += 1; }},
      {"step", [](CeremonyContext& c) { c.step += 1; }},
      {"subnet", [](CeremonyContext& c) { c.subnet = "Home"; }},
      {"initiator key", [](CeremonyContext& c) { c.initiator_key = key_of(3); }},
      {"responder key", [](CeremonyContext& c) { c.responder_key = key_of(3); }},
      {"keys swapped", [](CeremonyContext& c) { std::swap(c.initiator_key, c.responder_key); }},
  };
  for (auto& [what, change] : changes) {
    CeremonyContext joiner = context(), responder = context();
    // Only the responder's copy changes; the joiner keeps the original. The context enters both
    // the SPAKE2 identities and the tag, so a single differing field must end in a tag mismatch.
    change(responder);
    auto [state, msg_a] = spake_start(joiner, "code");
    Answer ans = respond(responder, "code", msg_a);
    auto out = spake_finish(std::move(state), ans.msg, ans.tag);
    ASSERT_FALSE(out) << what;
    EXPECT_FALSE(out.error().text.has_value()) << what;
  }
}

TEST(Spake, ConfirmTagsDependOnRoleAndMessageOrder) {
  CeremonyContext ctx = context();
  // No exchange is run: confirm_mac takes any bytes as messages, so two short made-up ones are
  // enough to show that their order counts.
  Buf key(32, 7), m_a{0x41, 1}, m_b{0x42, 2};
  pairing::Tag init = confirm_mac(ctx, key, CeremonyRole::Initiator, m_a, m_b);
  EXPECT_NE(init, confirm_mac(ctx, key, CeremonyRole::Responder, m_a, m_b));
  EXPECT_NE(init, confirm_mac(ctx, key, CeremonyRole::Initiator, m_b, m_a));
  EXPECT_TRUE(verify_confirm(ctx, key, CeremonyRole::Initiator, m_a, m_b, init));
  // The first 31 bytes of the right tag are refused, so a matching prefix is not enough.
  EXPECT_FALSE(verify_confirm(ctx, key, CeremonyRole::Initiator, m_a, m_b, std::span(init).first(31)));
}

// Messages that are not the responder's: wrong side or length, and elements outside the
// prime-order group, each refused with SPAKE2's own text before any tag is looked at.
TEST(Spake, ResponderMessagesOutsideTheGroupAreRefusedWithText) {
  CeremonyContext ctx = context();
  // Puts the responder's side byte before the 32 point bytes, so side and length are right and
  // only the group check can refuse the message.
  auto element = [](const std::array<uint8_t, 32>& p) {
    Buf m{spake2::kSideB};
    m.insert(m.end(), p.begin(), p.end());
    return m;
  };
  // Points are encoded as y in little-endian order, with p = 2^255 - 19. A first byte of 1 is thus
  // y = 1, the identity; p itself ends up as 0xed, 0xff..., 0x7f, and p - 1 starts with 0xec
  // instead.
  std::array<uint8_t, 32> identity_pt{}, order2{}, noncanonical{}, good{}, mixed{};
  identity_pt[0] = 1;
  order2.fill(0xff), order2[0] = 0xec, order2[31] = 0x7f;                    // y = -1
  noncanonical.fill(0xff), noncanonical[0] = 0xed, noncanonical[31] = 0x7f;  // y = p
  crypto_core_ed25519_random(good.data());
  // A prime-order point plus the order-2 point lies on the curve but outside the prime-order
  // group, so a check for being on the curve alone would let it through.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), good.data(), order2.data()), 0);

  struct Case {
    std::string what;
    std::function<Buf(const Buf& joiner_msg, const Buf& responder_msg)> make;
    std::string text;
  } cases[] = {
      {"own message back", [](const Buf& a, const Buf&) { return a; },
       "spake2: message is from the wrong side"},
      {"short", [](const Buf&, const Buf& b) { return Buf(b.begin(), b.end() - 1); },
       "spake2: message has the wrong length"},
      {"long",
       [](const Buf&, const Buf& b) {
         Buf l = b;
         l.push_back(0);
         return l;
       },
       "spake2: message has the wrong length"},
      {"identity", [&](const Buf&, const Buf&) { return element(identity_pt); },
       "spake2: message is not a valid group element"},
      {"order 2", [&](const Buf&, const Buf&) { return element(order2); },
       "spake2: message is not a valid group element"},
      {"mixed order", [&](const Buf&, const Buf&) { return element(mixed); },
       "spake2: message is not a valid group element"},
      {"non-canonical", [&](const Buf&, const Buf&) { return element(noncanonical); },
       "spake2: message is not a valid group element"},
  };
  for (const Case& c : cases) {
    auto [state, msg_a] = spake_start(ctx, "code");
    Answer ans = respond(ctx, "code", msg_a);
    // The tag belongs to the genuine exchange, so a refusal must come from the replaced message.
    // The exact text also tells it from a tag failure, which has none.
    auto out = spake_finish(std::move(state), c.make(msg_a, ans.msg), ans.tag);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().text, std::optional<std::string>(c.text)) << c.what;
  }
}

}  // namespace
}  // namespace zor::spake

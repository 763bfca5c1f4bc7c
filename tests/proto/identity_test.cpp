/*
 * Covers three separate pieces of naming and identity. The first part takes Ed25519 keys through
 * seed, public key, raw bytes and hex text and back, and checks that unusable public keys are
 * refused. The second validates endpoint ids, counting in characters rather than bytes, and fixes
 * the full wording of each refusal, including how the offending character is displayed. The last
 * maps each kind of peer to its text.
 */
#include "proto/identity.hpp"

#include <gtest/gtest.h>

#include "proto/endpoint_id.hpp"
#include "proto/peerkind.hpp"

namespace zor::identity {
namespace {

// Turns two digits at a time into a byte, so "0f" gives 15. The text must hold at least 64 hex
// digits; digits beyond those are ignored.
std::array<uint8_t, 32> from_hex(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i)
    out[i] = static_cast<uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

TEST(Identity, Rfc8032Test1SeedGivesItsPublicKey) {
  auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto key = signing_key_from_bytes(seed);
  EXPECT_EQ(node_id_hex(signing_key_public(key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The key must hand back the seed it was made from, since a stored seed is enough to rebuild the
  // key.
  EXPECT_EQ(signing_key_seed(key), seed);
}

TEST(Identity, HexEncode) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "000fa0ff");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Identity, GeneratedKeyRoundTripsThroughSeedAndBytes) {
  auto a = signing_key_generate();
  // Rebuilding from the seed must give the same public key, which shows that nothing else about
  // the generated key needs to be kept.
  auto b = signing_key_from_bytes(signing_key_seed(a));
  EXPECT_EQ(signing_key_public(a), signing_key_public(b));
  auto id = node_id_hex(signing_key_public(a));
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto back = verifying_key_from_bytes(verifying_key_bytes(signing_key_public(a)));
  ASSERT_TRUE(back);
  EXPECT_EQ(node_id_hex(*back), id);
  // A fresh key must have another seed, which catches a generator that returns a constant.
  EXPECT_NE(signing_key_seed(signing_key_generate()), signing_key_seed(a));
}

TEST(Identity, RefusesBytesThatAreNoUsablePublicKey) {
  // The encoding is little-endian with the sign of x in the top bit of the last byte, which is why
  // y = p begins with "ed" and ends with "7f". Parsing must therefore do more than check the
  // length. All four refusals share one text, so a caller cannot tell the reasons apart.
  const char* cases[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // identity (small order)
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p, not canonical
      "0200000000000000000000000000000000000000000000000000000000000000",  // not on the curve
  };
  for (const char* hex : cases) {
    auto r = verifying_key_from_bytes(from_hex(hex));
    ASSERT_FALSE(r) << hex;
    EXPECT_EQ(r.error().message(), "invalid ed25519 public key");
  }
  EXPECT_EQ(IdentityError::bad_length(32, 31).message(), "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(IdentityError::invalid_hex().message(), "invalid hex");
}

}  // namespace
}  // namespace zor::identity

namespace zor::endpoint_id {
namespace {

// Joins n copies of a possibly multi-byte character, so the length cases can count characters; n
// of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(EndpointId, Validate) {
  const std::string tail =
      " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)";
  struct Case {
    std::string id;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"", "endpoint id must not be empty"},
      {repeat("a", 64), ""},
      {repeat("a", 65), "endpoint id too long (65 chars; max 64)"},
      {repeat(":", 65), "endpoint id too long (65 chars; max 64)"},
      {repeat("\u3042", 64), ""},
      {repeat("\u3042", 65), "endpoint id too long (65 chars; max 64)"},
      {"agent-1", ""},
      {"\u30a8\u30fc\u30b8\u30a7\u30f3\u30c8_2", ""},
      {"agent:1", "endpoint id has a disallowed character ':' at position 5" + tail},
      {"a b", "endpoint id has a disallowed character ' ' at position 1" + tail},
      {"a@b", "endpoint id has a disallowed character '@' at position 1" + tail},
      {"\uff21", "endpoint id has a disallowed character '\uff21' at position 0" + tail},
      {"\u00e9", "endpoint id has a disallowed character '\u00e9' at position 0" + tail},
      {"\u309f\u30ff\u4e00\u9fff", ""},
      {"\u3100", "endpoint id has a disallowed character '\\u{3100}' at position 0" + tail},  // Cn
      {"\ua000", "endpoint id has a disallowed character '\ua000' at position 0" + tail},
      {"\u3042x.", "endpoint id has a disallowed character '.' at position 2" + tail},
      {"x\"", "endpoint id has a disallowed character '\"' at position 1" + tail},
      {"x'", "endpoint id has a disallowed character '\\'' at position 1" + tail},
      {"x\\", "endpoint id has a disallowed character '\\\\' at position 1" + tail},
      {std::string("x\0", 2), "endpoint id has a disallowed character '\\0' at position 1" + tail},
      {"\t", "endpoint id has a disallowed character '\\t' at position 0" + tail},
      {"\r", "endpoint id has a disallowed character '\\r' at position 0" + tail},
      {"\n", "endpoint id has a disallowed character '\\n' at position 0" + tail},
      {"\x7f", "endpoint id has a disallowed character '\\u{7f}' at position 0" + tail},
      {"\u00a0", "endpoint id has a disallowed character '\\u{a0}' at position 0" + tail},
      {"\u200b", "endpoint id has a disallowed character '\\u{200b}' at position 0" + tail},  // Cf
      {"e\u0301", "endpoint id has a disallowed character '\\u{301}' at position 1" + tail},  // Mn
      {"\u2028", "endpoint id has a disallowed character '\\u{2028}' at position 0" + tail},  // Zl
      {"\u3000", "endpoint id has a disallowed character '\\u{3000}' at position 0" + tail},  // Zs
      {"\ue000", "endpoint id has a disallowed character '\\u{e000}' at position 0" + tail},  // Co
      {"\u0378", "endpoint id has a disallowed character '\\u{378}' at position 0" + tail},   // Cn
      {"\U0001F600", "endpoint id has a disallowed character '\U0001F600' at position 0" + tail},
      // A stray byte counts as one character, U+FFFD, so the index stays in characters.
      {"\u3042\xff", "endpoint id has a disallowed character '\ufffd' at position 1" + tail},
  };
  for (const auto& c : cases) {
    auto r = validate(c.id);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.id;
  }
  auto tl = validate(repeat("a", 70));
  // The error may be read only when validation failed, so the test stops here on success. The
  // accessors then give the limit and the actual length as numbers, without parsing the message.
  ASSERT_FALSE(tl);
  EXPECT_EQ(tl.error().kind(), EndpointIdError::Kind::TooLong);
  EXPECT_EQ(tl.error().len(), 70u);
  EXPECT_EQ(tl.error().max(), 64u);
}

}  // namespace
}  // namespace zor::endpoint_id

namespace zor::peerkind {
namespace {

// These texts are fixed strings, and node() differs from its own name by giving "zor_node". A
// shell keeps its "shell:" prefix even with an empty name, while other() passes its text through
// unchanged.
TEST(PeerKind, Texts) {
  EXPECT_EQ(PeerKind::ready_agent().to_text(), "ready_agent");
  EXPECT_EQ(PeerKind::live_agent().to_text(), "live_agent");
  EXPECT_EQ(PeerKind::psyche().to_text(), "psyche");
  EXPECT_EQ(PeerKind::worker().to_text(), "worker");
  EXPECT_EQ(PeerKind::node().to_text(), "zor_node");
  EXPECT_EQ(PeerKind::presence_channel().to_text(), "presence_channel");
  EXPECT_EQ(PeerKind::shell("build").to_text(), "shell:build");
  EXPECT_EQ(PeerKind::shell("").to_text(), "shell:");
  EXPECT_EQ(PeerKind::other("x y").to_text(), "x y");
}

}  // namespace
}  // namespace zor::peerkind

/*
 * Pins down padded Base64 in both directions: fixed vectors go through encode and back through
 * decode, malformed texts must give an exact error, and random bytes of each length from 0 to 299
 * must survive the round trip. Decoding is strict, so missing padding, foreign symbols, line
 * breaks and leftover bits in the last symbol are refused.
 */
#include "proto/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace zor::base64 {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(encode(raw), text);
    auto back = decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, raw);
  }
}

TEST(Base64, RefusalTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Symbols are shown as decimal byte values and offsets count from zero, so '=' is 61. In "AB=="
  // two symbols carry 12 bits for one byte; B has the value 1, so the four spare bits are not zero
  // and the text is refused.
  const Case cases[] = {
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AA", "Invalid padding"},
      {"AAA", "Invalid padding"},
      {"AA=", "Invalid padding"},
      {"AAAAAA", "Invalid padding"},
      {"AB==", "Invalid last symbol 66, offset 1."},
      {"AAB=", "Invalid last symbol 66, offset 2."},
      {"AAAAAB==", "Invalid last symbol 66, offset 5."},
      {"A===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"A=", "Invalid symbol 61, offset 1."},
      {"AA=A", "Invalid symbol 61, offset 2."},
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"AA==AAAA", "Invalid symbol 61, offset 2."},
      {"AAA==", "Invalid symbol 61, offset 3."},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"!AAA!", "Invalid symbol 33, offset 4."},  // a stray last byte is reported first
      {"!AAAA", "Invalid symbol 33, offset 0."},
      {" AAA", "Invalid symbol 32, offset 0."},
      {"AA-A", "Invalid symbol 45, offset 2."},
      {"AA_A", "Invalid symbol 95, offset 2."},
      {"YWJj\r\n", "Invalid symbol 13, offset 4."},
      {std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\xc3", 37), "Invalid symbol 195, offset 36."},
      {std::string(40, 'A') + "*AAA" + "AAAA", "Invalid symbol 42, offset 40."},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Base64, RoundTripOverRandomLengths) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; ++len) {
    std::string raw(len, '\0');
    for (auto& ch : raw) ch = static_cast<char>(rng());
    auto text = encode(raw);
    // Each started group of three bytes costs four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    auto back = decode(text);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, raw);
  }
}

}  // namespace
}  // namespace zor::base64

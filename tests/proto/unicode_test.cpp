#include "proto/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zor::unicode {
namespace {

TEST(Unicode, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  // Look-alikes without the property: zero-width space, BOM, Mongolian vowel separator, NUL.
  for (char32_t c : {0x200B, 0xFEFF, 0x180E, 0x00, 0x41, 0x1F}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Unicode, TrimAndBlankOverUtf8) {
  EXPECT_EQ(trim(" \t\u3000x y\u00a0\n"), "x y");
  EXPECT_EQ(trim("\u2028\u2029"), "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\u0085 \u202f"));
  EXPECT_FALSE(is_blank("\u200b"));
  // Bytes that are not UTF-8 are never white space: a lone continuation byte or a truncated
  // sequence stays, and so does an overlong encoding of a space.
  EXPECT_EQ(trim(std::string(" \x80 ")), "\x80");
  EXPECT_EQ(trim(std::string("\xe3\x80")), "\xe3\x80");
  EXPECT_FALSE(is_blank(std::string("\xc0\xa0")));
}

TEST(LossyUtf8, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82z", r + "z"},            // a truncated three-byte sequence is one subpart
      {"\xf0\x9f\x98", r},               // truncated at the end
      {"\xc0\xaf", r + r},               // overlong lead: each byte alone
      {"\xed\xa0\x80", r + r + r},       // a surrogate is not a valid second byte
      {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80\x80", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want);
}

TEST(BoundaryAtMost, ACutNeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t n, want;
  } cases[] = {
      {"ab", 1, 1},
      {"ab", 9, 2},
      {"a\xc3\xa9", 2, 1},                  // inside 'é'
      {"a\xc3\xa9", 3, 3},
      {"\xf0\x9f\x98\x80z", 1, 0},          // each place inside a four-byte character
      {"\xf0\x9f\x98\x80z", 2, 0},
      {"\xf0\x9f\x98\x80z", 3, 0},
      {"\xf0\x9f\x98\x80z", 4, 4},
      {"ab\xe2\x82", 4, 2},                  // kept bytes that end part way through '€'
      {"ab\xf0\x9f\x98", 5, 2},
      {"ab\xe2\x82z", 4, 4},                 // not UTF-8: cut where asked
      {"ab\xe0\x80", 4, 4},                  // an overlong form is no start of a character
      {"ab\xed\xa0", 4, 4},                  // nor is a surrogate
      {"\x80\x80\x80\x80", 2, 2},
      {"\xc3\xa9\xa9", 2, 2},               // a stray continuation byte after a whole 'é'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundary_at_most(c.text, c.n), c.want) << ::testing::PrintToString(c.text) << " at " << c.n;
  }
}

}  // namespace
}  // namespace zor::unicode

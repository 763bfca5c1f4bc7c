/*
 * Checks hash13 against fixed results for inputs written in hex, then checks that runs of zero
 * bytes differing only in length hash differently.
 */
#include "platform/siphash.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zor::siphash {
namespace {

// Reads two digits per byte, so "0500" gives 5 then 0; an odd last digit would become a byte by
// itself.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SipHash13, KnownAnswersUnderTheZeroKey) {
  struct Case {
    std::string input_hex;
    uint64_t want;
  };
  const Case cases[] = {
      {"050000000000000043680000000000000040", 0x49ac9b2794206327ULL},
      {"686f6d650100000000000000", 0xfafa0cd484a493f0ULL},
      {"0500000000000000435573657273610000000000000090", 0x434e6bd6b8d92a15ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(hash13(from_hex(c.input_hex)), c.want) << c.input_hex;
}

TEST(SipHash13, EveryTailLengthDiffers) {
  std::vector<uint8_t> data;
  std::vector<uint64_t> seen;
  // Lengths 0 to 16 take in each remainder modulo SipHash's 8-byte word, with 0, 8 and 16 leaving
  // no tail.
  for (int len = 0; len <= 16; ++len) {
    uint64_t h = hash13(data);
    for (uint64_t prev : seen) EXPECT_NE(h, prev) << len;
    seen.push_back(h);
    data.push_back(0);
  }
}

}  // namespace
}  // namespace zor::siphash

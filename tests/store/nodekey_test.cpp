/*
 * Checks that a signing seed is read correctly from 64 hex digits, both through the key file in a
 * temporary home and directly from a string. The home starts without a key file, so load() fails
 * until one is written.
 */
#include "store/nodekey.hpp"

#include <gtest/gtest.h>

#include "store/perch.hpp"
#include "support/support.hpp"

namespace zor::node_key {
namespace {

using zor::testing::TempHome;
using zor::testing::write_file;

class NodeKey : public TempHome {};

TEST_F(NodeKey, LoadsTheSeedInEitherCase) {
  identity::SigningKey made = identity::signing_key_generate();
  std::string hex = identity::hex_encode(made.seed());
  EXPECT_FALSE(load());

  fs::create_directories(perch::identity_dir());
  write_file(perch::node_key_path(), hex + "\n");
  auto lower = load();
  ASSERT_TRUE(lower);
  EXPECT_EQ(identity::node_id_hex(lower->public_key()), identity::node_id_hex(made.public_key()));

  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // White space around the digits is ignored by load(), as is their case; a space among them is
  // refused, as the next test shows.
  write_file(perch::node_key_path(), "  " + upper + " ");
  auto from_upper = load();
  ASSERT_TRUE(from_upper);
  EXPECT_EQ(from_upper->seed(), made.seed());
}

TEST(NodeKeyHex, RefusesAnythingButSixtyFourDigits) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(parse_hex(ok));
  const std::string bad[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      "zz" + std::string(62, 'a'),
      "\xc3\xa9" + std::string(62, 'a'),  // 64 bytes, one of them not ASCII
      std::string(31, 'a') + " " + std::string(32, 'a'),
      "+a" + std::string(62, 'a'),
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_hex(text)) << text;
  // Each byte takes two digits, high half first, so "0f" and "a0" would expose swapped halves.
  auto seed = parse_hex("000fa0ff" + std::string(56, '0'));
  ASSERT_TRUE(seed);
  EXPECT_EQ((*seed)[0], 0x00);
  EXPECT_EQ((*seed)[1], 0x0f);
  EXPECT_EQ((*seed)[2], 0xa0);
  EXPECT_EQ((*seed)[3], 0xff);
}

}  // namespace
}  // namespace zor::node_key

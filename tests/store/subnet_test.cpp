/*
 * Checks the subnet store, a list of records kept as one JSON file at perch::subnet_path().
 * Records are made with create and looked up with find in memory; save writes them out and load
 * reads them back, with parse and render tested on the text itself. Output is compared byte for
 * byte, so key order and indentation are part of what these tests fix.
 */
#include "store/subnet.hpp"

#include <gtest/gtest.h>

#include <array>

#include "store/perch.hpp"
#include "support/support.hpp"

namespace zor::subnet {
namespace {

using zor::testing::read_file;
using zor::testing::TempHome;
using zor::testing::write_file;

class Subnet : public TempHome {};

// Counting bytes make a swapped or dropped byte visible in the hex. The sum wraps past 0xff:
// starting at 0xf0, the 20 bytes run f0 to ff and then 00 to 03.
std::array<uint8_t, kSeedLen> seed_counting_from(uint8_t first) {
  std::array<uint8_t, kSeedLen> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i);
  return s;
}

const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

TEST_F(Subnet, CreatedSubnetFileBytes) {
  SubnetStore s;
  auto made = s.create("home", seed_counting_from(0x00), 7, kAt);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->get().seed_hex, "000102030405060708090a0b0c0d0e0f10111213");
  ASSERT_TRUE(s.save());
  // `created` is written as a string of Unix seconds while `epoch` is a number. The optional
  // prev_seed_hex and user are left out when unset, and no newline follows the last brace.
  EXPECT_EQ(read_file(perch::subnet_path()), R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "000102030405060708090a0b0c0d0e0f10111213",
      "epoch": 7,
      "created": "1700000000",
      "hide_new_endpoints": false
    }
  ]
})");
  EXPECT_EQ(SubnetStore::load(), s);
}

TEST_F(Subnet, CreateRefusesAStoredName) {
  SubnetStore s;
  ASSERT_TRUE(s.create("home", seed_counting_from(1), 1, kAt));
  auto again = s.create("home", seed_counting_from(0xf0), 2, kAt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SubnetStoreError::Kind::AlreadyExists);
  EXPECT_EQ(again.error().message(), "subnet already exists: home");
  ASSERT_EQ(s.subnets.size(), 1u);
  // The refused create must leave the first record's seed and epoch as they were.
  EXPECT_EQ(s.subnets[0].seed_hex, "0102030405060708090a0b0c0d0e0f1011121314");
  EXPECT_EQ(s.subnets[0].epoch, 1u);

  // Names are compared with case, so "Home" is a second subnet beside "home".
  ASSERT_TRUE(s.create("Home", seed_counting_from(0xf0), 2, kAt));
  EXPECT_EQ(s.subnets.size(), 2u);
  EXPECT_EQ(s.subnets[1].seed_hex, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
  EXPECT_EQ(s.find("Home"), &s.subnets[1]);
  EXPECT_EQ(s.find("nope"), nullptr);

  // Times before 1970 are stored as 0, not as a negative number.
  auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  ASSERT_TRUE(s.create("old", seed_counting_from(0), 0, before_1970));
  EXPECT_EQ(s.subnets.back().created, "0");

  EXPECT_EQ(SubnetStoreError::not_found("x").message(), "subnet not found: x");
  EXPECT_EQ(SubnetStoreError::io("disk").message(), "subnet store io: disk");
}

TEST_F(Subnet, ReadRules) {
  fs::path path = perch::subnet_path();
  fs::create_directories(path.parent_path());
  // "zz" is not hex, yet records holding it load: reading does not check the seed. The braces are
  // left off so that cases can append fields.
  const std::string rec = R"("name":"home","seed_hex":"zz","epoch":3,"created":"9")";
  struct Case {
    std::string text;
    bool readable;
  };
  // `created` is required. hide_new_endpoints may be absent but not null, and a repeated key or a
  // negative epoch makes the whole text unreadable.
  const Case cases[] = {
      {"", false},
      {"not json", false},
      {"{}", true},
      {R"({"subnets":[{)" + rec + "}]}", true},
      {R"({"subnets":[{"name":"home","seed_hex":"zz","epoch":3}]})", false},
      {R"({"subnets":[{)" + rec + R"(,"hide_new_endpoints":null}]})", false},
      {R"({"subnets":[{)" + rec + R"(,"epoch":4}]})", false},
      {R"({"subnets":[{"name":"home","seed_hex":"zz","epoch":-3,"created":"9"}]})", false},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    EXPECT_EQ(parse(c.text).has_value(), c.readable) << c.text;
    // Load turns an unreadable file into an empty store instead of an error. "{}" is readable but
    // holds no subnets, so it also counts 0.
    EXPECT_EQ(SubnetStore::load().subnets.size(), c.readable && c.text != "{}" ? 1u : 0u) << c.text;
  }

  // Fields this system never sets are written back in their places.
  write_file(
      path,
      R"({"subnets":[{"user":"u","created":"9","prev_seed_hex":"aa","name":"n","seed_hex":"bb","epoch":1,"hide_new_endpoints":true}]})");
  // The input has its keys in another order, which shows that render uses a fixed order and does
  // not keep the file's.
  SubnetStore s = SubnetStore::load();
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(render(s), R"({
  "subnets": [
    {
      "name": "n",
      "seed_hex": "bb",
      "epoch": 1,
      "prev_seed_hex": "aa",
      "user": "u",
      "created": "9",
      "hide_new_endpoints": true
    }
  ]
})");
}

}  // namespace
}  // namespace zor::subnet

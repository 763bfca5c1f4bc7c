/*
 * Reads endpoint addresses from JSON, writes them back and checks the exact wording of each
 * refusal. An address is a public key as its id plus a list of relay, IP or custom entries, given
 * either as an object or as a two-element array. Reading brings the input into one canonical form,
 * so that writing it and reading it again gives an equal value. One fixed key serves the cases,
 * which lets its hex and base32 spellings be written out as literals.
 */
#include "net/endpoint_addr.hpp"

#include <gtest/gtest.h>

#include "proto/identity.hpp"

namespace zor::endpoint_addr {
namespace {

using fields::Json;

std::string node_id() {
  identity::Seed seed{};
  seed[0] = 7;
  return identity::node_id_hex(identity::signing_key_from_bytes(seed).public_key());
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(EndpointAddr, ReadsWritesAndReadsBackTheSameAddress) {
  const std::string id = node_id();
  Json in = Json::parse(R"({"addrs":[{"Relay":"HTTPS://Relay.Example"},{"Ip":"127.0.0.1:4433"},
      {"Ip":"[0:0:0:0:0:0:0:1]:9"},{"Ip":"127.0.0.1:4433"},{"Custom":{"id":3,"data":[1,2,255]}}],"extra":{}})");
  // The id goes in with capital letters and must come out in small ones. Reading also lowers the
  // relay's host and adds its final slash, shortens the IPv6 address to ::1, drops the repeated IP
  // entry and ignores the unknown field "extra".
  in["id"] = upper(id);
  auto a = from_json(in);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, id);
  Json out = to_json(*a);
  Json want = Json::parse(R"({"id":"","addrs":[{"Relay":"https://relay.example/"},{"Ip":"127.0.0.1:4433"},
      {"Ip":"[::1]:9"},{"Custom":{"id":3,"data":[1,2,255]}}]})");
  want["id"] = id;
  // Comparing the dumped text makes the order of the address list count as well.
  EXPECT_EQ(out.dump(), want.dump());
  auto again = from_json(out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  // The positional form and an empty address set are addresses too.
  auto pos = from_json(Json::array({id, Json::array()}));
  ASSERT_TRUE(pos) << pos.error().message();
  EXPECT_TRUE(pos->addrs.empty());
}

TEST(EndpointAddr, TheIdIsReadInItsBase32FormToo) {
  // The key of node_id() in RFC 4648 base32, as another encoder writes it.
  const std::string base32 = "UL5C6SRVLOROSB5FGAE6TY34VXPXVR7GNIELUB3DD5KTA4VT6JGA";
  // This pins the key first, so that a failure further down is about reading base32 and not about
  // a different key.
  ASSERT_EQ(node_id(), "a2fa2f4a355ba2e907a53009e9e37caddf7ac7e66a08ba07631f553072b3f24c");
  std::string lower_case = base32;
  for (char& c : lower_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& text : {base32, lower_case}) {
    auto a = from_json(Json::array({text, Json::array()}));
    ASSERT_TRUE(a) << text << ": " << a.error().message();
    EXPECT_EQ(a->id, node_id());  // and written back in hex
  }
  // Leftover bits that are not zero, a letter outside the alphabet, a wrong length.
  for (const std::string& bad :
       {base32.substr(0, 51) + "B", base32.substr(0, 51) + "1", base32.substr(0, 51)}) {
    // 52 letters of 5 bits hold 260 bits, 4 more than the key needs, and those must be zero. The
    // final A stands for 0; B stands for 1 and sets a leftover bit. The digit 1 is not in the
    // alphabet, and 51 letters are too few.
    auto a = from_json(Json::array({bad, Json::array()}));
    ASSERT_FALSE(a) << bad;
    // The refusal names the hex form even where the text was meant as base32.
    EXPECT_EQ(a.error().message(),
              "invalid value: string \"" + bad + "\", expected 64 hex characters of an Ed25519 public key");
  }
}

TEST(EndpointAddr, RefusalTexts) {
  const std::string id = node_id();
  // A valid id surrounds the list under test, so the error can come only from the addresses.
  auto with = [&](const std::string& addrs) {
    Json j = Json::object();
    j["id"] = id;
    j["addrs"] = Json::parse(addrs);
    return j;
  };
  // The empty list is valid, so here the error can come only from the id.
  auto with_id = [](Json idv) {
    Json j = Json::object();
    j["id"] = std::move(idv);
    j["addrs"] = Json::array();
    return j;
  };
  // The cases run from the outer shape through the id to the single entries. An id of 63 letters
  // and a "g" has the right length but a bad digit, while 64 times "f" is good hex that encodes no
  // valid key, so the two texts differ. 65536 and 256 are each one past the largest port and byte.
  // A positional form that is too short and one that is too long are worded differently.
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json(), "invalid type: null, expected struct EndpointAddr"},
      {Json("x"), "invalid type: string \"x\", expected struct EndpointAddr"},
      {Json::parse(R"({"addrs":[]})"), "missing field `id`"},
      {Json::parse("{\"id\":\"" + id + "\"}"), "missing field `addrs`"},
      {with_id(5), "invalid type: integer `5`, expected 64 hex characters of an Ed25519 public key"},
      {with_id("abc"), "invalid value: string \"abc\", expected 64 hex characters of an Ed25519 public key"},
      {with_id(std::string(63, 'a') + "g"),
       "invalid value: string \"" + std::string(63, 'a') + "g\", expected 64 hex characters of an Ed25519 public key"},
      {with_id(std::string(64, 'f')),
       "invalid value: string \"" + std::string(64, 'f') + "\", expected an Ed25519 public key"},
      {with(R"({})"), "invalid type: map, expected a sequence"},
      {with(R"([5])"), "invalid type: integer `5`, expected enum TransportAddr"},
      {with(R"([{}])"), "invalid value: map, expected map with a single key"},
      {with(R"([{"Ip":"1.2.3.4:5","Relay":"x"}])"), "invalid value: map, expected map with a single key"},
      {with(R"([{"Tcp":"1.2.3.4:5"}])"), "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom`"},
      {with(R"([{"Ip":"1.2.3.4"}])"), "invalid socket address syntax"},
      {with(R"([{"Ip":"1.2.3.4:65536"}])"), "invalid socket address syntax"},
      {with(R"([{"Ip":"::1:80"}])"), "invalid socket address syntax"},
      {with(R"([{"Ip":"host.example:80"}])"), "invalid socket address syntax"},
      {with(R"([{"Ip":7}])"), "invalid type: integer `7`, expected a string"},
      {with(R"([{"Relay":"relay.example"}])"), "relative URL without a base"},
      {with(R"([{"Relay":"https://"}])"), "empty host"},
      {with(R"([{"Custom":{"id":1}}])"), "missing field `data`"},
      {with(R"([{"Custom":{"id":1,"data":[256]}}])"), "invalid value: integer `256`, expected u8"},
      {Json::array({id}), "invalid length 1, expected struct EndpointAddr with 2 elements"},
      {Json::array({id, Json::array(), 1}), "invalid length 3, expected fewer elements in array"},
  };
  // The whole message is compared, so changing the wording in the parser means changing this table
  // too.
  for (const auto& c : cases) {
    auto got = from_json(c.value);
    ASSERT_FALSE(got) << c.value.dump();
    EXPECT_EQ(got.error().message(), c.want) << c.value.dump();
  }
}

}  // namespace
}  // namespace zor::endpoint_addr

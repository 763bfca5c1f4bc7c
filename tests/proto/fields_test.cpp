#include "proto/fields.hpp"

#include <gtest/gtest.h>

namespace zor::fields {
namespace {

struct Rec {
  std::string name;
  std::vector<std::string> tags;
  uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::optional<uint32_t> pid;
  bool ack = true;
  std::map<std::string, std::string> env;

  static const Table<Rec>& table() {
    static const Table<Rec> t("Rec", {
                                         field("name", &Rec::name),
                                         field("tags", &Rec::tags, Need::Default),
                                         field("rows", &Rec::rows),
                                         field("cwd", &Rec::cwd, Need::Default, Write::OmitEmpty),
                                         field("pid", &Rec::pid),
                                         field("ack", &Rec::ack, Need::Default),
                                         field("env", &Rec::env, Need::Default, Write::OmitEmpty),
                                     });
    return t;
  }
};

std::string read_error(const std::string& text) {
  auto r = from_json<Rec>(Json::parse(text));
  return r ? "" : r.error().text;
}

TEST(Fields, ReadFailureTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"a","rows":24})", ""},
      {R"({"name":"a","rows":65535,"pid":null,"cwd":null})", ""},
      {R"({"name":"a","rows":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","rows":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","rows":24.0})", "invalid type: floating point `24.0`, expected u16"},
      {R"({"name":"a","rows":2e1})", "invalid type: floating point `20.0`, expected u16"},
      {R"({"name":"a","rows":"24"})", "invalid type: string \"24\", expected u16"},
      {R"({"name":"a","rows":1,"ack":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"a","rows":1,"tags":{}})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","rows":1,"env":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"a","rows":1,"env":{"k":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"name":true,"rows":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"Name":"a","rows":1})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"(null)", "invalid type: null, expected struct Rec"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec"},
      {R"(["a"])", "invalid length 2, expected struct Rec with 7 elements"},
      {R"(["a",[],1,null,null,true,{},0])", "invalid length 8, expected fewer elements in array"},
      {R"(["a",[],1])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.error) << c.json;
}

TEST(Fields, DefaultsOptionalsAndWriteOrder) {
  auto r = from_json<Rec>(Json::parse(R"({"rows":3,"env":{"b":"2","a":"1"},"name":"n","x":[1]})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ack);
  EXPECT_FALSE(r->cwd);
  EXPECT_EQ(dump(to_json(*r)), R"({"name":"n","tags":[],"rows":3,"pid":null,"ack":true,"env":{"a":"1","b":"2"}})");
  r->env.clear();
  r->cwd = "/w";
  r->pid = 7;
  EXPECT_EQ(dump(to_json(*r)), R"({"name":"n","tags":[],"rows":3,"cwd":"/w","pid":7,"ack":true})");
}

TEST(Fields, VariantAndLengthTexts) {
  const std::string_view three[] = {"viewer", "control", "take"};
  EXPECT_EQ(unknown_variant("Take", three).text, "unknown variant `Take`, expected one of `viewer`, `control`, `take`");
  EXPECT_EQ(invalid_length(1, "struct KillReq with 1 element").text,
            "invalid length 1, expected struct KillReq with 1 element");
}

TEST(Fields, ParseKeepsFirstPositionLastValueAndReportsSyntax) {
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), R"({"a":3,"b":2})");
  EXPECT_FALSE(parse("{"));
  EXPECT_FALSE(parse_unique_top(R"({"a":1,"a":2})"));
  EXPECT_TRUE(parse_unique_top(R"({"a":{"b":1,"b":2}})"));
}

}  // namespace
}  // namespace zor::fields

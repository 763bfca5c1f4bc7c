/*
 * Exercises the table-driven JSON reading and writing of records. Each record type offers a static
 * table that binds key names to members, and from_json, to_json and the text readers walk that
 * table, so its order decides both the written key order and the meaning of positions when a
 * record arrives as an array. The tests fix the exact refusal texts, what happens to missing,
 * unknown and repeated keys, and the limits on nesting depth and number size.
 */
#include "proto/fields.hpp"

#include <gtest/gtest.h>

namespace zor::fields {
namespace {

// Covers the kinds of field side by side. An absent optional reads as empty even without
// Need::Default, as pid shows, but only Write::OmitEmpty keeps it out of the output: an empty cwd
// vanishes while an empty pid is written as null.
struct Rec {
  std::string name;
  std::vector<std::string> tags;
  uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::optional<uint32_t> pid;
  bool ack = true;
  std::map<std::string, std::string> env;

  // The table is built on the first call and then shared, so the returned reference stays valid
  // for later reads and writes. Moving an entry changes the written order and the array form of
  // the record.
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

// Gives an empty string on success, so one table of cases can hold accepted and refused documents.
std::string read_error(const std::string& text) {
  auto r = from_json<Rec>(Json::parse(text));
  return r ? "" : r.error().text;
}

TEST(Fields, ReadFailureTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // In the array form, the reported length is the index of the first required element that is
  // absent: ["a"] lacks tags at index 1, which may default, and then rows at index 2, hence
  // "invalid length 2". Null is accepted for optionals only, so a null ack is refused although a
  // missing ack is fine. A number with a fraction or exponent is never taken as an integer, even
  // when its value is whole.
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
  // The keys arrive out of order and "x" is unknown; the output follows the table, drops "x", and
  // lists env sorted because it is a std::map.
  auto r = from_json<Rec>(Json::parse(R"({"rows":3,"env":{"b":"2","a":"1"},"name":"n","x":[1]})"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ack);
  EXPECT_FALSE(r->cwd);
  EXPECT_EQ(dump(to_json(*r)),
            R"({"name":"n","tags":[],"rows":3,"pid":null,"ack":true,"env":{"a":"1","b":"2"}})");
  // Emptying env and filling cwd swaps which of the two OmitEmpty fields appears in the output.
  r->env.clear();
  r->cwd = "/w";
  r->pid = 7;
  EXPECT_EQ(dump(to_json(*r)), R"({"name":"n","tags":[],"rows":3,"cwd":"/w","pid":7,"ack":true})");
}

TEST(Fields, VariantAndLengthTexts) {
  const std::string_view three[] = {"viewer", "control", "take"};
  EXPECT_EQ(unknown_variant("Take", three).text,
            "unknown variant `Take`, expected one of `viewer`, `control`, `take`");
  EXPECT_EQ(invalid_length(1, "struct KillReq with 1 element").text,
            "invalid length 1, expected struct KillReq with 1 element");
}

TEST(Fields, ParseKeepsFirstPositionLastValueAndReportsSyntax) {
  // The repeated "a" takes the later value 3 but stays in front of "b", where it first appeared.
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), R"({"a":3,"b":2})");
  EXPECT_FALSE(parse("{"));
}

// Holds nested records next to a raw JSON value, so the repeat checks can tell keys that belong to
// a record's table from keys that are mere data.
struct Outer {
  std::string name;
  std::vector<Rec> recs;
  Json raw;

  static const Table<Outer>& table() {
    static const Table<Outer> t("Outer", {
                                             field("name", &Outer::name),
                                             field("recs", &Outer::recs, Need::Default),
                                             field("raw", &Outer::raw, Need::Default),
                                         });
    return t;
  }
};

// Mixed access makes this record not standard-layout; its members must still be found where they
// sit, and a missing defaulted key keeps the value the read started from, not the blank record's.
class Mixed {
 public:
  std::string name;
  uint64_t count = 5;
  std::optional<std::vector<uint32_t>> ids;

  static const Table<Mixed>& table() {
    static const Table<Mixed> t("Mixed", {
                                             field("name", &Mixed::name),
                                             field("count", &Mixed::count, Need::Default),
                                             field("ids", &Mixed::ids, Need::Default, Write::OmitEmpty),
                                             field("tag", &Mixed::tag_, Need::Default),
                                         });
    return t;
  }
  const std::string& tag() const { return tag_; }

 private:
  std::string tag_ = "t";
};
// Fails the build if an edit makes Mixed standard-layout, since the test below would then no
// longer cover the case it is for.
static_assert(!std::is_standard_layout_v<Mixed>);

TEST(Fields, RecordsThatAreNotStandardLayoutReadFromTheirStartValues) {
  Mixed start;
  // 9 differs from the member's own initial 5, so the result shows which of the two a missing key
  // falls back to.
  start.count = 9;
  start.ids = std::vector<uint32_t>{1};
  auto r = Mixed::table().read(Json::parse(R"({"tag":"x","name":"n"})"), start);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 9u);
  EXPECT_FALSE(r->ids);  // a missing optional is absent, whatever the start held
  EXPECT_EQ(r->tag(), "x");
  EXPECT_EQ(dump(to_json(*r)), R"({"name":"n","count":9,"tag":"x"})");
  // The array stops before tag, so that member keeps its initial "t".
  auto positional = from_json<Mixed>(Json::parse(R"(["p",7,[4,5]])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(dump(to_json(*positional)), R"({"name":"p","count":7,"ids":[4,5],"tag":"t"})");
}

TEST(Fields, StrictTextRefusesRepeatsOfOwnFieldsOnly) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A repeat is refused only where the key names a field of the record being read, at the top or
  // inside recs. Unknown keys, and keys within the raw value, may repeat.
  const Case cases[] = {
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","x":1,"x":2})", ""},
      {R"({"name":"a","recs":[{"name":"r","rows":1,"rows":2}]})", "duplicate field `rows`"},
      // Keys after the nested record do not make its repeat go unseen.
      {R"({"recs":[{"name":"r","rows":1,"rows":2}],"name":"a","x":1,"y":2,"z":3})", "duplicate field `rows`"},
      {R"({"name":"a","recs":[{"name":"r","rows":1,"zz":1,"zz":2}]})", ""},
      {R"({"name":"a","raw":{"k":1,"k":2}})", ""},
      // The replaced value's notes go with it: the second "x" holds a clean object.
      {R"({"name":"a","x":{"rows":1,"rows":2},"x":{},"recs":[{"name":"r","rows":1}]})", ""},
  };
  for (const auto& c : cases) {
    auto r = from_text_unique<Outer>(c.text);
    EXPECT_EQ(r ? "" : r.error().text, c.error) << c.text;
  }
  // The plain reader accepts the same repeats: the last value wins, also inside raw, where "k"
  // keeps its first position ahead of "j".
  auto lax = from_text<Outer>(R"({"name":"a","name":"b","raw":{"k":1,"j":0,"k":2}})");
  ASSERT_TRUE(lax);
  EXPECT_EQ(lax->name, "b");
  EXPECT_EQ(dump(lax->raw), R"({"k":2,"j":0})");
}

TEST(Fields, DepthCapAndInfiniteNumbers) {
  // Builds n opening brackets followed by n closing ones, so the text is valid JSON and depth
  // alone decides: kMaxDepth levels pass and one more fails.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text, "recursion limit exceeded");
  auto deep_obj = parse(std::string(200000, '{'));
  ASSERT_FALSE(deep_obj);
  // These exceed the range of a double and must be refused rather than become infinity, also when
  // nested in an array.
  for (const char* t : {"1e400", "-1e400", "[1,1e309]"}) {
    auto r = parse(t);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().text.find("number overflow"), std::string::npos) << r.error().text;
  }
  // The largest finite double marks the accepted side of that limit.
  EXPECT_TRUE(parse("1.7976931348623157e308"));
}

TEST(Fields, FoundValueTexts) {
  struct Case {
    std::string json;
    std::string text;
  };
  // Floating values are shown without an exponent and with at least one decimal.
  // 18446744073709551616 is one above the largest unsigned 64-bit integer, so it is read as
  // floating point and shown with rounded digits. In strings a combining mark is kept after a
  // letter but escaped at the start, while the zero-width space is escaped in the middle too.
  const Case cases[] = {
      {"24.0", "floating point `24.0`"},
      {"1e3", "floating point `1000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"1.5", "floating point `1.5`"},
      {"-0.25", "floating point `-0.25`"},
      {"1e-7", "floating point `0.0000001`"},
      {"123.456e2", "floating point `12345.6`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"0.0", "floating point `0.0`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {R"("a\"b\\c\nd\te\u0000")", R"(string "a\"b\\c\nd\te\0")"},
      {R"("it's e\u0301 \u00e9 \u200b")", "string \"it's e\u0301 \u00e9 \\u{200b}\""},
      {R"("\u0301x")", R"(string "\u{301}x")"},
      {"[]", "sequence"},
      {"{}", "map"},
      {"true", "boolean `true`"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(unexpected(Json::parse(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace zor::fields

/*
 * Feeds TOML text to parse and checks either the tree of values that comes back or the error with
 * its text and position. Documents that must be accepted mostly go through parse_ok, which reports
 * a refusal as a test failure, and at then steps down the tree by key. Tables iterate in byte
 * order of their keys, and document_order recovers the written order. The later tests cover
 * limits: nesting stops at 128 levels, and characters outside ASCII are accepted only in strings,
 * quoted keys and comments, with positions still matching the text as written.
 */
#include "runtime/tomltree.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace zor::tomltree {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a refusal the
// caller gets a default Value, so the test runs on with the failure already recorded.
Value parse_ok(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().message(text));
  return v ? *v : Value{};
}

// The reference points into t, so keep the parsed document in a variable while using the result.
const Value& at(const Value& t, const std::string& key) {
  return t.as_table().at(key);
}

TEST(TomlTree, LiteralsBecomeKindsAndValues) {
  Value doc = parse_ok(R"(
s = "a\tb\u00e9"
lit = 'C:\path'
ml = """
two
lines"""
nul = "a\u0000b"
dec = -17
hex = 0xDEAD_beef
oct = 0o755
bin = 0b1010
big = 9223372036854775807
f = 6.25
exp = 1e3
pinf = +inf
ninf = -inf
nan = nan
yes = true
odt = 1979-05-27T07:32:00Z
odt2 = 1979-05-27 00:32:00.999999-07:00
ldt = 1979-05-27T07:32:00
ld = 1979-05-27
lt = 07:32:00.5
arr = [1, "two", [3]]
inl = { a = 1, b.c = 2 }
)");
  EXPECT_EQ(at(doc, "s").as_string(), "a\tb\xc3\xa9");
  EXPECT_EQ(at(doc, "lit").as_string(), "C:\\path");
  // A line break directly after the opening quotes is not part of a multi-line string, so the
  // value starts at "two".
  EXPECT_EQ(at(doc, "ml").as_string(), "two\nlines");
  // The length is given because a std::string built from a plain literal would stop at the zero
  // byte.
  EXPECT_EQ(at(doc, "nul").as_string(), std::string("a\0b", 3));
  EXPECT_EQ(at(doc, "dec").as_integer(), -17);
  EXPECT_EQ(at(doc, "hex").as_integer(), 0xDEADBEEF);
  // The leading zero makes this a C++ octal literal as well; both sides are 493.
  EXPECT_EQ(at(doc, "oct").as_integer(), 0755);
  EXPECT_EQ(at(doc, "bin").as_integer(), 10);
  EXPECT_EQ(at(doc, "big").as_integer(), INT64_MAX);
  EXPECT_EQ(at(doc, "f").as_float(), 6.25);
  EXPECT_EQ(at(doc, "exp").as_float(), 1000.0);
  EXPECT_TRUE(std::isinf(at(doc, "pinf").as_float()) && at(doc, "pinf").as_float() > 0);
  EXPECT_TRUE(std::isinf(at(doc, "ninf").as_float()) && at(doc, "ninf").as_float() < 0);
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(at(doc, "nan").as_float()));
  EXPECT_TRUE(at(doc, "yes").as_bool());

  // The three flags tell the kinds of date-time apart: a local date has only a date, a local time
  // only a time, a local date-time both, and just the offset forms carry an offset.
  struct Dt {
    const char* key;
    bool date, time, offset;
    const char* text;
  };
  for (const Dt& c :
       {Dt{"odt", true, true, true, "1979-05-27T07:32:00Z"},
        Dt{"odt2", true, true, true, "1979-05-27T00:32:00.999999-07:00"},
        Dt{"ldt", true, true, false, "1979-05-27T07:32:00"}, Dt{"ld", true, false, false, "1979-05-27"},
        Dt{"lt", false, true, false, "07:32:00.5"}}) {
    const Value& v = at(doc, c.key);
    ASSERT_TRUE(v.is_datetime()) << c.key;
    EXPECT_EQ(v.as_datetime().date.has_value(), c.date) << c.key;
    EXPECT_EQ(v.as_datetime().time.has_value(), c.time) << c.key;
    EXPECT_EQ(v.as_datetime().offset_minutes.has_value(), c.offset) << c.key;
    // The text is normalised only in its separator: odt2 is written with a space and comes back
    // with a `T`. `Z` stays `Z`, and fractions keep their digits.
    EXPECT_EQ(v.as_datetime().text(), c.text);
  }

  const Array& arr = at(doc, "arr").as_array();
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[1].as_string(), "two");
  EXPECT_EQ(arr[2].as_array()[0].as_integer(), 3);
  EXPECT_EQ(at(at(at(doc, "inl"), "b"), "c").as_integer(), 2);
}

TEST(TomlTree, TextKeepsDocumentOrderTreeKeepsByteOrder) {
  // beta first appears through [beta.inner], before alpha, and gets its own header only at the
  // end. It must keep the place of its first mention, so the written order is zeta, beta, alpha.
  Value doc = parse_ok("zeta = 1\n[beta.inner]\nx = 1\n[alpha]\ny = 2\n[beta]\nw = 3\n");
  std::vector<std::string> doc_keys, byte_keys;
  // The entries are pointers into the table, which therefore has to outlive the loop.
  for (const auto* e : document_order(doc.as_table())) doc_keys.push_back(e->first);
  for (const auto& [k, v] : doc.as_table()) byte_keys.push_back(k);
  EXPECT_EQ(doc_keys, (std::vector<std::string>{"zeta", "beta", "alpha"}));
  EXPECT_EQ(byte_keys, (std::vector<std::string>{"alpha", "beta", "zeta"}));

  std::vector<std::string> beta_keys;
  for (const auto* e : document_order(at(doc, "beta").as_table())) beta_keys.push_back(e->first);
  EXPECT_EQ(beta_keys, (std::vector<std::string>{"inner", "w"}));
}

TEST(TomlTree, PositionsDoNotTakePartInEquality) {
  Value a = parse_ok("x = [1, {y = 'z'}]");
  Table t;
  t.emplace("y", Value("z"));
  Table root;
  root.emplace("x", Value(Array{Value(1), Value(std::move(t))}));
  // The tree built by hand has no positions while the parsed one has, so the two are equal only if
  // comparison leaves positions out.
  EXPECT_EQ(a, Value(std::move(root)));
  // Shows that the parsed side really holds a position; without one the comparison above would
  // prove nothing.
  EXPECT_TRUE(at(a, "x").key_pos.known());
}

TEST(TomlTree, RefusalsCarryPositions) {
  struct Case {
    std::string text;
    uint32_t line;
  };
  const std::vector<Case> cases = {
      {"a = 1\nb = \n", 2},                              // syntax
      {"a = 1\na = 2\n", 2},                             // repeated key
      {"[t]\nx = 1\n[t]\n", 3},                          // repeated table
      {"a = 9223372036854775808\n", 1},                  // out of range
      {"a = 1\nb = \"\xff\"\n", 2},                      // not UTF-8
      {"a = 1\n" + std::string("b = 1979-13-01\n"), 2},  // no such month
      {"a = 1\nb = [ # c\n }\n", 3},                     // a brace where an array wants a value
      {"[[[t]]]\n", 1},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().pos.line, c.line) << c.text << ": " << v.error().text;
    std::string msg = v.error().message(c.text);
    EXPECT_NE(msg.find("TOML parse error at line " + std::to_string(c.line) + ", column "), std::string::npos)
        << msg;
    EXPECT_NE(msg.find(v.error().text), std::string::npos);
  }
}

TEST(TomlTree, DeepNestingIsRefusedWithoutACrash) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The rows with 100000 segments would exhaust the stack of a parser that recursed once per
  // level, so they must be refused before that depth is reached. The rows with 129 brackets or
  // braces are one past the limit.
  const std::vector<std::string> deep = {
      "a" + repeat(".a", 100000) + " = 1\n",
      "[" + repeat("a.", 100000) + "a]\n",
      "[[" + repeat("a.", 200) + "a]]\n",
      "x = " + repeat("[", 129) + repeat("]", 129) + "\n",
      "x = " + repeat("{a = ", 129) + "1" + repeat("}", 129) + "\n",
      "x = {" + repeat("a.", 128) + "b = 1}\n",  // 1 brace + 129 segments
      // Levels add up along the path: 100 key segments, then 100 more inside the inline table.
      "a" + repeat(".a", 99) + " = {" + repeat("b.", 99) + "b = 1}\n",
  };
  for (const std::string& text : deep) {
    auto v = parse(text);
    // Prints only the first 40 bytes, since some of these documents are about 200 KB long.
    ASSERT_FALSE(v) << text.substr(0, 40);
    EXPECT_EQ(v.error().text, "nesting deeper than 128 levels");
    EXPECT_EQ(v.error().pos.line, 1u);
  }

  // Keys under a header count from the header's own depth.
  auto under_header = parse("[" + repeat("h.", 99) + "h]\n" + "k" + repeat(".k", 99) + " = 1\n");
  ASSERT_FALSE(under_header);
  EXPECT_EQ(under_header.error().text, "nesting deeper than 128 levels");
  // The header has 100 segments and is fine alone. The key adds 100 more, so the error belongs to
  // the key's line.
  EXPECT_EQ(under_header.error().pos.line, 2u);

  // At the limit, and with dots and brackets inside strings and comments, nothing is refused.
  const std::vector<std::string> fine = {
      "a" + repeat(".a", 127) + " = 1\n",
      "[" + repeat("a.", 127) + "a]\n",
      "x = " + repeat("[", 128) + repeat("]", 128) + "\n",
      "[" + repeat("h.", 63) + "h]\n" + "k" + repeat(".k", 63) + " = 1\n",
      "s = \"" + repeat("[a.", 500) + "\"\n",
      "s = '" + repeat("{.", 500) + "'\n",
      "s = \"\"\"\n" + repeat("[[a.b.c\n", 300) + "\"\"\"\n",
      "s = '''" + repeat("x.[{", 300) + "'''\n",
      "# " + repeat("a.[{", 500) + "\nx = 1\n",
      "s = \"esc\\\"" + repeat(".[", 300) + "\"\n",
      "\"" + repeat("q.", 300) + "\" = 1\n",
  };
  // The row with a header and a dotted key adds up to exactly 128 levels, 64 from each. In the
  // later rows an escaped quote must not end its string, and a quoted key full of dots counts as
  // one segment.
  for (const std::string& text : fine) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text.substr(0, 40) << ": " << (v ? "" : v.error().text);
  }
}

TEST(TomlTree, NonAsciiOnlyInsideStringsAndComments) {
  // The TOML library misjudges such characters as white space where it tests for it.
  for (std::string text :
       {"\xc3\xa9 = 1\n", "a = 1 \xe3\x81\x82\n", "[t\xc5\xbd]\n", "\"a\"\xc3\xa9 = 1\n",
        "a = \"\"\"x\\\xc3\xa9\"\"\"\n", "a = \"\"\"x\\ \xc3\xa9\"\"\"\n", "a = [0\"x\xd3\x8d\"]\n",
        "a = \"\"\"x\\\n  \xc3\"\"\"\n"}) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    // rfind with start 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(v.error().text.rfind("non-ASCII character ", 0), 0u) << v.error().text;
  }
  // The accepted places are a byte order mark at the start, a comment, a string and a quoted key.
  // In b and c the backslash at the line end removes the break and the blanks after it, giving
  // "xy" and "z".
  Value doc = parse_ok(
      "\xef\xbb\xbf# caf\xc3\xa9\na = 'caf\xc3\xa9'\n\"\xe3\x81\x82\" = \"\"\"\xe3\x81\x82\"\"\"\n"
      "b = \"\"\"x\\\n   y\"\"\"\nc = \"\"\"z\\\n\"\"\"\n");
  EXPECT_EQ(at(doc, "a").as_string(), "caf\xc3\xa9");
  EXPECT_EQ(at(doc, "\xe3\x81\x82").as_string(), "\xe3\x81\x82");
  EXPECT_EQ(at(doc, "b").as_string(), "xy");
  EXPECT_EQ(at(doc, "c").as_string(), "z");
}

TEST(TomlTree, NonAsciiFirstAfterALineEndingBackslashKeepsItsValueAndPlaces) {
  Value one = parse_ok("a = \"\"\"x\\\n  \xc3\xa9 y\"\"\"\n");
  EXPECT_EQ(at(one, "a").as_string(), "x\xc3\xa9 y");

  // Characters of two, three and four bytes, one line break or several, and a value further
  // along the line, whose column is the one in the text as written.
  Value two = parse_ok(
      "u = \"\"\"a \\\n\t\n  \xc3\xbc\\\r\n   \xe6\x97\xa5\"\"\"\n"
      "arr = [\"\"\"\\\n  \xf0\x9f\x98\x80\"\"\", 7]\n");
  // The blank before the first backslash belongs to the value and stays; what follows each
  // backslash is dropped up to the next visible character, across a blank line or a CRLF break.
  EXPECT_EQ(at(two, "u").as_string(), "a \xc3\xbc\xe6\x97\xa5");
  const Array& arr = at(two, "arr").as_array();
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0].as_string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(arr[1].pos.line, 6u);
  // Columns count characters, not bytes: two blanks, the emoji, three quotes, a comma and a blank
  // put the 7 in column 9. Counting the emoji's four bytes would give 12.
  EXPECT_EQ(arr[1].pos.column, 9u);
}

}  // namespace
}  // namespace zor::tomltree

// The rules every manifest table reader shares, checked through real tables on both paths.
#include "runtime/tomlread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest_support.hpp"

namespace zor::tomlread {
namespace {

using testing::kAdapter;
using testing::outcome;

// One document with the outcome expected on each path. There are two outcome columns because the
// paths disagree in places: for `regex = 1` followed by `keywords = 2`, the text path reports the
// 1 and the tree path reports the 2.
struct Case {
  const char* what;
  std::string doc;
  std::string text;  // outcome on the text path
  std::string tree;  // outcome on the value-tree path
};

// Root keys of the case come before the [adapter] header so that they stay at the root.
std::string with_adapter(std::string_view rest) {
  // The line break in the middle is needed because many callers pass a last line without one, and
  // the [adapter] header must start on a line of its own. Rest may hold headers too, such as
  // [[hints]], since the [adapter] header then closes them.
  return std::string(rest) + "\n" + std::string(kAdapter);
}

// Reads each document twice, once per path. EXPECT rather than ASSERT lets the later rows run
// after a mismatch, and the message prints the row's label and document so that a failure can be
// traced to its row.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.doc, Path::Text), c.text) << c.what << " (text path)\n" << c.doc;
    EXPECT_EQ(outcome(c.doc, Path::Tree), c.tree) << c.what << " (value-tree path)\n" << c.doc;
  }
}

// Scalars are named with their kind and value, while a table or an array is named by kind alone
// ("map", "sequence"). An integer of the right kind but outside the field's range gets "invalid
// value" in place of "invalid type".
TEST(ReaderRules, InvalidTypeNamesTheValueFoundAndTheExpectation) {
  run({
      {"integer for a table", "adapter = 5", "invalid type: integer `5`, expected struct Adapter",
       "invalid type: integer `5`, expected struct Adapter"},
      {"integer for a map", with_adapter("hooks = 5"), "invalid type: integer `5`, expected a map",
       "invalid type: integer `5`, expected a map"},
      {"table for a list", with_adapter("hints = {}"), "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence"},
      {"float", with_adapter("[[hints]]\ntext = 2.0"),
       "invalid type: floating point `2.0`, expected a string",
       "invalid type: floating point `2.0`, expected a string"},
      {"float without exponent", with_adapter("[[hints]]\ntext = 1e20"),
       "invalid type: floating point `100000000000000000000.0`, expected a string",
       "invalid type: floating point `100000000000000000000.0`, expected a string"},
      {"float special", with_adapter("[[hints]]\ntext = -inf"),
       "invalid type: floating point `-inf`, expected a string",
       "invalid type: floating point `-inf`, expected a string"},
      {"boolean", with_adapter("[[hints]]\ntext = true"), "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string"},
      {"escaped string", with_adapter("[[hints]]\ntext = 't'\nregex = \"q\\\"b\\\\s\\n\\u0001\\u0085\""),
       "invalid type: string \"q\\\"b\\\\s\\n\\u{1}\\u{85}\", expected a boolean",
       "invalid type: string \"q\\\"b\\\\s\\n\\u{1}\\u{85}\", expected a boolean"},
      {"array for text", with_adapter("[[hints]]\ntext = [1]"), "invalid type: sequence, expected a string",
       "invalid type: sequence, expected a string"},
      {"list item", with_adapter("[[hints]]\ntext = 't'\nkeywords = ['a', 3]"),
       "invalid type: integer `3`, expected a string", "invalid type: integer `3`, expected a string"},
      {"negative count", with_adapter("[shell]\nspawn = 's'\nclose_timeout_ms = -1"),
       "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {"count beyond u32", with_adapter("[shell]\nspawn = 's'\nmax_instances_per_owner = 4294967296"),
       "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 at its limit", with_adapter("[shell]\nspawn = 's'\nmax_instances_per_owner = 4294967295"), "ok",
       "ok"},
  });
}

// Key names match by exact case, and a key that matches nothing is skipped whatever its value. A
// missing key is reported only after the values present have been read, so a wrong type wins over
// an absent required key.
TEST(ReaderRules, KeysMissingRepeatedUnknownAndFirstFault) {
  // In the row on each path's order, the text path meets keys as written and stops at `regex = 1`,
  // while the tree path meets them in byte order, where `keywords` precedes `regex`, and stops at
  // 2. The session row applies the same rule at the root: its fault is reported although there is
  // no adapter at all. The row with unknown keys may open [adapter.more] before [adapter], because
  // TOML lets a parent table be defined after its child.
  run({
      {"missing required key", with_adapter("[[hints]]\nkeywords = []"), "missing field `text`",
       "missing field `text`"},
      {"first missing in key order", "[adapter]\nkind = 'shell'", "missing field `name`",
       "missing field `name`"},
      {"other case is another key", "[adapter]\nName = 'x'\nversion = '1'\nmin_zor_core_version = '0'",
       "missing field `name`", "missing field `name`"},
      {"unknown keys of every kind are skipped",
       with_adapter(
           "extra = 1\n[adapter.more]\nx = [1, {a = 1979-05-27}]\n[[other]]\ny = 1\n[[hints]]\ntext = 't'\n"
           "priority = {a = 1}"),
       "ok", "ok"},
      {"a fault before the missing key", with_adapter("[[hints]]\nregex = 'no'"),
       "invalid type: string \"no\", expected a boolean", "invalid type: string \"no\", expected a boolean"},
      {"first fault in each path's order", with_adapter("[[hints]]\nregex = 1\nkeywords = 2"),
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `2`, expected a sequence"},
      {"faulty table before the missing adapter", "[session]\nself = 'x'",
       "invalid type: string \"x\", expected struct SessionRole",
       "invalid type: string \"x\", expected struct SessionRole"},
  });
}

// A struct may also be written as an array whose items fill its keys by position; for a hint these
// are keywords, text and regex. Items left off the end take defaults if their keys have them. The
// paths differ on surplus items: the text path ignores them, the tree path refuses them.
TEST(ReaderRules, ArrayFormShortExactAndSurplus) {
  // The length in a "too short" error is the position of the first required key left unfilled, not
  // the number of items given. `[[]]` holds an empty hint, whose keywords (position 0) may be
  // absent but whose text (position 1) may not, hence "invalid length 1". Likewise `adapter =
  // ['n']` fills position 0 and fails at position 2. On the tree path the surplus check comes
  // after the items are read, so the faulty 5 is reported rather than the length 4.
  run({
      {"empty: position of the first required key", with_adapter("hints = [[]]"),
       "invalid length 1, expected struct Hint with 3 elements",
       "invalid length 1, expected struct Hint with 3 elements"},
      {"short: defaults after the last item", with_adapter("hints = [[['k'], 't']]"), "ok", "ok"},
      {"exact", with_adapter("hints = [[['k'], 't', true]]"), "ok", "ok"},
      {"surplus", with_adapter("hints = [[['k'], 't', true, 4]]"), "ok",
       "invalid length 4, expected fewer elements in array"},
      {"surplus after a faulty item", with_adapter("hints = [[['k'], 5, true, 4]]"),
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {"header without keys", with_adapter("[message-idle-translation-binary]\n"), "missing field `path`",
       "missing field `path`"},
      {"one element", "adapter = ['n']", "invalid length 2, expected struct Adapter with 7 elements",
       "invalid length 2, expected struct Adapter with 7 elements"},
      {"singular length text", with_adapter("message-idle-translation-binary = []"),
       "invalid length 0, expected struct IdleTranslationBinary with 1 element",
       "invalid length 0, expected struct IdleTranslationBinary with 1 element"},
      {"no required key: never short", with_adapter("[shell]\nspawn = 's'\ntunnel = []\nsensory = []"), "ok",
       "ok"},
  });
}

// An enumerated value is either a string with the exact spelling or a table with one entry, whose
// key is the spelling and whose value is an empty table or empty array.
TEST(ReaderRules, EnumSpellingsAndTableForms) {
  auto kind = [](std::string_view v) {
    // The value is spliced in as raw TOML, so the caller supplies the quotes: `'shell'` gives a
    // string and `{shell = {}}` an inline table.
    return "[adapter]\nname='n'\nversion='1'\nmin_zor_core_version='0'\nkind = " + std::string(v);
  };
  // Two spellings are joined with "or"; three or more are listed after "one of" with commas, as
  // the broadcast and activity rows show.
  const std::string two = "`harness` or `shell`";
  // The key is checked before its payload, so `{deny = 5}` complains about `deny` and not about
  // the integer. The header row appends [adapter.kind] straight after kAdapter, which works only
  // while kAdapter ends in a line break and sets no kind itself. For a value that is neither
  // string nor table the two paths use different wording.
  run({
      {"spelling", kind("'shell'"), "ok", "ok"},
      {"other case", kind("'Shell'"), "unknown variant `Shell`, expected " + two,
       "unknown variant `Shell`, expected " + two},
      {"three spellings", with_adapter("[shell]\nspawn='s'\nbroadcast = 'same_node'"),
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`",
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
      {"four spellings", with_adapter("[inject]\nactivity = ['pty', 'PTY']"),
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`",
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`"},
      {"table with empty table", kind("{shell = {}}"), "ok", "ok"},
      {"table with empty array", kind("{harness = []}"), "ok", "ok"},
      {"header table", std::string(kAdapter) + "[adapter.kind]\nshell = {}\n", "ok", "ok"},
      {"no entry", kind("{}"), "wanted exactly 1 element, found 0 elements",
       "wanted exactly 1 element, found 0 elements"},
      {"two entries", kind("{shell = {}, harness = {}}"), "wanted exactly 1 element, more than 1 element",
       "wanted exactly 1 element, more than 1 element"},
      {"unknown key first", kind("{deny = 5}"), "unknown variant `deny`, expected " + two,
       "unknown variant `deny`, expected " + two},
      {"non-empty table", kind("{shell = {a = 1}}"), "expected empty table", "expected empty table"},
      {"non-empty array", kind("{shell = [1]}"), "expected empty array", "expected empty array"},
      {"other payload", kind("{shell = 1}"), "expected table, found integer",
       "expected table, found integer"},
      {"date-time payload", kind("{shell = 1979-05-27}"), "expected table, found datetime",
       "expected table, found datetime"},
      {"integer", kind("1"), "wanted string or table", "invalid type: unit variant, expected string only"},
      {"array", kind("['shell']"), "wanted string or table",
       "invalid type: unit variant, expected string only"},
  });
}

// The text path treats a date-time as a map without any key the reader knows, and the tree path
// treats it as a string. That one difference explains the rows: where a table is expected the text
// path goes on to defaults or a missing field, and where a text is expected only the tree path
// accepts the value.
TEST(ReaderRules, DateTimesInEachPositionOnEachPath) {
  // `session = 07:32:00` reads as ok on the text path because no key of that table is required,
  // while `history` fails there for want of `strategy`. An enumerated value refuses a date-time on
  // both paths. The last row shows that strings and profiles take one without complaint.
  run({
      // Where a table is expected.
      {"table with a required key", with_adapter("history = 1979-05-27"), "missing field `strategy`",
       "invalid type: string \"1979-05-27\", expected struct History"},
      {"table without required keys", with_adapter("session = 07:32:00"), "ok",
       "invalid type: string \"07:32:00\", expected struct Session"},
      {"root table", "adapter = 1979-05-27T07:32:00Z", "missing field `name`",
       "invalid type: string \"1979-05-27T07:32:00Z\", expected struct Adapter"},
      // Where a text is expected, alone or as a list element.
      {"text", with_adapter("[message-idle-translation-binary]\npath = 07:32:00"),
       "invalid type: map, expected a string", "ok"},
      {"list element",
       "[adapter]\nname='n'\nversion='1'\nmin_zor_core_version='0'\nhostable_types = [1979-05-27]",
       "invalid type: map, expected a string", "ok"},
      // Where an enumerated value is expected.
      {"enum", with_adapter("[identity]\nsession_id_source = 1979-05-27T07:32:00"), "wanted string or table",
       "invalid type: unit variant, expected string only"},
      // Elsewhere a date-time is a value of the wrong kind, described per path.
      {"boolean", with_adapter("[[hints]]\ntext = 't'\nregex = 1979-05-27"),
       "invalid type: map, expected a boolean", "invalid type: string \"1979-05-27\", expected a boolean"},
      {"held unchanged", with_adapter("[strings]\nwhen = 1979-05-27\n[profiles]\nat = 07:32:00"), "ok", "ok"},
  });

  // On the value-tree path the text a date-time stands for is its RFC 3339 text.
  auto m = testing::read_on(
      "[adapter]\nname='n'\nversion='1'\nmin_zor_core_version='0'\nhostable_types = "
      "[1979-05-27T07:32:00.25-01:30]",
      Path::Tree);
  // The result is dereferenced next, so a failed read has to end the test here.
  ASSERT_TRUE(m);
  // The fraction `.25` and the offset `-01:30` must survive as they were written, with no
  // conversion to UTC and no padding of digits.
  EXPECT_EQ(m->adapter.hostable_types, (std::vector<std::string>{"1979-05-27T07:32:00.25-01:30"}));
}

TEST(ReaderRules, ErrorsCarryTheirPlace) {
  // The fault is in the second hint, so that the line number and the list indexes can't pass by
  // being the first. That hint also lacks its text, but the wrong item is met earlier and is the
  // one reported.
  std::string doc = with_adapter("[[hints]]\ntext = 't'\n[[hints]]\nkeywords = ['a', 3]\n");
  auto text = testing::read_on(doc, Path::Text);
  ASSERT_FALSE(text);
  // The text error stores a position, and the document is passed in again so that the message can
  // quote the line at fault.
  std::string msg = text.error().message(doc);
  EXPECT_NE(msg.find("line 4, column 18"), std::string::npos) << msg;
  EXPECT_NE(msg.find("keywords = ['a', 3]"), std::string::npos) << msg;
  EXPECT_NE(msg.find("invalid type: integer `3`, expected a string"), std::string::npos) << msg;

  auto tree = testing::read_on(doc, Path::Tree);
  ASSERT_FALSE(tree);
  // On the tree path the message needs no document and gives the place as a key path. Its indexes
  // count from 0, so `hints[1].keywords[1]` is the second item of the second hint.
  EXPECT_EQ(tree.error().message(),
            "invalid type: integer `3`, expected a string for key `hints[1].keywords[1]`");
}

}  // namespace
}  // namespace zor::tomlread

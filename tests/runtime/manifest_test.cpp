/*
 * Takes adapter manifests through their whole life: TOML text is parsed, read into a Manifest,
 * validated, and written back as a TOML tree. Manifest::parse joins the first three steps and
 * stops at the first failure, so a read error hides any broken rule and an early rule hides later
 * ones. The writer tests build manifests in memory or read them without validation, because
 * writing does not depend on the rules. The last test closes the loop by reading the written tree
 * and comparing the manifests.
 */
#include "runtime/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest_support.hpp"

namespace zor::manifest {
namespace {

using testing::doc;
using testing::kAdapter;
using tomltree::Value;

std::string adapter(std::string_view name, std::string_view version, std::string_view extra = "") {
  return "[adapter]\nname = \"" + std::string(name) + "\"\nversion = \"" + std::string(version) +
         "\"\nmin_zor_core_version = \"0\"\n" + std::string(extra);
}

// "ok", or the whole display text of the failure.
std::string parse_outcome(std::string_view text) {
  // Success means that reading and validation both passed, unlike testing::outcome, which only
  // reads.
  auto m = Manifest::parse(text);
  return m ? "ok" : m.error().message();
}

TEST(Validate, EveryRuleWithItsMessage) {
  // The braces mark where the capability name goes; the three hex escapes are the UTF-8 bytes of a
  // long dash.
  const std::string cap_msg =
      "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` (remembered|always) "
      "\xE2\x80\x94 a class "
      "key only scopes a grant";
  auto cap = [&](std::string_view name) {
    // Works on a copy because replace changes the string, so the template can serve several names.
    // cap("a") begins with "[shell.capabilities.a]".
    std::string m = cap_msg;
    return m.replace(m.find("{}"), 2, name);
  };
  struct Case {
    std::string text;
    std::string message;  // empty: valid
  };
  // Required texts differ in strictness. Names, versions, the digest extractor and the idle binary
  // path must hold something besides white space, Unicode spaces included, whereas fetcher, an
  // injected value and the delegated command need only be present, so '' passes. A padded name is
  // accepted and quoted with its spaces. Capabilities and env entries are checked in key order,
  // not document order: "a" is reported although "b" is written first, and B comes before Z. The
  // digest takes locate_template as its source under any history strategy, here 'native'.
  const std::vector<Case> cases = {
      {adapter("   ", "1"), "adapter.name must not be empty"},
      {adapter("\\t\\n\\u3000\\u00a0\\u2028\\u0085", "1"), "adapter.name must not be empty"},
      {adapter(" x ", "1"), ""},
      {adapter("mock", ""), "adapter 'mock': version must not be empty"},
      {adapter(" x ", "\u2003"), "adapter ' x ': version must not be empty"},
      {adapter("mock", "1", "[shell]\nspawn = 's'\n"),
       "harness adapter 'mock' must not declare a [shell] section (set kind = \"shell\")"},
      {adapter("mock", "1", "kind = 'shell'\n"), "shell adapter 'mock' is missing its [shell] section"},
      {adapter("m", "1", "kind = 'shell'\n[shell]\nspawn = 's'\ntunnel.protocol = 'ssh'\n"),
       "[shell.tunnel]: `protocol` label needs `enable = true` \xE2\x80\x94 the label only describes an "
       "enabled "
       "tunnel's opaque wire"},
      {adapter("m", "1",
               "kind = 'shell'\n[shell]\nspawn = 's'\ntunnel = {protocol = 'ssh', enable = true}\n"),
       ""},
      {adapter("m", "1", "kind = 'shell'\n[shell]\nspawn = 's'\ntunnel.enable = true\n"), ""},
      {adapter("m", "1",
               "kind = 'shell'\n[shell]\nspawn = 's'\ncapabilities.b.class_key = 'k'\n"
               "capabilities.a.class_key = 'k'\n"),
       cap("a")},
      {adapter("m", "1",
               "kind = 'shell'\n[shell]\nspawn = 's'\ncapabilities.a = {class_key = 'k', "
               "require_approval = 'remembered'}\n"),
       ""},
      {doc("[history]\nstrategy = 'fetcher'"), "[history] strategy = \"fetcher\" requires `fetcher`"},
      {doc("[history]\nstrategy = 'fetcher'\nfetcher = ''"), ""},
      {doc("[history]\nstrategy = 'native'"), ""},
      {doc("[history]\nstrategy = 'locate_normalize'\nlocate_template = 't'"),
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {doc("[digest]\nextractor = ' '\nsource = 's'"), "[digest] requires a non-empty `extractor` command"},
      {doc("[digest]\nextractor = 'x'"),
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
       "adapter "
       "pushes via `api digest-entry` and declares no [digest])"},
      {doc("[digest]\nextractor = 'x'\n[history]\nstrategy = 'native'\nlocate_template = 't'"), ""},
      {doc("[digest]\nextractor = 'x'\nsource = 's'\nwindow_turns = 0"),
       "[digest] `window_turns` must be greater than 0"},
      {doc("[digest]\nextractor = 'x'\nsource = 's'\nwindow_turns = 1"), ""},
      {doc("[message-idle-translation-binary]\npath = ' '"),
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
       "translation "
       "binary)"},
      {doc("[env.TOKEN]\ndirection = 'inject'"), "[env.TOKEN] direction = \"inject\" requires a `value`"},
      {doc("[env.TOKEN]\ndirection = 'inject'\nvalue = ''"), ""},
      {doc("[env.TOKEN]\ndirection = 'read'"), ""},
      {doc("[env.Z]\ndirection = 'inject'\n[env.B]\ndirection = 'inject'"),
       "[env.B] direction = \"inject\" requires a `value`"},
      {doc("[update]\navenue = 'delegated'"), "[update] avenue = \"delegated\" requires `command`"},
      {doc("[update]\navenue = 'delegated'\ncommand = ''"), ""},
      {doc("[update]\navenue = 'file_pull'"), "[update] avenue = \"file_pull\" requires `repo`"},
      {doc("[update]\navenue = 'file_pull'\nrepo = 'r'"),
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {doc("[update]\navenue = 'file_pull'\nrepo = 'r'\nsigning_key = 'k'"), ""},
      {doc("[update]\navenue = 'gh_release'"),
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},
      {doc("[update]\navenue = 'gh_release'\nrepo = 'u/r'"), ""},
  };
  for (const Case& c : cases) {
    // Validation failures carry a fixed prefix, so the cases list only the part that belongs to
    // the rule.
    std::string want = c.message.empty() ? "ok" : "manifest invalid: " + c.message;
    EXPECT_EQ(parse_outcome(c.text), want) << c.text;
  }
}

TEST(Validate, FirstRuleWins) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each document breaks at least two rules, and the one reported shows the order of the checks.
  // Name comes before version, and version before a missing [shell]. The tunnel label comes before
  // capabilities and history, followed by digest, the idle binary, env and update in turn.
  // Reordering the checks changes which message a user sees, and these rows then fail.
  const std::vector<Case> cases = {
      {adapter(" ", "", "kind = 'shell'\n[update]\navenue = 'file_pull'\n"),
       "adapter.name must not be empty"},
      {adapter("m", "", "kind = 'shell'\n"), "adapter 'm': version must not be empty"},
      {adapter("m", "1",
               "kind = 'shell'\n[shell]\nspawn = 's'\ntunnel.protocol = 'p'\ncapabilities.a.class_key = 'k'\n"
               "[history]\nstrategy = 'fetcher'\n"),
       "[shell.tunnel]: `protocol` label needs `enable = true` \xE2\x80\x94 the label only describes an "
       "enabled "
       "tunnel's opaque wire"},
      {doc("[history]\nstrategy = 'fetcher'\n[digest]\nextractor = ''"),
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {doc("[digest]\nextractor = 'x'\nwindow_turns = 0\n[message-idle-translation-binary]\npath = ''"),
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less "
       "adapter "
       "pushes via `api digest-entry` and declares no [digest])"},
      {doc("[message-idle-translation-binary]\npath = ''\n[env.X]\ndirection = 'inject'"),
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
       "translation "
       "binary)"},
      {doc("[env.X]\ndirection = 'inject'\n[update]\navenue = 'gh_release'"),
       "[env.X] direction = \"inject\" requires a `value`"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_outcome(c.text), "manifest invalid: " + c.message) << c.text;
}

TEST(Parse, ReadFailuresAreParseErrorsAndSkipValidation) {
  // The three texts fail in different ways: bad syntax, no adapter table, and an unknown avenue.
  // The last also has a blank name, which would break a rule, yet the read error is reported
  // because validation is never reached. The literals are wrapped in std::string because a braced
  // list in a range loop needs a single element type.
  for (std::string text : {std::string("this is = = not toml"), std::string("[session]\n"),
                           adapter(" ", "1", "[update]\navenue = 'ftp'\n")}) {
    auto m = Manifest::parse(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().kind(), ManifestError::Kind::Parse) << text;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
    // the line number after it varies by document.
    EXPECT_EQ(m.error().message().rfind("manifest parse error: TOML parse error at line ", 0), 0u)
        << m.error().message();
  }
  auto m = Manifest::parse(adapter(" ", "1", "[update]\navenue = 'ftp'\n"));
  // The detail also carries the position in the text, so only the wording about the variant is
  // looked for.
  EXPECT_NE(m.error().detail().find(
                "unknown variant `ftp`, expected one of `delegated`, `file_pull`, `gh_release`"),
            std::string::npos);
  EXPECT_EQ(ManifestError::unknown_profile("fast").message(), "unknown adapter profile 'fast'");
}

TEST(Enums, TextsBothWays) {
  EXPECT_EQ(tomlread::to_text(Broadcast::SameNode), "same-node");
  EXPECT_EQ(tomlread::to_text(InjectMethod::Http), "http");
  // Matching is case-sensitive: "approve" is accepted and "Approve" is not. The refusal joins two
  // choices with "or" and lists three as "one of".
  EXPECT_EQ(tomlread::from_text<OverCap>("approve"), OverCap::Approve);
  EXPECT_EQ(tomlread::from_text<OverCap>("Approve").error(),
            "unknown variant `Approve`, expected `reject` or `approve`");
  EXPECT_EQ(tomlread::from_text<ShellApproval>("Always").error(),
            "unknown variant `Always`, expected one of `none`, `remembered`, `always`");
  // The display name is the capitalised enumerator, not the text used in a manifest, so it must
  // not be written into one.
  EXPECT_EQ(display_name(ShellApproval::Remembered), "Remembered");
  EXPECT_EQ(display_name(OverCap::Reject), "Reject");
}

// The tree that the writer should produce, given as TOML text.
Value tree_of(std::string_view text) {
  // A fatal assertion cannot be used in a function that returns a value. A bad text is therefore
  // recorded as a failure and an empty value returned, which lets the caller go on.
  auto v = tomltree::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value{};
}

Value written(const Manifest& m) {
  // Writing can fail, for example on a count that TOML cannot hold, so the result is checked
  // before it is opened.
  auto v = m.to_toml_value();
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? *v : Value{};
}

// Sets only the adapter's own fields, in the order name, kind, version, minimum core version.
// Everything else keeps its initial value, so whatever else appears in a written tree comes from
// what a test adds.
Manifest minimal() {
  Manifest m;
  m.adapter = Adapter{"n", AdapterKind::Harness, "1", "0"};
  return m;
}

TEST(Writer, LeavesOutWhatReadsBackByDefault) {
  // The kind is written even though a document without it reads as a harness, so leaving out
  // defaults does not apply to this key.
  const char* kAdapterTree =
      "[adapter]\nname = 'n'\nkind = 'harness'\nversion = '1'\nmin_zor_core_version = '0'\n";
  EXPECT_EQ(written(minimal()), tree_of(kAdapterTree));

  // Fills many sections with as little as possible. The result would not validate, since a harness
  // may not have a [shell] and file_pull needs a repo, but to_toml_value writes it all the same.
  Manifest m = minimal();
  m.shell = Shell{"s"};
  // An entry with nothing set must still be written as an empty table, or the capability would be
  // gone after reading back.
  m.shell->capabilities["c"] = ShellCapability{};
  m.hooks["h"] = Hook{"f"};
  m.inject = Inject{};
  // An empty string that was set is not the same as an unset one: commune_dir appears as '', while
  // signoff_dir, never set, is left out.
  m.session.commune_dir = "";
  m.digest = Digest{"x", std::nullopt, std::nullopt, std::nullopt, false};
  m.update = Update{UpdateAvenue::FilePull};
  m.history = History{HistoryStrategy::Native};
  m.shell->pre_close = "";
  // Plain flags are written even when false, but empty lists, unset optionals and the default
  // approval and over-cap settings are left out. The [inject] table stays although it is empty,
  // because its presence is itself part of the manifest.
  EXPECT_EQ(written(m),
            tree_of(std::string(kAdapterTree) +
                    "[shell]\nspawn = 's'\nephemeral = false\npersistent = false\ncan_shutdown = false\n"
                    "pre_close = ''\n[shell.capabilities.c]\n[hooks.h]\nfires = 'f'\ncan_inject = false\n"
                    "[inject]\n[session]\ncommune_dir = ''\n[digest]\nextractor = 'x'\n"
                    "sprint_collapse = false\n[update]\navenue = 'file_pull'\nself_verifies = false\n"
                    "version_check = false\n[history]\nstrategy = 'native'\n"));

  // Now the settings missing above differ from their defaults, so each must appear. The tunnel is
  // written with enable = false because its label alone makes the table worth keeping.
  Shell s{"s"};
  s.require_approval = ShellApproval::Remembered;
  s.over_cap = OverCap::Approve;
  s.tunnel = Tunnel{false, "p"};
  s.sensory.types = {"t"};
  m = minimal();
  m.adapter.kind = AdapterKind::Shell;
  m.shell = s;
  // The expected text has no table header, so its root table can be compared directly with the
  // value under "shell".
  EXPECT_EQ(
      written(m).as_table().at("shell"),
      tree_of(
          "spawn = 's'\nephemeral = false\npersistent = false\ncan_shutdown = false\n"
          "require_approval = 'remembered'\nover_cap = 'approve'\ntunnel = {enable = false, protocol = 'p'}\n"
          "sensory = {types = ['t']}\n"));
  // With no label set, only enable is written, not an empty protocol.
  m.shell->tunnel = Tunnel{true};
  EXPECT_EQ(written(m).as_table().at("shell").as_table().at("tunnel"), tree_of("enable = true"));
}

TEST(Writer, CountsBeyondTheLargestTomlInteger) {
  Manifest m = minimal();
  m.adapter.kind = AdapterKind::Shell;
  m.shell = Shell{"s"};
  // TOML integers are signed 64-bit while this field is unsigned. 9223372036854775807, which is
  // 2^63 - 1, is the last value that fits.
  m.shell->close_timeout_ms = 9223372036854775807ull;
  EXPECT_EQ(written(m).as_table().at("shell").as_table().at("close_timeout_ms"), Value(INT64_MAX));
  // One more cannot be represented. The whole write then fails, rather than wrapping to a negative
  // number or dropping the key.
  m.shell->close_timeout_ms = 9223372036854775808ull;
  auto v = m.to_toml_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "u64 value was too large");
}

// Manifests that between them use every key; each is read from text, written, and read back from
// the written tree.
const char* const kCorpus[] = {
    R"(
[adapter]
name = "full"
kind = "shell"
version = "2.1"
min_zor_core_version = "0.9"
hostable_types = ["a", "b"]
shortcut_basename = "fl"
host_binaries = ["bin", "bin"]
[hooks.z]
fires = "on-z"
reads = ["r1"]
can_inject = true
[hooks.a]
fires = ""
[session]
commune_dir = "{home}/commune"
signoff_dir = ""
[session.self]
command = "agent --id {id}"
cwd = "{cwd}"
recursion_guard_env = "GUARD"
detach = true
env_remove = ["A", "B"]
keys = ["id", "cwd"]
[session.resume]
command = "r"
[session.psyche_init]
command = "p"
[session.psyche_resume]
command = "pr"
[session.echo_commune]
command = "e"
[session.signoff]
command = "s"
[session.notif]
command = "n"
[env.TOKEN]
direction = "inject"
value = "v"
channel = "c"
[env.READ_ME]
direction = "read"
[history]
strategy = "locate_normalize"
fetcher = "f"
locate_template = "t"
normalize_command = "n"
[digest]
extractor = "x"
source = "s"
window_turns = 3
arg_truncation = 9223372036854775807
sprint_collapse = true
[inject]
activity = ["pty", "hook", "relay", "http"]
idle = ["http"]
[message-idle-translation-binary]
path = "/opt/tx"
[identity]
session_id_source = "uuid_inject"
parent_ancestor_name = "parent"
[update]
avenue = "file_pull"
command = "c"
repo = "r"
path_regex = ".*"
asset = "a"
signing_key = "k"
self_verifies = true
version_check = true
uninstall = "u"
[shell]
spawn = "sh"
ephemeral = true
broadcast = "same-node"
command_receipt = "relay"
pre_close = "bye"
close_timeout_ms = 1500
persistent = true
wake_command = "wake"
can_shutdown = true
require_approval = "always"
max_instances_per_owner = 4294967295
over_cap = "approve"
[shell.capabilities.deploy]
args = ["--now"]
require_approval = "remembered"
class_key = "deploy"
[shell.capabilities.empty]
[shell.sensory]
types = ["screen"]
[shell.drive]
types = ["keys"]
[shell.tunnel]
enable = true
protocol = "ssh"
[profiles]
plain = "x"
[profiles.fast.shell]
over_cap = "reject"
[strings]
greeting = "hi\u0000there"
nested = { list = [1, 2.5, true, "s"], when = 1979-05-27T07:32:00Z, t = 07:32:00 }
[[hints]]
keywords = ["k"]
text = "t"
regex = true
[[hints]]
text = "second"
)",
    "[adapter]\nname = 'n'\nversion = '1'\nmin_zor_core_version = '0'\n",
    "adapter = ['n', 'shell', '1', '0']\nshell = ['s']\ninject = [[], ['pty']]\n[session]\nsignoff_dir = "
    "'d'\n",
    "[adapter]\nname='n'\nversion='1'\nmin_zor_core_version='0'\n[shell]\nspawn=''\ntunnel.protocol=''\n"
    "capabilities.c.args=[]\n[digest]\nextractor=''\nsprint_collapse=false\n",
};

TEST(Writer, ReadingTheWrittenTreeGivesBackTheManifest) {
  // The corpus mixes forms that must all survive: a document with every section, a minimal one,
  // one that gives records as arrays by position, and one with empty strings and lists. What is
  // compared is the manifest, not the TOML, since the writer may choose another form, such as
  // tables for those arrays.
  for (const char* text : kCorpus) {
    // Reads without validating, because the last document declares a [shell] while its kind
    // defaults to harness, which Manifest::parse refuses.
    auto read = testing::read_on(text, tomlread::Path::Text);
    ASSERT_TRUE(read) << text << "\n" << read.error().message(text);
    auto tree = read->to_toml_value();
    ASSERT_TRUE(tree) << tree.error().message();
    // The written tree was built in memory and has no source text behind it, so it is read on the
    // tree path.
    auto back = read_manifest(*tree, tomlread::Path::Tree);
    ASSERT_TRUE(back) << back.error().message();
    // A key that the writer drops without its being the default, or writes in a form the reader
    // takes differently, shows up here as a difference.
    EXPECT_EQ(*back, *read) << text;
    // Written once more, the tree is the same.
    EXPECT_EQ(*back->to_toml_value(), *tree);
  }
  // The full manifest also passes validation, so Manifest::parse accepts it.
  EXPECT_EQ(parse_outcome(kCorpus[0]), "ok");
}

}  // namespace
}  // namespace zor::manifest

// Each manifest table's keys, defaults, forms and refusals, read on both paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manifest_support.hpp"

namespace zor::manifest {
namespace {

using testing::doc;
using testing::kAdapter;
using testing::outcome;
using testing::read_both;
using tomlread::Path;

// One refused or divergent document: what labels the case in a failure message, doc is the
// manifest text, and text and tree are the exact outcomes wanted from the two read paths. The
// outcome "ok" stands for a read that is accepted, so a case can also record that one path takes
// what the other refuses.
struct Fail {
  const char* what;
  std::string doc;
  std::string text;
  std::string tree;  // empty: same as text
};

// Runs each case through both paths and compares whole messages, so wording, backquotes and
// element counts are all part of what is pinned. The checks are EXPECT rather than ASSERT, so one
// mismatch does not hide the cases after it.
void expect_fails(const std::vector<Fail>& cases) {
  for (const Fail& c : cases) {
    EXPECT_EQ(outcome(c.doc, Path::Text), c.text) << c.what << " (text path)";
    // Because an empty tree falls back to text, a case cannot ask for an empty outcome on the
    // value-tree path alone.
    EXPECT_EQ(outcome(c.doc, Path::Tree), c.tree.empty() ? c.text : c.tree) << c.what << " (value-tree path)";
  }
}

// Compares against a default-constructed Manifest with only the adapter filled in, so a table or
// key that reads as something other than its struct default when absent shows up here.
TEST(Tables, SmallestManifestTakesEveryDefault) {
  Manifest m = read_both(kAdapter);
  Manifest want;
  // Values stand in the same order as the array form of the table: name, kind, version,
  // min_zor_core_version, then the optional trailing fields.
  want.adapter = Adapter{"mock", AdapterKind::Harness, "1", "0", {}, std::nullopt, {}};
  EXPECT_EQ(m, want);
  EXPECT_TRUE(m.session.is_empty());
  EXPECT_TRUE(m.session.roles().empty());

  // Table names match by exact case. [Adapter] is passed over as an unknown table, so the fault
  // reported is the missing `adapter` and not anything inside the misnamed one.
  expect_fails({
      {"empty text", "", "missing field `adapter`", ""},
      {"other case of adapter", "[Adapter]\nname='n'", "missing field `adapter`", ""},
  });
  // The underscore spelling of the hyphenated key is just an unknown key.
  Manifest u = read_both(doc("[message_idle_translation_binary]\npath = 'x'"));
  EXPECT_FALSE(u.message_idle_translation_binary);
}

// Reads two documents. The first gives optional keys an empty string, 0 or false and expects a
// present optional holding that value; the second gives only the required keys and expects the
// optionals unset. Code that treats "" or 0 as "not given" would fail the first half.
TEST(Tables, AbsentDiffersFromEmptyForEveryOptional) {
  Manifest m = read_both(R"(
[adapter]
name = ""
version = ""
min_zor_core_version = ""
shortcut_basename = ""
[session]
commune_dir = ""
signoff_dir = ""
[session.self]
command = ""
cwd = ""
recursion_guard_env = ""
[env.E]
direction = "read"
value = ""
channel = ""
[history]
strategy = "native"
fetcher = ""
locate_template = ""
normalize_command = ""
[digest]
extractor = ""
source = ""
window_turns = 0
arg_truncation = 0
sprint_collapse = false
[inject]
[message-idle-translation-binary]
path = ""
[identity]
session_id_source = "post_spawn"
parent_ancestor_name = ""
[update]
avenue = "delegated"
command = ""
repo = ""
path_regex = ""
asset = ""
signing_key = ""
uninstall = ""
[shell]
spawn = ""
broadcast = "none"
command_receipt = "http"
pre_close = ""
close_timeout_ms = 0
wake_command = ""
max_instances_per_owner = 0
[shell.capabilities.c]
class_key = ""
[shell.tunnel]
protocol = ""
)");
  // An unset optional never equals a value, so comparing with "" proves both that the key was seen
  // and that its text was kept.
  EXPECT_EQ(m.adapter.shortcut_basename, "");
  EXPECT_EQ(m.session.commune_dir, "");
  EXPECT_EQ(m.session.signoff_dir, "");
  // ASSERT ends the test here if the role is absent, since the next lines dereference it.
  ASSERT_TRUE(m.session.self);
  EXPECT_EQ(m.session.self->cwd, "");
  EXPECT_EQ(m.session.self->recursion_guard_env, "");
  EXPECT_EQ(m.env.at("E"), (EnvVar{EnvDirection::Read, "", ""}));
  EXPECT_EQ(m.history, (History{HistoryStrategy::Native, "", "", ""}));
  EXPECT_EQ(m.digest, (Digest{"", "", 0, 0, false}));
  // A bare [inject] header is enough to make the optional present, with both lists empty. The
  // second document has no such header and expects the optional to be unset.
  EXPECT_EQ(m.inject, Inject{});
  EXPECT_EQ(m.message_idle_translation_binary, IdleTranslationBinary{""});
  EXPECT_EQ(m.identity, (Identity{SessionIdSource::PostSpawn, ""}));
  // The two flags are not in the document, so false is their default. They are plain booleans,
  // unlike the text fields around them, and cannot tell absent from false.
  EXPECT_EQ(m.update, (Update{UpdateAvenue::Delegated, "", "", "", "", "", false, false, ""}));
  ASSERT_TRUE(m.shell);
  EXPECT_EQ(m.shell->broadcast, Broadcast::None);
  EXPECT_EQ(m.shell->command_receipt, CommandReceipt::Http);
  EXPECT_EQ(m.shell->pre_close, "");
  EXPECT_EQ(m.shell->close_timeout_ms, 0u);
  EXPECT_EQ(m.shell->wake_command, "");
  EXPECT_EQ(m.shell->max_instances_per_owner, 0u);
  EXPECT_EQ(m.shell->capabilities.at("c").class_key, "");
  EXPECT_EQ(m.shell->tunnel.protocol, "");

  // Each table here carries just its required keys. [shell.capabilities.c] has none, so its header
  // alone is a complete table.
  Manifest bare =
      read_both(doc("[session.self]\ncommand = 'c'\n[env.E]\ndirection = 'read'\n[history]\nstrategy = "
                    "'native'\n[digest]\nextractor = 'x'\n[identity]\nsession_id_source = 'uuid_inject'\n"
                    "[update]\navenue = 'gh_release'\n[shell]\nspawn = 's'\n[shell.capabilities.c]\n"));
  EXPECT_EQ(bare.session.self, SessionRole{"c"});
  EXPECT_EQ(bare.env.at("E"), EnvVar{EnvDirection::Read});
  EXPECT_EQ(bare.history, History{HistoryStrategy::Native});
  EXPECT_EQ(bare.digest, Digest{"x"});
  // This flag has three states: true, false and not given. The first document sets it to false and
  // gets a present false, while here it must stay unset.
  EXPECT_FALSE(bare.digest->sprint_collapse.has_value());
  EXPECT_EQ(bare.identity, Identity{SessionIdSource::UuidInject});
  EXPECT_EQ(bare.update, Update{UpdateAvenue::GhRelease});
  EXPECT_FALSE(bare.inject);
  EXPECT_FALSE(bare.message_idle_translation_binary);
  // An empty capability header still creates a map entry, so the expected shell needs a default
  // ShellCapability under "c" and not an empty map.
  Shell want_shell{"s"};
  want_shell.capabilities["c"] = ShellCapability{};
  EXPECT_EQ(bare.shell, want_shell);
}

// A struct table may also be written as an array whose items fill the fields by position. Trailing
// optional fields may be left off, so four items are enough here and seven fill the struct.
TEST(Tables, Adapter) {
  Manifest m = read_both("adapter = ['n', 'shell', '1', '0']");
  EXPECT_EQ(m.adapter, (Adapter{"n", AdapterKind::Shell, "1", "0"}));
  m = read_both("adapter = ['n', 'harness', '1', '0', ['a'], 'sc', ['b']]");
  EXPECT_EQ(m.adapter, (Adapter{"n", AdapterKind::Harness, "1", "0", {"a"}, "sc", {"b"}}));
  // An enum value may be written as a table with one key, the spelling, holding an empty table.
  // This reads the same as kind = 'shell'.
  m = read_both("[adapter]\nname='n'\nversion='1'\nmin_zor_core_version='0'\nkind = {shell = {}}");
  EXPECT_EQ(m.adapter.kind, AdapterKind::Shell);

  // Position decides meaning in the array form: in ['n', '1', '0', '0'] the second item is read as
  // the kind, hence the unknown variant `1`. Too few items fail alike on both paths, but a surplus
  // item is ignored by the text path and refused by the value-tree path. When several required
  // keys are missing, the first in field order is named, so `version` comes before
  // min_zor_core_version.
  expect_fails({
      {"kind out of place", "adapter = ['n', '1', '0', '0']",
       "unknown variant `1`, expected `harness` or `shell`", ""},
      {"empty array", "adapter = []", "invalid length 0, expected struct Adapter with 7 elements", ""},
      {"three items", "adapter = ['n', 'shell', '1']",
       "invalid length 3, expected struct Adapter with 7 elements", ""},
      {"eight items", "adapter = ['n', 'shell', '1', '0', [], 's', [], 8]", "ok",
       "invalid length 8, expected fewer elements in array"},
      {"version reported before min", "[adapter]\nname = 'n'", "missing field `version`", ""},
      {"list given a text",
       "[adapter]\nname='n'\nversion='1'\nmin_zor_core_version='0'\nhostable_types = 'x'",
       "invalid type: string \"x\", expected a sequence", ""},
  });
}

// Role names are exact: Self, echo-commune and extra are unknown keys here, and the contents of
// unknown tables are not checked, which is why command = 5 under extra does no harm.
TEST(Tables, SessionAndRoles) {
  Manifest m =
      read_both(doc("[session.echo_commune]\ncommand = 'e'\n[session.psyche_init]\ncommand = 'cmd /C rem'\n"
                    "cwd = '{psyche_dir}'\nkeys = []\n[session.Self]\ncommand = 'x'\n[session.echo-commune]\n"
                    "[session.extra]\ncommand = 5\n"));
  // roles() lists only the roles that are present, in a fixed order of its own. The document names
  // echo_commune first, yet psyche_init comes out first.
  auto roles = m.session.roles();
  // Guards the indexing below; a shorter list would otherwise be read out of bounds.
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].first, "psyche_init");
  EXPECT_EQ(*roles[0].second, (SessionRole{"cmd /C rem", "{psyche_dir}"}));
  EXPECT_EQ(roles[1].first, "echo_commune");
  EXPECT_FALSE(m.session.self);

  // Emptiness goes by whether a field is set, not by its content, so a directory given as ""
  // already makes the session non-empty.
  Session only_dir;
  only_dir.commune_dir = "";
  EXPECT_FALSE(only_dir.is_empty());

  // Every role key reads the same table alike; the array forms fill keys in declaration order.
  for (const char* key :
       {"self", "resume", "psyche_init", "psyche_resume", "echo_commune", "signoff", "notif"}) {
    // Six items fill a whole role: command, cwd, recursion_guard_env, the detach flag, then two
    // lists. Using a different value for each makes a swapped pair of fields visible.
    Manifest r = read_both(doc(std::string("[session]\n") + key + " = ['c', 'd', 'G', true, ['X'], ['k']]"));
    ASSERT_EQ(r.session.roles().size(), 1u);
    EXPECT_EQ(r.session.roles()[0].first, key);
    EXPECT_EQ(*r.session.roles()[0].second, (SessionRole{"c", "d", "G", true, {"X"}, {"k"}}));
  }
  // The array form of the session starts with the two directories, and the roles follow with self
  // first. Forms can be mixed, so the third item is itself an inline table.
  Manifest arr = read_both(doc("session = ['in', 'out', {command = 's'}]"));
  EXPECT_EQ(arr.session.commune_dir, "in");
  EXPECT_EQ(arr.session.signoff_dir, "out");
  EXPECT_EQ(arr.session.self, SessionRole{"s"});
  // An empty array is accepted because no session field is required. The same form fails for the
  // adapter and for a role, which have required fields.
  EXPECT_TRUE(read_both(doc("session = []")).session.is_empty());

  // [[session.self]] is an array holding one table, so it is read by position and the table lands
  // where the command text belongs: "invalid type: map, expected a string". A session has nine
  // fields, two directories and seven roles, so the tenth item is the surplus one. A date splits
  // the paths: the text path treats it like a table without the wanted keys and misses `command`,
  // while the value-tree path sees a string.
  expect_fails({
      {"role as text", doc("[session]\nself = 'run me'"),
       "invalid type: string \"run me\", expected struct SessionRole", ""},
      {"role without command",
       doc("[session.self]\ncwd = 'x'\ndetach = false\nenv_remove = []\nkeys = []\n"
           "recursion_guard_env = 'G'"),
       "missing field `command`", ""},
      {"detach as text", doc("[session.self]\ncommand = 'c'\ndetach = 'true'"),
       "invalid type: string \"true\", expected a boolean", ""},
      {"env_remove item", doc("[session.self]\ncommand = 'c'\nenv_remove = ['A', 2]"),
       "invalid type: integer `2`, expected a string", ""},
      {"role as an array of tables", doc("[[session.self]]\ncommand = 'c'"),
       "invalid type: map, expected a string", ""},
      {"empty role array", doc("[session]\nself = []"),
       "invalid length 0, expected struct SessionRole with 6 elements", ""},
      {"seven items", doc("[session]\nself = ['c', 'd', 'G', true, [], [], 7]"), "ok",
       "invalid length 7, expected fewer elements in array"},
      {"ten session items",
       doc("session = ['a', 'b', {command='c'}, {command='c'}, {command='c'}, {command='c'}, "
           "{command='c'}, {command='c'}, {command='c'}, 10]"),
       "ok", "invalid length 10, expected fewer elements in array"},
      {"directory as number", doc("[session]\ncommune_dir = 5"),
       "invalid type: integer `5`, expected a string", ""},
      {"session as boolean", doc("session = true"), "invalid type: boolean `true`, expected struct Session",
       ""},
      {"role as date", doc("[session]\nself = 1979-05-27"), "missing field `command`",
       "invalid type: string \"1979-05-27\", expected struct SessionRole"},
  });
}

// Mixes the two ways to write an enum with misspelt keys such as fetchr, activty and Path, which
// must be ignored whatever their value. An empty array works as the payload of the table form just
// as an empty table does.
TEST(Tables, IdentityUpdateHistoryInjectIdleBinary) {
  Manifest m =
      read_both(doc("[identity]\nsession_id_source = {uuid_inject = []}\n"
                    "[update]\navenue = 'gh_release'\nrepo = 'u/r'\nasset = 'a'\nself_verifies = true\n"
                    "[history]\nstrategy = {native = {}}\nfetchr = 'ignored'\n"
                    "[inject]\nactivity = ['pty', 'hook', 'pty']\nidle = [{relay = {}}]\nactivty = 5\n"
                    "[message-idle-translation-binary]\npath = 'p'\nPath = 'q'\n"));
  EXPECT_EQ(m.identity, Identity{SessionIdSource::UuidInject});
  EXPECT_EQ(m.update,
            (Update{UpdateAvenue::GhRelease, std::nullopt, "u/r", std::nullopt, "a", std::nullopt, true}));
  EXPECT_EQ(m.history, History{HistoryStrategy::Native});
  // The lists keep document order and repeats, so 'pty' given twice stays twice; they are not
  // sets.
  EXPECT_EQ(m.inject,
            (Inject{{InjectMethod::Pty, InjectMethod::Hook, InjectMethod::Pty}, {InjectMethod::Relay}}));
  EXPECT_EQ(m.message_idle_translation_binary, IdleTranslationBinary{"p"});

  // In inject = [['pty']] the outer array is the struct and the inner one its first field,
  // activity. With no second item, idle stays empty.
  Manifest a =
      read_both(doc("identity = ['post_spawn', 'p']\nupdate = ['gh_release', '', 'u/r']\n"
                    "history = ['locate_normalize', '', 't', 'n']\ninject = [['pty']]\n"
                    "message-idle-translation-binary = ['p']"));
  EXPECT_EQ(a.identity, (Identity{SessionIdSource::PostSpawn, "p"}));
  EXPECT_EQ(a.update, (Update{UpdateAvenue::GhRelease, "", "u/r"}));
  EXPECT_EQ(a.history, (History{HistoryStrategy::LocateNormalize, "", "t", "n"}));
  EXPECT_EQ(a.inject, (Inject{{InjectMethod::Pty}, {}}));
  // All nine fields by position, with distinct texts so that a change in field order is caught.
  // The two flags sit before uninstall and are both true, so this line cannot tell them apart.
  EXPECT_EQ(read_both(doc("update = ['delegated', 'c', 'r', 'p', 'a', 'k', true, true, 'u']")).update,
            (Update{UpdateAvenue::Delegated, "c", "r", "p", "a", "k", true, true, "u"}));
  EXPECT_EQ(read_both(doc("inject = []")).inject, Inject{});

  // Three or more spellings are listed as "one of ...", while two are joined with "or", as in the
  // identity cases below.
  const std::string avenues = "one of `delegated`, `file_pull`, `gh_release`";
  // [[update]] is again read by position, so its single table becomes the avenue in the table form
  // of an enum: the key `avenue` is taken for the spelling, and a second key breaks the
  // one-element rule. A wrong kind of value is reported ahead of a missing key, so command = 5
  // wins over the absent avenue. The date cases follow from the text path seeing no known keys:
  // inject needs none and passes, the idle binary lacks `path`.
  expect_fails({
      {"identity without source", doc("[identity]\nparent_ancestor_name = 'p'"),
       "missing field `session_id_source`", ""},
      {"identity spelling", doc("[identity]\nsession_id_source = 'Post_Spawn'"),
       "unknown variant `Post_Spawn`, expected `post_spawn` or `uuid_inject`", ""},
      {"identity as number", doc("[identity]\nsession_id_source = 5"), "wanted string or table",
       "invalid type: unit variant, expected string only"},
      {"three identity items", doc("identity = ['post_spawn', 'p', 3]"), "ok",
       "invalid length 3, expected fewer elements in array"},
      {"update fault before missing avenue", doc("[update]\ncommand = 5"),
       "invalid type: integer `5`, expected a string", ""},
      {"empty update", doc("[update]"), "missing field `avenue`", ""},
      {"update spelling", doc("[update]\navenue = 'file-pull'"),
       "unknown variant `file-pull`, expected " + avenues, ""},
      {"update as array of tables", doc("[[update]]\navenue = 'delegated'"),
       "unknown variant `avenue`, expected " + avenues, ""},
      {"update array of tables with keys", doc("[[update]]\navenue = 'delegated'\ncommand = 'c'"),
       "wanted exactly 1 element, more than 1 element", ""},
      {"update flag as text", doc("[update]\navenue = 'delegated'\nself_verifies = 'true'"),
       "invalid type: string \"true\", expected a boolean", ""},
      {"update as its spelling", doc("update = 'gh_release'"),
       "invalid type: string \"gh_release\", expected struct Update", ""},
      {"empty update array", doc("update = []"), "invalid length 0, expected struct Update with 9 elements",
       ""},
      {"empty history", doc("[history]"), "missing field `strategy`", ""},
      {"history spelling", doc("[history]\nstrategy = 'Native'"),
       "unknown variant `Native`, expected one of `fetcher`, `locate_normalize`, `native`", ""},
      {"history table form with entries", doc("[history]\nstrategy = {native = {a = 1}}"),
       "expected empty table", ""},
      {"empty history array", doc("history = []"),
       "invalid length 0, expected struct History with 4 elements", ""},
      {"five history items", doc("history = ['native', 'a', 'b', 'c', 'd']"), "ok",
       "invalid length 5, expected fewer elements in array"},
      {"inject list as text", doc("[inject]\nactivity = 'pty'"),
       "invalid type: string \"pty\", expected a sequence", ""},
      {"inject list as table", doc("[inject]\nidle = {pty = {}}"), "invalid type: map, expected a sequence",
       ""},
      {"inject bad element", doc("[inject]\nactivity = ['pty', 5]"), "wanted string or table",
       "invalid type: unit variant, expected string only"},
      {"inject as text", doc("inject = 'pty'"), "invalid type: string \"pty\", expected struct Inject", ""},
      {"three inject items", doc("inject = [[], [], []]"), "ok",
       "invalid length 3, expected fewer elements in array"},
      {"inject as date", doc("inject = 1979-05-27"), "ok",
       "invalid type: string \"1979-05-27\", expected struct Inject"},
      {"binary key in other case", doc("[message-idle-translation-binary]\nPath = 'p'"),
       "missing field `path`", ""},
      {"two binary items", doc("message-idle-translation-binary = ['a', 'b']"), "ok",
       "invalid length 2, expected fewer elements in array"},
      {"binary as date", doc("message-idle-translation-binary = 1979-05-27"), "missing field `path`",
       "invalid type: string \"1979-05-27\", expected struct IdleTranslationBinary"},
  });
}

// Covers the shell and its nested tables in header, inline and array form. Spawn = 1 and Enable =
// 'x' have the wrong case and so are ignored, though their values would not suit spawn or enable.
TEST(Tables, ShellAndItsSubTables) {
  Manifest m =
      read_both(doc("[shell]\nspawn = 's'\nover_cap = 'approve'\nrequire_approval = 'always'\n"
                    "broadcast = 'same-node'\ncommand_receipt = 'stdin'\nSpawn = 1\n"
                    "[shell.capabilities.zeta]\nargs = ['z']\n[shell.capabilities.alpha]\n"
                    "require_approval = 'remembered'\nclass_key = 'k'\n"
                    "[shell.sensory]\ntypes = ['a', 'a']\n[shell.drive]\ntypes = ['d']\n"
                    "[shell.tunnel]\nenable = true\nprotocol = 'ssh'\nEnable = 'x'\n"));
  ASSERT_TRUE(m.shell);
  const Shell& s = *m.shell;
  EXPECT_EQ(s.over_cap, OverCap::Approve);
  EXPECT_EQ(s.require_approval, ShellApproval::Always);
  EXPECT_EQ(s.broadcast, Broadcast::SameNode);
  EXPECT_EQ(s.command_receipt, CommandReceipt::Stdin);
  // Capabilities come out sorted by name, not in document order: zeta is written first but alpha
  // is visited first.
  std::vector<std::string> names;
  for (const auto& [k, v] : s.capabilities) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(s.capabilities.at("alpha"), (ShellCapability{{}, ShellApproval::Remembered, "k"}));
  EXPECT_EQ(s.sensory.types, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(s.drive.types, (std::vector<std::string>{"d"}));
  EXPECT_EQ(s.tunnel, (Tunnel{true, "ssh"}));

  Manifest a = read_both(doc("shell = ['s']"));
  EXPECT_EQ(a.shell, Shell{"s"});
  // sensory = [['a', 'b']] needs both brackets: the outer array is the struct, the inner one its
  // types list. Dropping the outer pair makes 'a' the list itself, which is the "sensory of two
  // texts" refusal below.
  Manifest f =
      read_both(doc("[shell]\nspawn = 's'\ntunnel = [true, 'ssh']\nsensory = [['a', 'b']]\n"
                    "drive = [['d']]\ncapabilities.c = [['x'], 'always', 'k']\nover_cap = {approve = []}\n"));
  EXPECT_EQ(f.shell->tunnel, (Tunnel{true, "ssh"}));
  EXPECT_EQ(f.shell->sensory.types, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.shell->drive.types, (std::vector<std::string>{"d"}));
  EXPECT_EQ(f.shell->capabilities.at("c"), (ShellCapability{{"x"}, ShellApproval::Always, "k"}));
  EXPECT_EQ(f.shell->over_cap, OverCap::Approve);
  // These sub-tables are plain members and not optionals, so an empty one equals an absent one and
  // the result matches a shell that has only spawn.
  Manifest e = read_both(doc("[shell]\nspawn = 's'\nsensory = {}\ndrive = []\ntunnel = {}\n"));
  EXPECT_EQ(e.shell, Shell{"s"});

  const std::string approvals = "one of `none`, `remembered`, `always`";
  // Enum spellings are compared as they stand: case counts, blanks are not trimmed and an empty
  // text does not fall back to the default. Some cases put a sub-table header before [shell],
  // which TOML allows, and the fault inside it is still the one reported. Counts are unsigned, so
  // -5 is refused as a value and not wrapped to a large number.
  expect_fails({
      {"every key but spawn", doc("[shell]\nephemeral = true\npersistent = false"), "missing field `spawn`",
       ""},
      {"wrong kind before missing spawn", doc("[shell]\nephemeral = 'yes'"),
       "invalid type: string \"yes\", expected a boolean", ""},
      {"empty shell array", doc("shell = []"), "invalid length 0, expected struct Shell with 16 elements",
       ""},
      {"second item not a boolean", doc("shell = ['s', 'x']"),
       "invalid type: string \"x\", expected a boolean", ""},
      {"capabilities as array", doc("[shell]\nspawn = 's'\ncapabilities = []"),
       "invalid type: sequence, expected a map", ""},
      {"capability as text", doc("[shell]\nspawn = 's'\ncapabilities.c = 'x'"),
       "invalid type: string \"x\", expected struct ShellCapability", ""},
      {"drive as text", doc("[shell]\nspawn = 's'\ndrive = 'x'"),
       "invalid type: string \"x\", expected struct Drive", ""},
      {"sensory of two texts", doc("[shell]\nspawn = 's'\nsensory = ['a', 'b']"),
       "invalid type: string \"a\", expected a sequence", ""},
      {"tunnel as text", doc("[shell]\nspawn = 's'\ntunnel = 'x'"),
       "invalid type: string \"x\", expected struct Tunnel", ""},
      {"enable as text", doc("[shell.tunnel]\nenable = 'true'\n[shell]\nspawn = 's'"),
       "invalid type: string \"true\", expected a boolean", ""},
      {"three tunnel items", doc("[shell]\nspawn = 's'\ntunnel = [true, 'x', 3]"), "ok",
       "invalid length 3, expected fewer elements in array"},
      {"tunnel as date", doc("[shell]\nspawn = 's'\ntunnel = 1979-05-27"), "ok",
       "invalid type: string \"1979-05-27\", expected struct Tunnel"},
      {"over_cap other case", doc("[shell]\nspawn = 's'\nover_cap = 'Reject'"),
       "unknown variant `Reject`, expected `reject` or `approve`", ""},
      {"approval empty", doc("[shell]\nspawn = 's'\nrequire_approval = ''"),
       "unknown variant ``, expected " + approvals, ""},
      {"approval with a blank", doc("[shell]\nspawn = 's'\nrequire_approval = ' always'"),
       "unknown variant ` always`, expected " + approvals, ""},
      {"capability approval", doc("[shell.capabilities.c]\nrequire_approval = 'never'\n[shell]\nspawn = 's'"),
       "unknown variant `never`, expected " + approvals, ""},
      {"over_cap header table", doc("[shell]\nspawn = 's'\n[shell.over_cap]\napprove = {}\nreject = {}"),
       "wanted exactly 1 element, more than 1 element", ""},
      {"over_cap as boolean", doc("[shell]\nspawn = 's'\nover_cap = true"), "wanted string or table",
       "invalid type: unit variant, expected string only"},
      {"negative count", doc("[shell]\nspawn = 's'\nclose_timeout_ms = -5"),
       "invalid value: integer `-5`, expected u64", ""},
  });
}

// Covers the maps keyed by free names, the hint list and the digest. The keys can-inject, priority
// and window_turn match no field and are dropped, so the hook, the first hint and the digest keep
// their defaults there.
TEST(Tables, DigestEnvHooksHintsAndMaps) {
  Manifest m = read_both(
      doc("[env.a]\ndirection = 'read'\n[env.B]\ndirection = {inject = {}}\nvalue = 'v'\n"
          "[env.A]\ndirection = 'read'\nchannel = 'c'\n[hooks.h]\nfires = 'f'\ncan-inject = true\n"
          "[[hints]]\ntext = 't'\npriority = 1\n[[hints]]\nkeywords = ['k']\ntext = 'u'\nregex = true\n"
          "[digest]\nextractor = 'x'\nwindow_turn = 5\nsprint_collapse = true\n"));
  std::vector<std::string> env_names;
  for (const auto& [k, v] : m.env) env_names.push_back(k);
  // Names differing only in case are separate entries, and the order is by character code, so
  // capitals come first: "A", "B", "a".
  EXPECT_EQ(env_names, (std::vector<std::string>{"A", "B", "a"}));
  EXPECT_EQ(m.env.at("B"), (EnvVar{EnvDirection::Inject, "v"}));
  EXPECT_EQ(m.env.at("A"), (EnvVar{EnvDirection::Read, std::nullopt, "c"}));
  EXPECT_EQ(m.hooks.at("h"), Hook{"f"});
  // Unlike the maps, hints keep document order. Keywords are the first field, so the empty braces
  // in the first Hint mean that none were given.
  EXPECT_EQ(m.hints, (std::vector<Hint>{Hint{{}, "t"}, Hint{{"k"}, "u", true}}));
  EXPECT_EQ(m.digest, (Digest{"x", std::nullopt, std::nullopt, std::nullopt, true}));

  // Dotted keys such as env.X add an entry without a header, and the entry may itself be an array
  // read by position.
  Manifest a =
      read_both(doc("env.X = ['read', 'v']\ndigest = ['x', 's', 1, 2, false]\nhooks.h = ['f', ['r'], true]"));
  EXPECT_EQ(a.env.at("X"), (EnvVar{EnvDirection::Read, "v"}));
  EXPECT_EQ(a.digest, (Digest{"x", "s", 1, 2, false}));
  EXPECT_EQ(a.hooks.at("h"), (Hook{"f", {"r"}, true}));

  // With hooks given as a date, the text path enters it as a map and fails on the entry, which is
  // no Hook, while the value-tree path already refuses it as a map. The tables strings and
  // profiles hold free-form values, but they must themselves be tables: a number and an array are
  // both refused.
  expect_fails({
      {"env without direction", doc("[env.X]\nvalue = 'v'"), "missing field `direction`", ""},
      {"env direction spelling", doc("[env.X]\ndirection = 'Inject'"),
       "unknown variant `Inject`, expected `inject` or `read`", ""},
      {"env direction as integer", doc("[env.X]\ndirection = 1"), "wanted string or table",
       "invalid type: unit variant, expected string only"},
      {"empty digest array", doc("digest = []"), "invalid length 0, expected struct Digest with 5 elements",
       ""},
      {"empty env array", doc("env.X = []"), "invalid length 0, expected struct EnvVar with 3 elements", ""},
      {"window_turns negative", doc("[digest]\nextractor = 'x'\nwindow_turns = -1"),
       "invalid value: integer `-1`, expected u64", ""},
      {"empty hook", doc("[hooks.h]"), "missing field `fires`", ""},
      {"empty hook array", doc("hooks.h = []"), "invalid length 0, expected struct Hook with 3 elements", ""},
      {"hint text in other case", doc("[[hints]]\nText = 't'"), "missing field `text`", ""},
      {"hint wrong kind before missing key", doc("[[hints]]\nregex = 'x'"),
       "invalid type: string \"x\", expected a boolean", ""},
      {"four hint items", doc("hints = [[[], 't', false, 4]]"), "ok",
       "invalid length 4, expected fewer elements in array"},
      {"hook map given a date", doc("hooks = 1979-05-27"),
       "invalid type: string \"1979-05-27\", expected struct Hook",
       "invalid type: string \"1979-05-27\", expected a map"},
      {"strings not a table", doc("strings = 5"), "invalid type: integer `5`, expected a map", ""},
      {"profiles not a table", doc("profiles = [1]"), "invalid type: sequence, expected a map", ""},
  });
}

// These two tables keep their contents as raw tomltree values. A profile entry may be a text or a
// number as well as a table, and nothing in it is turned into the manifest's own types.
TEST(Tables, ProfilesAndStringsAreHeldUnchanged) {
  Manifest m =
      read_both(doc("[profiles]\ntext = 'x'\nnum = 5\n[profiles.fast]\nshell.over_cap = 'approve'\n"
                    "[strings]\ngreeting = 'hi'\nnested = {list = [1, 2.5, true], when = 1979-05-27}\n"));
  EXPECT_EQ(m.profiles.at("text"), tomltree::Value("x"));
  EXPECT_EQ(m.profiles.at("num"), tomltree::Value(5));
  EXPECT_TRUE(m.profiles.at("fast").is_table());
  // The dotted key shell.over_cap makes a nested shell table inside the profile. Its value stays
  // the text 'approve' and does not become an OverCap.
  EXPECT_EQ(m.profiles.at("fast").as_table().at("shell").as_table().at("over_cap"),
            tomltree::Value("approve"));
  EXPECT_EQ(m.strings.at("greeting"), tomltree::Value("hi"));
  // A date held here keeps its own type, also when nested in an inline table, and is not flattened
  // to text.
  EXPECT_TRUE(m.strings.at("nested").as_table().at("when").is_datetime());
}

}  // namespace
}  // namespace zor::manifest

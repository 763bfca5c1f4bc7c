/*
 * Checks that a profile, a partial TOML table laid over a base manifest, gives a valid manifest
 * that is no laxer on consent than its base. The tests go from the pieces to the whole: splitting
 * a reference, merging two trees, then apply_profile, which merges, reads the result back as a
 * manifest, validates it and last compares it with the base. That order shows in which error comes
 * out when an overlay breaks two rules at once. The base must stay unchanged, so one base can
 * serve a whole table of overlays.
 */
#include "runtime/profile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zor::profile {
namespace {

using manifest::OverCap;
using manifest::ShellApproval;
using tomltree::Array;
using tomltree::Table;
using tomltree::Value;

// A text that does not parse fails the test but does not stop it: the default Value stands in, so
// the later checks still run and report.
Value toml(std::string_view text) {
  auto v = tomltree::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

Manifest parse(std::string_view text) {
  auto m = Manifest::parse(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : Manifest();
}

// Holds one sample of what the overlays touch: a role with two keys, a gated capability with a
// class key, three hints and a shipped profile. over_cap is left out on purpose, as the floor
// messages below then show its default, Reject.
constexpr std::string_view kShellBase = R"(
[adapter]
name = "sh"
kind = "shell"
version = "1"
min_zor_core_version = "0"

[session.resume]
command = "sh-agent --resume {id}"
env_remove = ["A"]

[session.self]
command = "sh-agent {id}"

[shell]
spawn = "sh-agent"
require_approval = "remembered"

[shell.capabilities.x]
require_approval = "always"
class_key = "k"

[[hints]]
text = "one"
[[hints]]
text = "two"
[[hints]]
text = "three"

[profiles.fast]
adapter = { version = "fast" }
)";

// Has no [shell] table, so there is no parent consent level for an overlay to be compared with.
constexpr std::string_view kHarnessBase = R"(
[adapter]
name = "h"
version = "1"
min_zor_core_version = "0"
)";

TEST(Profile, SplitAdapterRef) {
  struct Case {
    std::string ref;
    std::string adapter;
    std::optional<std::string> profile;
  };
  // The split is at the first colon only, so "zed:a:b" keeps "a:b" as its profile. "mock:" has an
  // empty profile, which is not the same as having none.
  const std::vector<Case> cases = {
      {"mock", "mock", std::nullopt}, {"mock:", "mock", ""}, {"zed:a:b", "zed", "a:b"}, {":x", "", "x"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_adapter_ref(c.ref);
    EXPECT_EQ(got.adapter, c.adapter) << c.ref;
    EXPECT_EQ(got.profile ? std::optional<std::string>(*got.profile) : std::nullopt, c.profile) << c.ref;
  }
}

TEST(Profile, MergeTable) {
  const Value base = toml("a = 1\nlist = [1, 2]\n[t]\nx = 1\ny = 2\n[t.deep]\nk = \"v\"\n[gone]\nz = 1\n");
  const Value overlay = toml("list = [3]\nnew = true\ngone = \"text\"\n[t]\ny = 20\n[t.deep]\nw = 1\n");
  // The copies are compared after the merge to show that neither input was changed.
  const Value base_copy = base;
  const Value overlay_copy = overlay;
  // Tables merge key by key at any depth: t.x stays 1 from the base, t.y becomes 20, and t.deep
  // ends with both k and w. Arrays do not merge, so [1, 2] gives way to [3], and the text in
  // `gone` replaces a whole table.
  const Value want = toml(
      "a = 1\nlist = [3]\nnew = true\ngone = \"text\"\n[t]\nx = 1\ny = 20\n[t.deep]\nk = \"v\"\nw = 1\n");
  EXPECT_EQ(merge_toml(base, overlay), want);
  EXPECT_EQ(base, base_copy);
  EXPECT_EQ(overlay, overlay_copy);
  // A table over a scalar, and anything over a table that is not a table, replaces it whole.
  EXPECT_EQ(merge_toml(Value(int64_t{5}), overlay), overlay);
  EXPECT_EQ(merge_toml(base, Value("x")), Value("x"));
  // An empty table has no keys to lay over, so the base comes back as it was.
  EXPECT_EQ(merge_toml(base, Value(Table{})), base);
}

// Gives "ok" or the error text, so that one string column can hold both kinds of result.
std::string outcome(const Manifest& base, std::string_view overlay) {
  auto m = apply_profile(base, toml(overlay));
  return m ? "ok" : m.error().message();
}

TEST(Profile, ConsentFloorsAndReadBack) {
  const Manifest base = parse(kShellBase);
  const Manifest base_copy = base;
  struct Case {
    std::string overlay;
    std::string want;
  };
  const std::string loosened = "manifest invalid: profile loosens a consent floor: ";
  // The overlays with two faults pin the order of the checks. An empty adapter name together with
  // a loosened approval reports the name, so validation runs before the floors; with both shell
  // settings loosened, require_approval is reported and over_cap is not reached. Raising
  // require_approval does not make up for a laxer over_cap.
  const std::vector<Case> cases = {
      {"[shell]\nrequire_approval = \"none\"",
       loosened + "require_approval None is laxer than parent Remembered (tighten-only)"},
      {"[shell]\nover_cap = \"approve\"",
       loosened + "over_cap Approve is laxer than parent Reject (tighten-only)"},
      {"[shell]\nrequire_approval = \"always\"\nover_cap = \"approve\"",
       loosened + "over_cap Approve is laxer than parent Reject (tighten-only)"},
      {"[shell]\nrequire_approval = \"none\"\nover_cap = \"approve\"",
       loosened + "require_approval None is laxer than parent Remembered (tighten-only)"},
      {"[shell]\nrequire_approval = \"always\"\nmax_instances_per_owner = 2", "ok"},
      {"[shell.capabilities.x]\nrequire_approval = \"none\"\nclass_key = \"k\"",
       "manifest invalid: [shell.capabilities.x]: `class_key` needs a gated `require_approval` "
       "(remembered|always) "
       "\u2014 a class key only scopes a grant"},
      {"[shell.capabilities.y]\nrequire_approval = \"none\"", "ok"},
      {"[shell]\nrequire_aproval = \"none\"", "ok"},  // unknown key: carried, ignored, floor kept
      {"[adapter]\nname = \"\"\n[shell]\nrequire_approval = \"none\"",
       "manifest invalid: adapter.name must not be empty"},
      {"shell = \"text\"",
       "manifest parse error: invalid type: string \"text\", expected struct Shell for key `shell`"},
      {"[shell]\nrequire_approval = \"sometimes\"",
       "manifest parse error: unknown variant `sometimes`, expected one of `none`, `remembered`, `always` "
       "for key "
       "`shell.require_approval`"},
      {"", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(base, c.overlay), c.want) << c.overlay;
  EXPECT_EQ(base, base_copy);

  // The misspelt key must not read as a change of the real one: the value checked is the
  // Remembered of the base.
  auto kept = apply_profile(base, toml("[shell]\nrequire_aproval = \"none\""));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->shell->require_approval, ShellApproval::Remembered);

  // An overlay that is no table replaces the whole base in the merge, so the failure comes from
  // reading the integer 5 as a manifest.
  auto not_table = apply_profile(base, Value(int64_t{5}));
  ASSERT_FALSE(not_table);
  EXPECT_EQ(not_table.error().message(),
            "manifest parse error: invalid type: integer `5`, expected struct Manifest");
}

TEST(Profile, EffectiveManifest) {
  const Manifest base = parse(kShellBase);
  // Only [profiles] differs after an empty overlay, also when the overlay adds a profile.
  for (std::string_view overlay : {"", "[profiles.more]\nx = 1"}) {
    auto same = apply_profile(base, toml(overlay));
    ASSERT_TRUE(same) << overlay;
    EXPECT_TRUE(same->profiles.empty());
    // The effective manifest carries no profiles, neither those of the base nor one the overlay
    // adds, so they are cleared here before the comparison.
    Manifest expected = base;
    expected.profiles.clear();
    EXPECT_EQ(*same, expected);
  }

  // One overlay shows both merge rules at work: its single hint replaces all three of the base,
  // while session.resume gains cwd and keeps command and env_remove.
  auto merged = apply_profile(base, toml("[[hints]]\ntext = \"only\"\n[session.resume]\ncwd = \"/w/{id}\""));
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->hints.size(), 1u);
  EXPECT_EQ(merged->hints[0].text, "only");
  EXPECT_EQ(merged->session.resume->command, "sh-agent --resume {id}");
  EXPECT_EQ(merged->session.resume->env_remove, std::vector<std::string>{"A"});
  EXPECT_EQ(merged->session.resume->cwd, "/w/{id}");
  EXPECT_EQ(merged->session.self, base.session.self);

  auto shipped = apply_shipped_profile(base, "fast");
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->adapter.version, "fast");
  // Profile names are matched with case, so "Fast" does not find "fast".
  auto unknown = apply_shipped_profile(base, "Fast");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown adapter profile 'Fast'");
}

TEST(Profile, BaseWithoutShellTakesAnyShell) {
  const Manifest base = parse(kHarnessBase);
  // With no [shell] in the base, even the laxest values pass, as there is nothing to tighten
  // against.
  auto added = apply_profile(base, toml("[adapter]\nkind = \"shell\"\n[shell]\nspawn = \"s\"\n"
                                        "require_approval = \"none\"\nover_cap = \"approve\""));
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->shell->over_cap, OverCap::Approve);
  // The overlay may be partial but the merged result may not: no side gives `spawn`, so reading it
  // back fails.
  EXPECT_EQ(outcome(base, "[adapter]\nkind = \"shell\"\n[shell]\nover_cap = \"approve\""),
            "manifest parse error: missing field `spawn` for key `shell`");
}

// A higher rank is stricter. The floor check depends on this order, so a new variant needs a rank
// that fits its strictness.
TEST(Profile, Ranks) {
  EXPECT_LT(approval_rank(ShellApproval::None), approval_rank(ShellApproval::Remembered));
  EXPECT_LT(approval_rank(ShellApproval::Remembered), approval_rank(ShellApproval::Always));
  EXPECT_LT(over_cap_rank(OverCap::Approve), over_cap_rank(OverCap::Reject));
  // A count no TOML integer can hold cannot be written out, so no profile applies to it.
  Manifest huge = parse(kHarnessBase);
  // TOML integers are signed 64-bit, up to 9223372036854775807, and UINT64_MAX is about twice
  // that. The failure comes even with an empty overlay, since the base is written out before the
  // merge.
  huge.digest = manifest::Digest{"x", "y", UINT64_MAX, std::nullopt, std::nullopt};
  EXPECT_EQ(outcome(huge, ""), "manifest invalid: profile base serialize failed: u64 value was too large");
}

}  // namespace
}  // namespace zor::profile

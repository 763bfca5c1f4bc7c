/*
 * Checks how the home folder is chosen from environment variables and how every other store path
 * is built from it and from agent names. The Home tests start with the relevant variables cleared,
 * set a few, and compare the resulting paths as text. The PerchNames tests need no environment:
 * they pass a root such as "O" and check how a name's suffix decides its kind, its parent and its
 * folder. Names that would lead out of their folder must come back as errors, not paths.
 */
#include "store/perch.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace zor::perch {
namespace {

using zor::testing::ScopedEnv;

class Home : public ::testing::Test {
 protected:
  // Clears each variable the tests set, so values from the developer's own session cannot decide a
  // result.
  Home() {
    for (const char* v : {"ZOR_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME"}) env_.unset(v);
  }
  ScopedEnv env_;
};

// ZOR_HOME is used as given, even when relative, while the others get a suffix. Empty or non-UTF-8
// ZOR_HOME counts as unset, and so does an empty LOCALAPPDATA. An empty USERPROFILE still counts
// as set and yields a relative path. XDG_DATA_HOME must be absolute, otherwise HOME is used.
TEST_F(Home, ResolutionMatrix) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"ZOR_HOME", "/z"}, {"LOCALAPPDATA", "/l"}}, "/z"},
      {{{"ZOR_HOME", "rel/home"}}, "rel/home"},
      {{{"ZOR_HOME", ""}, {"LOCALAPPDATA", "/l"}}, "/l/zor-core"},
      {{{"ZOR_HOME", "\xff"}, {"LOCALAPPDATA", "/l"}}, "/l/zor-core"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "/u"}}, "/u/AppData/Local/zor-core"},
      {{{"USERPROFILE", ""}}, "AppData/Local/zor-core"},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/zor-core"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/zor-core"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/zor-core"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's variables do not carry over into the next.
    ScopedEnv scoped;
    for (const auto& [k, v] : c.vars) scoped.set(k, v);
    EXPECT_EQ(home_dir(), c.want);
  }
}

TEST_F(Home, WellKnownPathsFollowTheHome) {
  env_.set("ZOR_HOME", "rel");
  EXPECT_EQ(identity_dir(), "rel/identity");
  EXPECT_EQ(node_key_path(), "rel/identity/node.key");
  EXPECT_EQ(visibility_path(), "rel/identity/visibility.json");
  EXPECT_EQ(epoch_path(), "rel/identity/epoch");
  EXPECT_EQ(notifs_db_path(), "rel/identity/notifs.db");
  EXPECT_EQ(roster_path(), "rel/identity/roster.json");
  EXPECT_EQ(subnet_path(), "rel/identity/subnet.json");
  EXPECT_EQ(owlery_dir(), "rel/owlery");
  EXPECT_EQ(tracked_dir(), "rel/tracked");
  EXPECT_EQ(adapters_dir(), "rel/adapters");
  EXPECT_EQ(info_path("quill").value(), "rel/owlery/quill/info.json");
  EXPECT_EQ(ready_path("quill-psyche").value(), "rel/owlery/quill/nested/quill-psyche/ready");
  EXPECT_EQ(more_done_path("quill").value(), "rel/owlery/quill/.more-done");
  // The home is looked up again on each call, so a change shows at once. Building a path must not
  // create the folder either.
  env_.set("ZOR_HOME", "/other");
  EXPECT_EQ(owlery_dir(), "/other/owlery");
  EXPECT_FALSE(std::filesystem::exists("/other"));
}

using HomeDeath = Home;

TEST_F(HomeDeath, NoHomeStopsTheProcess) {
  EXPECT_DEATH(home_dir(), "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
  // Unlike a bad ZOR_HOME, which is passed over, an unreadable USERPROFILE ends the process, with
  // a different reason in the message.
  env_.set("USERPROFILE", "\xff");
  EXPECT_DEATH(home_dir(), "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not "
                           "valid unicode");
}

// The last suffix decides: "quill-w1-w2" is a worker of "quill-w1" and sits directly under
// O/quill-w1, not deeper under quill. A worker suffix needs at least one ASCII digit and nothing
// after it, and either suffix needs a non-empty name before it.
TEST(PerchNames, KindsParentsAndPlacement) {
  struct Case {
    std::string name;
    PerchNameKind kind;
    std::optional<std::string> parent;
    std::string perch;
  };
  const Case cases[] = {
      {"quill", PerchNameKind::PlainName, std::nullopt, "O/quill"},
      {"quill-psyche", PerchNameKind::PsycheName, "quill", "O/quill/nested/quill-psyche"},
      {"quill-w3", PerchNameKind::WorkerName, "quill", "O/quill/nested/quill-w3"},
      {"quill-w007", PerchNameKind::WorkerName, "quill", "O/quill/nested/quill-w007"},
      {"quill-w1-w2", PerchNameKind::WorkerName, "quill-w1", "O/quill-w1/nested/quill-w1-w2"},
      {"quill-w", PerchNameKind::PlainName, std::nullopt, "O/quill-w"},
      {"quill-w3x", PerchNameKind::PlainName, std::nullopt, "O/quill-w3x"},
      {"-w3", PerchNameKind::PlainName, std::nullopt, "O/-w3"},
      {"-psyche", PerchNameKind::PlainName, std::nullopt, "O/-psyche"},
      {"x-psyche-w2", PerchNameKind::WorkerName, "x-psyche", "O/x-psyche/nested/x-psyche-w2"},
      {"x-w2-psyche", PerchNameKind::PsycheName, "x-w2", "O/x-w2/nested/x-w2-psyche"},
      {"a-w1-psyche", PerchNameKind::PsycheName, "a-w1", "O/a-w1/nested/a-w1-psyche"},
      {"q-w\xd9\xa3", PerchNameKind::PlainName, std::nullopt, "O/q-w\xd9\xa3"},  // Arabic-Indic three
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(parent_of(c.name, c.kind), c.parent) << c.name;
    EXPECT_EQ(perch_dir_in("O", c.name).value(), c.perch) << c.name;
  }
  // An explicit parent replaces the one derived from the name, but a plain name has no parent and
  // ignores it.
  EXPECT_EQ(perch_dir_in("O", "quill-psyche", "other").value(), "O/other/nested/quill-psyche");
  EXPECT_EQ(perch_dir_in("O", "quill", "other").value(), "O/quill");
}

// The derived parent is checked too: "..-psyche" is one harmless-looking component, yet its parent
// would be "..".
TEST(PerchNames, NamesThatLeaveTheirFolderAreRefused) {
  for (const char* name : {"", ".", "..", "a/b", "/abs", "..-psyche", "..-w1"}) {
    EXPECT_FALSE(perch_dir_in("O", name)) << name;
  }
  // The explicit length keeps the NUL inside the string; without it the name would end at "a",
  // which is valid.
  EXPECT_FALSE(perch_dir_in("O", std::string("a\0b", 3)));
  EXPECT_FALSE(perch_dir_in("O", "q-psyche", "../up"));
  EXPECT_FALSE(perch_dir_in("O", "q-psyche", "/abs"));
  EXPECT_FALSE(shells_dir("O", ".."));
  EXPECT_FALSE(shell_dir("O", "a", "/etc"));
  EXPECT_EQ(shell_dir("O", "a", "s1").value(), "O/a/shells/s1");
  EXPECT_EQ(info_file_in("O/a/shells/s1"), "O/a/shells/s1/info.json");
  EXPECT_NE(perch_dir_in("O", "..").error().message().find("\"..\""), std::string::npos);
}

}  // namespace
}  // namespace zor::perch

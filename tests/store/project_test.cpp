/*
 * Checks how a project gets its name from a folder. The name comes from the git origin's address,
 * then the repository's top-level folder, then the folder itself, and each candidate goes through
 * sanitize_name; one that becomes empty gives way to the next. The tests build real repositories
 * in a temporary folder, so they need git on the PATH.
 */
#include "store/project.hpp"

#include <gtest/gtest.h>

#include "store/gitrun.hpp"
#include "support/support.hpp"

namespace zor::project {
namespace {

using zor::testing::ScopedEnv;
using zor::testing::TempDir;
namespace fs = std::filesystem;

TEST(SanitizeName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"ssh://server/team/Tool.git", "server-team-tool"},
      {"ssh://deploy@server:2222/team/tool.git", "server-2222-team-tool"},
      {"C:\\repos\\My Tool.git", "c-repos-my-tool"},
      {"file:///C:/Work/Notes", "c-work-notes"},
      {"\xC3\x9C"
       "ber Project",
       "ber-project"},
      {"://.git", ""},
      {"  git@host:org/Repo.git \n", "host-org-repo"},
      {"a.git.git", "a-git"},
      {"--x--", "x"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitize_name(in), want) << in;
}

// A failed assertion here returns from this helper only; the calling test is marked failed but
// goes on.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto out = gitrun::run_checked(args, std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
}

TEST(ProjectName, Sources) {
  TempDir tmp;
  auto origin = tmp.path() / "cloned";
  fs::create_directories(origin / "src");
  git(origin, {"init", "-q"});
  git(origin, {"remote", "add", "origin", "ssh://deploy@server:2222/team/Tool.git"});
  EXPECT_EQ(project_name(origin / "src"), "server-2222-team-tool");

  // No origin: the top-level folder's name, also from below it.
  auto top = tmp.path() / "My Repo";
  fs::create_directories(top / "deep" / "er");
  git(top, {"init", "-q"});
  EXPECT_EQ(project_name(top / "deep" / "er"), "my-repo");

  // An origin that normalises to nothing gives way to the top level.
  git(top, {"remote", "add", "origin", "://.git"});
  EXPECT_EQ(project_name(top), "my-repo");

  auto notes = tmp.path() / "Notes";
  fs::create_directories(notes);
  EXPECT_EQ(project_name(notes), "notes");
  // The trailing slash leaves an empty last component, which must not be taken for the name.
  EXPECT_EQ(project_name(notes / ""), "notes");
  // "---" sanitizes to nothing and the root has no folder name, so both reach the fixed fallback.
  EXPECT_EQ(project_name(tmp.path() / "---"), "unnamed-project");
  EXPECT_EQ(project_name("/"), "unnamed-project");

  // Without git every source but the folder's own name is gone.
  ScopedEnv env;
  env.set("PATH", (tmp.path() / "no-bin").string());
  EXPECT_EQ(project_name(origin / "src"), "src");
}

}  // namespace
}  // namespace zor::project

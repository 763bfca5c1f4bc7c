/*
 * Runs the context store against git itself and checks both the paths it returns and what ends up
 * in the bare repository behind them. Most tests open the store, ensure a context to get its path,
 * write that file and commit it; git_out then asks git about the resulting branches, trees and
 * commits. An agent's live context sits on a branch of its own, such as a-quill, while the agents
 * of a project share one worktree and branch, such as p-tool. The remaining tests cover refused
 * names, a damaged worktree and a relative home.
 */
#include "store/contextstore.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "store/gitrun.hpp"
#include "support/support.hpp"

namespace zor::contextstore {
namespace {

using zor::testing::read_file;
using zor::testing::ScopedEnv;
using zor::testing::write_file;

// Git's SHA-1 id for a tree with no entries. A seed commit showing this tree has added no file to
// the branch.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// A failed command marks the test failed but does not stop it; the "<error>" result then also
// shows up in the caller's comparison.
std::string git_out(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string()});
  auto out = gitrun::run_checked(args, std::nullopt, std::nullopt);
  EXPECT_TRUE(out) << out.error().message();
  return out ? out->stdout_trimmed() : "<error>";
}

class Contexts : public zor::testing::TempHome {
 protected:
  fs::path tracked() const { return home() / "tracked"; }
  fs::path repo() const { return tracked() / ".seed.git"; }

  ContextStore open_store() {
    auto store = ContextStore::open();
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

  // With no git on PATH, any call that still succeeds started no git command.
  void hide_git() { env().set("PATH", (home() / "no-git").string()); }
};

TEST_F(Contexts, LiveContextLifecycle) {
  auto store = open_store();
  EXPECT_TRUE(fs::exists(repo() / "HEAD"));
  EXPECT_EQ(git_out(repo(), {"rev-parse", "--is-bare-repository"}), "true");
  // With autocrlf off, git does not convert line endings, whatever the user's own git
  // configuration says.
  EXPECT_EQ(git_out(repo(), {"config", "core.autocrlf"}), "false");

  auto path = store.ensure_live("quill");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, tracked() / "agents" / "quill" / "live-context.md");
  // Ensuring makes the branch and its worktree but leaves the file for the caller to write.
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_EQ(git_out(repo(), {"log", "--format=%T %s", "a-quill"}), std::string(kEmptyTree) + " seed a-quill");
  EXPECT_EQ(git_out(tracked() / "agents" / "quill", {"branch", "--show-current"}), "a-quill");

  write_file(*path, "# live\n");
  auto first = store.commit_live("quill", "commune: live (quill)");
  ASSERT_TRUE(first) << first.error().message();
  // The result has two layers: the outer one tells whether the commit failed, the inner one holds
  // the commit id, or nothing when there was nothing to commit.
  ASSERT_TRUE(*first);
  EXPECT_EQ(first->value(), git_out(repo(), {"rev-parse", "a-quill"}));
  EXPECT_EQ(git_out(repo(), {"log", "-1", "--format=%an <%ae>|%cn|%s", "a-quill"}),
            "zor-core <zor-core@localhost>|zor-core|commune: live (quill)");
  EXPECT_EQ(git_out(repo(), {"show", "a-quill:live-context.md"}), "# live");

  // The file has not changed since the first commit, so this call succeeds without an id and the
  // branch keeps two commits: the seed and the first one.
  auto again = store.commit_live("quill", "commune: live (quill)");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(git_out(repo(), {"rev-list", "--count", "a-quill"}), "2");

  // Later opens and ensures find what is on disk and start no git command.
  hide_git();
  auto reopened = ContextStore::open();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->ensure_live("quill").value_or(""), *path);
}

TEST_F(Contexts, ProjectWorktreeSharedByAgents) {
  auto store = open_store();
  auto quill = store.ensure_project("tool", "quill");
  auto wren = store.ensure_project("tool", "wren");
  ASSERT_TRUE(quill && wren);
  EXPECT_EQ(*quill, tracked() / "projects" / "tool" / "quill" / "project-context.md");
  EXPECT_EQ(*wren, tracked() / "projects" / "tool" / "wren" / "project-context.md");
  EXPECT_TRUE(fs::is_directory(wren->parent_path()));
  EXPECT_EQ(git_out(tracked() / "projects" / "tool", {"branch", "--show-current"}), "p-tool");

  write_file(*quill, "q\n");
  write_file(*wren, "w\n");
  // One commit takes in the whole project worktree, so wren's file goes in too, although the
  // message names only quill.
  auto commit = store.commit_project("tool", "commune: project (quill)");
  ASSERT_TRUE(commit && *commit);
  EXPECT_EQ(git_out(repo(), {"ls-tree", "-r", "--name-only", "p-tool"}),
            "quill/project-context.md\nwren/project-context.md");
}

TEST_F(Contexts, RefusedIdentifiersTouchNothing) {
  auto store = open_store();
  // Hidden only after the open, which needs git to create the repository. From here a call that
  // got as far as starting git would not report InvalidInput.
  hide_git();
  const std::string long_name(65, 'p');
  struct Case {
    std::string project;  // empty: a live call
    std::string agent;
  };
  // An empty project selects the live call, so the first four cases test the agent name alone. The
  // last two test a 65-character project and then a bad agent under a good project.
  const Case cases[] = {{"", ""},   {"", "a/b"},          {"", "a:b"},
                        {"", ".."}, {long_name, "quill"}, {"tool", "a@b"}};
  for (const auto& c : cases) {
    auto got = c.project.empty() ? store.ensure_live(c.agent) : store.ensure_project(c.project, c.agent);
    ASSERT_FALSE(got) << c.agent;
    EXPECT_EQ(got.error().kind(), IoKind::InvalidInput) << c.agent << ": " << got.error().message();
  }
  EXPECT_EQ(store.commit_live("a/b", "m").error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(store.commit_project(long_name, "m").error().kind(), IoKind::InvalidInput);
  EXPECT_FALSE(fs::exists(tracked() / "agents"));
  EXPECT_FALSE(fs::exists(tracked() / "projects"));
}

TEST_F(Contexts, RemovedGitFileIsNotRepaired) {
  auto store = open_store();
  auto path = store.ensure_live("quill");
  ASSERT_TRUE(path);
  // Only the worktree's link to the repository goes; the repository still has the worktree
  // registered. The next ensure therefore tries to add it again, and git refuses.
  fs::remove(tracked() / "agents" / "quill" / ".git");
  auto again = store.ensure_live("quill");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), IoKind::Other);
  EXPECT_EQ(again.error().message().rfind("git -C " + repo().string() + " worktree add ", 0), 0u)
      << again.error().message();
  EXPECT_NE(again.error().message().find("is a missing but already registered worktree"), std::string::npos)
      << again.error().message();
}

TEST_F(Contexts, RelativeHome) {
  auto cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end for later tests.
  ASSERT_EQ(::chdir(home().c_str()), 0);
  {
    ScopedEnv env;
    env.set("ZOR_HOME", "rel/home");
    auto store = ContextStore::open();
    ASSERT_TRUE(store) << store.error().message();
    auto path = store->ensure_live("quill");
    ASSERT_TRUE(path) << path.error().message();
    // The path comes back relative, just as ZOR_HOME was given, and must still work for the write
    // and the commit below.
    EXPECT_EQ(*path, fs::path("rel/home/tracked/agents/quill/live-context.md"));
    write_file(*path, "x");
    auto commit = store->commit_live("quill", "m");
    EXPECT_TRUE(commit && *commit) << (commit ? "none" : commit.error().message());
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // Checked from the original folder through home(), this shows that the worktree landed under the
  // relative home and not under some folder git was run in.
  EXPECT_TRUE(fs::exists(home() / "rel/home/tracked/agents/quill/.git"));
}

}  // namespace
}  // namespace zor::contextstore

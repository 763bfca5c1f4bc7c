#include "store/gitrun.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::gitrun {
namespace {

using namespace std::chrono_literals;
using zor::testing::gone;
using zor::testing::ScopedEnv;
using zor::testing::TempDir;

// A fake git first on PATH; its first argument picks what it does.
constexpr const char* kFakeGit = R"(#!/bin/sh
case "$1" in
  fail) echo "fatal: bad thing" >&2; echo "  " >&2; exit 1 ;;
  quiet) echo "nothing to commit, working tree clean"; exit 1 ;;
  lock) : > "$2"; : > "$2.made"; exec sleep 1000 ;;
  badutf8) printf 'out\n'; printf '\377\376 oops\n' >&2; exit 2 ;;
  cat) cat ;;
  stdin) readlink /proc/self/fd/0 ;;
  hang) sleep 1000 & echo $! > "$2"; exec sleep 1000 ;;
  leave) sleep 1000 & echo $! > "$2"; echo out ;;
  signal) kill -9 $$ ;;
  env) env ;;
  pwd) pwd ;;
  args) shift; for a in "$@"; do printf '[%s]' "$a"; done ;;
  *) echo out; echo err >&2 ;;
esac
)";

class FakeGit : public ::testing::Test {
 protected:
  FakeGit() {
    fs::create_directories(bin());
    zor::testing::write_file(bin() / "git", kFakeGit);
    ::chmod((bin() / "git").c_str(), 0755);
    env_.set("PATH", bin().string() + ":/usr/bin:/bin");
  }
  fs::path bin() const { return tmp_.path() / "bin"; }

  IoResult<GitOutput> run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt,
                          std::chrono::nanoseconds bound = 30s) {
    return run_git(args, std::nullopt, input, bound);
  }

  TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(FakeGit, ExitCodesAndOutput) {
  auto ok = run({"plain"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->stdout, "out\n");
  EXPECT_EQ(ok->stderr, "err\n");
  EXPECT_EQ(ok->code, 0);
  EXPECT_TRUE(ok->success());

  auto failed = run({"fail"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 1);
  EXPECT_FALSE(failed->success());
  auto checked = run_checked({"fail", "x y"}, std::nullopt, std::nullopt);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), IoKind::Other);
  EXPECT_EQ(checked.error().message(), "git fail x y failed (exit Some(1)): fatal: bad thing");

  // git's own words reach the failure text: standard error with U+FFFD for what is not UTF-8, or
  // standard output when git said nothing on standard error.
  auto bad = run({"badutf8"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->stderr, "\uFFFD\uFFFD oops\n");
  EXPECT_EQ(bad->stdout, "out\n");
  EXPECT_EQ(run_checked({"badutf8"}, std::nullopt, std::nullopt).error().message(),
            "git badutf8 failed (exit Some(2)): \uFFFD\uFFFD oops");
  EXPECT_EQ(run_checked({"quiet"}, std::nullopt, std::nullopt).error().message(),
            "git quiet failed (exit Some(1)): nothing to commit, working tree clean");

  // Killed by a signal: no exit code.
  auto killed = run({"signal"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, std::nullopt);
  EXPECT_EQ(run_checked({"signal"}, std::nullopt, std::nullopt).error().message(),
            "git signal failed (exit None): ");

  auto args = run({"args", "with blank", "\"quoted\"", "", "\xff"});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->stdout, "[with blank][\"quoted\"][][\xff]");
}

TEST_F(FakeGit, InputPipeOrNullDevice) {
  EXPECT_EQ(run({"stdin"})->stdout, "/dev/null\n");
  EXPECT_EQ(run({"stdin"}, "")->stdout.rfind("pipe:", 0), 0u);
  EXPECT_EQ(run({"cat"}, "")->stdout, "");
  std::string big(1 << 20, 'x');
  EXPECT_EQ(run({"cat"}, big)->stdout, big);
  // A child that never reads its input is not held up by it.
  EXPECT_EQ(run({"plain"}, big)->code, 0);
}

TEST_F(FakeGit, EnvironmentAndWorkingDirectory) {
  env_.set("GIT_DIR", "/elsewhere");
  env_.set("GIT_WORK_TREE", "/elsewhere");
  env_.set("GIT_INDEX_FILE", "/elsewhere/index");
  env_.set("GIT_AUTHOR_NAME", "someone else");
  env_.set("ZOR_PASSED_THROUGH", "kept");
  auto out = run({"env"});
  ASSERT_TRUE(out);
  std::string env = "\n" + out->stdout;
  for (const char* want :
       {"\nGIT_AUTHOR_NAME=zor-core\n", "\nGIT_COMMITTER_NAME=zor-core\n",
        "\nGIT_AUTHOR_EMAIL=zor-core@localhost\n", "\nGIT_COMMITTER_EMAIL=zor-core@localhost\n",
        "\nGIT_TERMINAL_PROMPT=0\n", "\nZOR_PASSED_THROUGH=kept\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want;
  }
  for (const char* gone : {"\nGIT_DIR=", "\nGIT_WORK_TREE=", "\nGIT_INDEX_FILE="}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }

  auto pwd = run_git({"pwd"}, tmp_.path(), std::nullopt, 30s);
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->stdout_trimmed(), fs::canonical(tmp_.path()).string());
}

TEST_F(FakeGit, StartFailures) {
  auto bad_cwd = run_git({"pwd"}, tmp_.path() / "missing", std::nullopt, 30s);
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error().kind(), IoKind::NotFound);

  env_.set("PATH", (tmp_.path() / "nothing-here").string());
  auto missing = run({"plain"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
}

TEST_F(FakeGit, TimeoutKillsTheWholeGroup) {
  auto pidfile = tmp_.path() / "grandchild.pid";
  auto out = run({"hang", pidfile.string(), "more"}, std::nullopt, 200ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), IoKind::TimedOut);
  EXPECT_EQ(out.error().message(), "git hang timed out after 200ms");

  // The background sleep held the output pipes; it went with the group.
  pid_t grandchild = std::stoi(zor::testing::read_file(pidfile));
  for (int i = 0; i < 500 && !gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(grandchild));

  auto zero = run({"hang", pidfile.string()}, std::nullopt, 0ns);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "git hang timed out after 0ns");
}

// A git killed at its bound leaves index.lock in the worktree's folder of the repository; the runner
// removes it, so the next git of that worktree can run. A lock that was there before stays.
TEST_F(FakeGit, AGitKilledAtTheBoundLeavesNoIndexLock) {
  const fs::path repo_wt = tmp_.path() / "repo.git" / "worktrees" / "wt";
  const fs::path wt = tmp_.path() / "wt";
  fs::create_directories(repo_wt);
  fs::create_directories(wt / "sub");
  zor::testing::write_file(wt / ".git", "gitdir: ../repo.git/worktrees/wt\n");
  const fs::path lock = repo_wt / "index.lock";
  for (bool there_before : {false, true}) {
    SCOPED_TRACE(there_before);
    fs::remove(fs::path(lock.string() + ".made"));
    if (there_before) zor::testing::write_file(lock, "");
    auto out = run_git({"lock", lock.string()}, wt / "sub", std::nullopt, 2s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), IoKind::TimedOut);
    ASSERT_TRUE(fs::exists(lock.string() + ".made")) << "the fake git never took its lock";
    EXPECT_EQ(fs::exists(lock), there_before);
  }
}

// git itself is done but left a child holding its output: the run still ends, by the bound, with
// git's own result, and the child goes with git's group.
TEST_F(FakeGit, LeftBehindChildDoesNotHoldTheRun) {
  auto pidfile = tmp_.path() / "left.pid";
  // git must have exited by the bound, which a loaded machine may take a while to let it do.
  auto out = run({"leave", pidfile.string()}, std::nullopt, 2s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout, "out\n");
  pid_t left = std::stoi(zor::testing::read_file(pidfile));
  for (int i = 0; i < 500 && !gone(left); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(left));
}

TEST(GitOutputText, TrimmedStdoutAndDurations) {
  GitOutput out;
  out.stdout = "\u3000 \n abc\xff def\t\r\n";
  EXPECT_EQ(out.stdout_trimmed(), "abc\uFFFD def");

  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {30s, "30s"},     {10s, "10s"},
      {1500ms, "1.5s"}, {1001ms, "1.001s"},
      {250ms, "250ms"}, {1500us, "1.5ms"},
      {10us, "10µs"},   {999ns, "999ns"},
      {0ns, "0ns"},     {1'000'000'001ns, "1.000000001s"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(duration_text(d), want);
}

}  // namespace
}  // namespace zor::gitrun

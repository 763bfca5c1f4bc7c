#include "daemon/host/lifecycle.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/diag.hpp"
#include "platform/process.hpp"
#include "store/gitrun.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "store/project.hpp"
#include "support/helpers.hpp"
#include "support/records.hpp"
#include "support/support.hpp"

namespace zor::lifecycle {
namespace {

namespace fs = std::filesystem;
using resting::RestEvent;
using resting::RestState;
using resting::RestTransition;
using zor::testing::read_file;
using zor::testing::TempDir;
using zor::testing::TempHome;
using zor::testing::write_file;

struct Roles {
  std::string psyche = "true";
  std::string echo = "sort";
};

std::string manifest_text(const std::optional<fs::path>& commune, const std::optional<fs::path>& signoff,
                          const Roles& roles = {}) {
  std::string session = "[session]\n";
  if (commune) session += fmt::format("commune_dir = \"{}\"\n", commune->string());
  if (signoff) session += fmt::format("signoff_dir = \"{}\"\n", signoff->string());
  return fmt::format(
      "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_zor_core_version = \"1\"\n\n{}\n"
      "[session.psyche_init]\ncommand = '{}'\ncwd = \"{{psyche_dir}}\"\nkeys = []\n\n"
      "[session.echo_commune]\ncommand = '{}'\n",
      session, roles.psyche, roles.echo);
}

manifest::Manifest parse(const std::string& text) {
  auto m = manifest::Manifest::parse(text);
  EXPECT_TRUE(m) << m.error().message();
  return *m;
}

// A live host for "quill" over a drop directory <tmp>/proj/drops, its perch holding info.json.
class Host : public TempHome {
 protected:
  Host() {
    drops_ = work_.path() / "proj" / "drops";
    fs::create_directories(drops_);
    perch_ = home() / "owlery" / "quill";
    fs::create_directories(perch_);
  }

  LiveHost make(const Roles& roles = {}) {
    auto h = LiveHost::make(parse(manifest_text(drops_, drops_, roles)), "quill", LiveHostConfig{});
    EXPECT_TRUE(h);
    return std::move(*h);
  }

  void write_record(std::optional<std::string> rest_state, std::optional<uint64_t> since = std::nullopt,
                    std::optional<uint64_t> auto_suspend = std::nullopt) {
    ASSERT_TRUE(zor::testing::write_rest_record(perch_, std::move(rest_state), since, auto_suspend));
  }

  info::InfoJson record() const { return *info::read_info(perch_); }
  fs::path commune() const { return drops_ / "quill-commune.md"; }
  fs::path identity(std::string_view name) const { return home() / "identity" / name; }

  TempDir work_;
  fs::path drops_;
  fs::path perch_;
};

TEST_F(Host, ConstructionAndItsDirectories) {
  auto roleless =
      LiveHost::make(parse("[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_zor_core_version = \"1\"\n"),
                     "quill", LiveHostConfig{});
  ASSERT_FALSE(roleless);
  EXPECT_EQ(roleless.error().message(), "manifest declares no [session.psyche_init] role");

  {
    auto same = make();
    EXPECT_EQ(same.project_name(), "proj");  // the commune directory's parent
    EXPECT_EQ(same.drop_dirs(), std::vector<fs::path>{drops_});
    EXPECT_EQ(same.template_vars(std::nullopt), (runtime::TemplateVars{{"id", "quill"}}));
    EXPECT_EQ(same.template_vars("sid-1"), (runtime::TemplateVars{{"id", "quill"}, {"session_id", "sid-1"}}));
  }
  {
    const fs::path other = work_.path() / "signoffs";
    auto two = LiveHost::make(parse(manifest_text(drops_, other)), "quill", LiveHostConfig{});
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(two->drop_dirs(), (std::vector<fs::path>{drops_, other}));
  }
  {
    auto none = LiveHost::make(parse(manifest_text(std::nullopt, std::nullopt)), "quill", LiveHostConfig{});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->drop_dirs().empty());
    EXPECT_EQ(none->project_name(), project::project_name(fs::current_path()));
  }

  LiveHostConfig defaults;
  EXPECT_EQ(defaults.context_merge_window_ms, 2000u);
  EXPECT_EQ(defaults.run_timings[6], std::chrono::milliseconds(3'600'000));
  EXPECT_EQ(defaults.run_flags, (std::array<bool, 3>{false, false, true}));
}

// A host killed while it started a program leaves a child holding a copy of its live lock until
// the child has run that program: a new host waits for it, saying so, and then has the agent.
TEST_F(Host, ALiveLockHeldOnlyByAGoneHostsChildIsWaitedFor) {
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const fs::path path = perch_ / ".live.lock";
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) {
    auto lock = lockfile::LockFile::take(path, lockfile::LockMode::Exclusive, lockfile::Wait::none());
    if (!lock) ::_exit(1);
    if (::fork() == 0) {
      // Not yet at its program: it holds each of the host's descriptors.
      ::close(go[1]);
      char b;
      (void)!::read(go[0], &b, 1);
      ::execl("/bin/true", "true", nullptr);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(go[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(gone, &st, 0), gone);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  diag::Capture lines;
  std::atomic<bool> done{false};
  std::optional<HostResult<LiveHost>> made;
  std::thread making([&] {
    made = LiveHost::make(parse(manifest_text(drops_, drops_)), "quill", LiveHostConfig{});
    done = true;
  });
  const std::string waiting = fmt::format("HOST_LIVE_LOCK_LEFT: agent quill: {} is held by a process started by "
                                          "pid {}, which took the lock and holds it no more; waiting up to 5000 ms",
                                          path.string(), gone);
  EXPECT_TRUE(zor::testing::eventually([&] {
    for (const auto& l : lines.lines()) {
      if (l.starts_with(waiting)) return true;
    }
    return done.load();
  }));
  ::close(go[1]);
  making.join();
  ASSERT_TRUE(made && *made) << (made ? made->error().message() : "");
}

TEST_F(Host, RefusesNamesThatAreNotOnePathComponent) {
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto host = LiveHost::make(parse(manifest_text(drops_, drops_)), name, LiveHostConfig{});
    ASSERT_FALSE(host) << name;
    EXPECT_EQ(host.error().message(), perch::PerchError(name).message());
  }
  EXPECT_FALSE(fs::exists(home() / "owlery" / "-psyche"));
  EXPECT_FALSE(fs::exists(home() / "owlery" / "nested"));
}

TEST_F(Host, OneLiveHostPerAgent) {
  std::optional<LiveHost> first = make();
  auto second = LiveHost::make(parse(manifest_text(drops_, drops_)), "quill", LiveHostConfig{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), fmt::format("agent quill already has a live host ({} is held)",
                                                  (perch_ / ".live.lock").string()));
  // Copies are the same host; another agent has a host of its own.
  LiveHost copy = *first;
  auto other = LiveHost::make(parse(manifest_text(drops_, drops_)), "owl", LiveHostConfig{});
  EXPECT_TRUE(other) << other.error().message();
  first.reset();
  EXPECT_FALSE(LiveHost::make(parse(manifest_text(drops_, drops_)), "quill", LiveHostConfig{}));

  // Once the host is gone, the agent can have a new one.
  { LiveHost gone = std::move(copy); }
  auto again = LiveHost::make(parse(manifest_text(drops_, drops_)), "quill", LiveHostConfig{});
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(Host, PulseIngestsDropsAndStampsActivity) {
  auto host = make();
  write_record(std::nullopt);

  auto empty = host.pulse_tick("sid-1");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->ingested.empty());
  EXPECT_FALSE(empty->echo_ran);
  EXPECT_TRUE(record().last_active_ms.has_value());

  write_file(commune(), "first brief");
  auto one = host.pulse_tick("sid-1");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->ingested.size(), 1u);
  EXPECT_FALSE(one->echo_ran);
  EXPECT_FALSE(fs::exists(commune()));
}

TEST_F(Host, PulseRunsTheAskedForEchoOnce) {
  auto host = make();
  write_record("active");
  write_file(perch_ / ".more-done", "");
  auto first = host.pulse_tick("sid-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->echo_ran);
  EXPECT_FALSE(fs::exists(perch_ / ".more-done"));
  EXPECT_EQ(read_file(commune()), "Source: echo-commune\n\n");

  auto second = host.pulse_tick("sid-1");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->echo_ran);
  EXPECT_EQ(second->ingested.size(), 1u);  // the echo's own drop
}

TEST_F(Host, PulseOnRestingPerch) {
  auto host = make();
  write_record("suspended");
  write_file(commune(), "brief");
  auto pulse = host.pulse_tick("sid-1");
  ASSERT_TRUE(pulse) << pulse.error().message();
  EXPECT_EQ(pulse->ingested.size(), 1u);
  EXPECT_FALSE(record().last_active_ms.has_value());

  // Dormant long past its threshold: the pulse suspends it, without an echo.
  write_record("dormant", 1, 1000);
  pulse = host.pulse_tick("sid-1");
  ASSERT_TRUE(pulse) << pulse.error().message();
  EXPECT_EQ(record().rest_state, "suspended");
  EXPECT_FALSE(record().last_active_ms.has_value());
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_TRUE(fs::exists(identity("advertise-now")));
}

TEST_F(Host, PulseFailsOnEchoError) {
  auto host = make(Roles{"true", "sh -c \"echo bad >&2; exit 2\""});
  write_record("active");
  write_file(perch_ / ".more-done", "");
  auto pulse = host.pulse_tick("sid-1");
  ASSERT_FALSE(pulse);
  EXPECT_EQ(pulse.error().message(), "echo-commune exited Some(2): bad");
  EXPECT_FALSE(fs::exists(perch_ / ".more-done"));
}

TEST_F(Host, EchoAskedForWithAFolderAtItsDropNameStillReachesTheContext) {
  auto host = make(Roles{"true", "echo from the echo"});
  write_record("active");
  const fs::path live = home() / "tracked" / "agents" / "quill" / "live-context.md";
  const fs::path marker = perch_ / ".more-done";
  auto asides = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(drops_))
      n += entry.path().filename().string().starts_with("quill-commune.md.unreadable-");
    return n;
  };
  // One echo_mirror record for each echo whose text reached the drop or the context.
  auto mirrors = [&] {
    const fs::path digest = perch_ / "digest.log";
    const std::string text = fs::exists(digest) ? read_file(digest) : "";
    size_t n = 0;
    for (size_t at = 0; (at = text.find(R"({"context_kind":"echo_mirror","body":"from the echo",)", at)) !=
                        std::string::npos;
         ++at)
      ++n;
    return n;
  };

  // The drop cannot be written: its text goes into the context at once.
  fs::create_directories(commune());
  write_file(marker, "");
  auto pulse = host.pulse_tick("sid-1");
  ASSERT_TRUE(pulse) << pulse.error().message();
  EXPECT_TRUE(pulse->echo_ran);
  EXPECT_TRUE(read_file(live).ends_with("\nSource: echo-commune\nfrom the echo")) << read_file(live);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(mirrors(), 1u);
  // The next pulse sets the folder aside, on its second look.
  pulse = host.pulse_tick("sid-1");
  ASSERT_TRUE(pulse) << pulse.error().message();
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_EQ(asides(), 1u);

  // Neither way open: the pulse says so and the request stays.
  fs::create_directories(commune());
  fs::remove(live);
  fs::create_directories(live);
  write_file(marker, "");
  pulse = host.pulse_tick("sid-1");
  ASSERT_FALSE(pulse);
  EXPECT_NE(pulse.error().message().find("; merging its text instead failed: "), std::string::npos)
      << pulse.error().message();
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(mirrors(), 1u) << "an echo whose text reached nobody";

  // Once the folder is set aside, the request is answered through the drop.
  fs::remove(live);
  pulse = host.pulse_tick("sid-1");
  ASSERT_TRUE(pulse) << pulse.error().message();
  EXPECT_TRUE(pulse->echo_ran);
  EXPECT_EQ(asides(), 2u);
  EXPECT_EQ(read_file(commune()), "Source: echo-commune\nfrom the echo\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(mirrors(), 2u);
}

TEST_F(Host, RestTickToDormantAndWake) {
  auto host = make();
  write_record("active");
  auto down = host.rest_tick("sid-1", RestEvent::ToDormant, 5000);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(*down, (RestTransition{true, RestState::Active, RestState::Dormant}));
  EXPECT_TRUE(fs::exists(commune()));  // the leave-active echo
  EXPECT_EQ(record().rest_state, "dormant");
  EXPECT_TRUE(record().dormant_since_ms.has_value());
  EXPECT_TRUE(fs::exists(identity("advertise-now")));
  EXPECT_FALSE(fs::exists(identity("sync-pull-now")));

  fs::remove(identity("advertise-now"));
  auto ignored = host.rest_tick("sid-1", RestEvent::ToDormant, 6000);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(*ignored, std::nullopt);
  EXPECT_FALSE(fs::exists(identity("advertise-now")));

  auto up = host.rest_tick("sid-1", RestEvent::Wake, 7000);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, (RestTransition{false, RestState::Dormant, RestState::Active}));
  EXPECT_EQ(record().rest_state, "active");
  EXPECT_EQ(record().dormant_since_ms, std::nullopt);
  EXPECT_TRUE(fs::exists(identity("sync-pull-now")));
  EXPECT_TRUE(fs::exists(identity("advertise-now")));
}

TEST_F(Host, PsycheOnlineThenOffline) {
  std::optional<LiveHost> host = make();
  auto psyche = host->spawn_psyche("sid-1", std::string("pulse"));
  ASSERT_TRUE(psyche) << psyche.error().message();
  EXPECT_EQ(psyche->name, "quill-psyche");
  EXPECT_EQ(psyche->perch_dir, perch_ / "nested" / "quill-psyche");
  EXPECT_EQ(info::read_info(psyche->perch_dir)->status, "online");
  mark_offline(psyche->perch_dir);
  EXPECT_EQ(info::read_info(psyche->perch_dir)->status, "offline");
  mark_offline(work_.path() / "nowhere");  // ignored

  host.reset();  // one host of the agent at a time
  auto broken = make(Roles{"", "sort"});
  EXPECT_EQ(broken.spawn_psyche("sid-1", std::nullopt).error().message(),
            "psyche spawn failed: command template produced an empty command");
}

TEST_F(Host, GracefulSignoff) {
  std::optional<LiveHost> host = make();
  const fs::path ready = perch_ / "ready";
  write_file(ready, "");
  auto done = host->graceful_signoff("sid-1");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, (std::pair<bool, bool>{true, true}));
  EXPECT_TRUE(fs::exists(commune()));
  EXPECT_FALSE(fs::exists(ready));

  // No session id: no echo; a missing ready marker is no error.
  fs::remove(commune());
  auto quiet = resting::graceful_signoff(*host, std::nullopt, std::chrono::milliseconds{0});
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(*quiet, (std::pair<bool, bool>{false, true}));
  EXPECT_FALSE(fs::exists(commune()));

  // A failed echo still tears the agent down.
  host.reset();
  auto failing = make(Roles{"true", "false"});
  write_file(ready, "");
  auto failed = failing.graceful_signoff("sid-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "echo failed during signoff: echo-commune exited Some(1): ");
  EXPECT_FALSE(fs::exists(ready));
}

TEST_F(Host, EchoWithoutCommuneDirRunsNothing) {
  auto host = LiveHost::make(parse(manifest_text(std::nullopt, std::nullopt, Roles{"true", "false"})),
                             "quill", LiveHostConfig{});
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->run_echo("sid-1"));
  EXPECT_TRUE(host->echo_input("sid-1").empty());
}

// A stand-in for git first on PATH: everything goes to the real git ($REAL_GIT) but the command
// STOP_GIT_AT picks, which it leaves as a git ended at that point leaves it; it then gives its pid
// in $STOP_GIT_READY and waits to be killed with the daemon that started it.
constexpr const char* kStoppingGit = R"(#!/bin/sh
stop() { echo $$ > "$STOP_GIT_READY.tmp"; mv "$STOP_GIT_READY.tmp" "$STOP_GIT_READY"; exec sleep 1000; }
admin() { sed -n 's/^gitdir: //p' "$1/.git"; }
case "$STOP_GIT_AT:$1:$3" in
  init:init:*) "$REAL_GIT" "$@" && rm -rf "$3/objects" && stop ;;
  add-lock:add:*) : > "$("$REAL_GIT" rev-parse --git-dir)/index.lock" && stop ;;
  add:add:*) stop ;;
  worktree-head:-C:worktree)
    "$REAL_GIT" "$@" && d=$(admin "$5") && printf '%040d\n' 0 > "$d/HEAD" && echo initializing > "$d/locked" &&
      rm -f "$d/index" && stop ;;
  worktree-gitfile:-C:worktree)
    "$REAL_GIT" "$@" && d=$(admin "$5") && rm "$5/.git" && echo initializing > "$d/locked" && stop ;;
esac
exec "$REAL_GIT" "$@"
)";

// Agents' hosts in one home, and a daemon (the test helper) whose pulse is killed in its git.
class Daemons : public Host {
 protected:
  Daemons() {
    fs::create_directories(bin());
    write_file(bin() / "git", kStoppingGit);
    ::chmod((bin() / "git").c_str(), 0755);
    write_file(manifest(), manifest_text(drops_, drops_));
  }
  fs::path bin() const { return work_.path() / "bin"; }
  fs::path manifest() const { return work_.path() / "manifest.toml"; }
  fs::path repo() const { return home() / "tracked" / ".seed.git"; }
  fs::path drop(const std::string& agent) const { return drops_ / (agent + "-commune.md"); }

  // A daemon's pulse of the agent, killed (SIGKILL) once its git has stopped at `at`; returns once
  // that git is gone too.
  void killed_in_git(const std::string& agent, const std::string& at) {
    const char* path = std::getenv("PATH");
    auto real = process::find_in_path("git", path ? path : "");
    ASSERT_TRUE(real);
    const fs::path ready = work_.path() / (agent + "-" + at + ".pid");
    process::EnvList env = process::current_environment();
    process::env_set(env, "PATH", bin().string() + ":" + (path ? path : ""));
    process::env_set(env, "REAL_GIT", *real);
    process::env_set(env, "STOP_GIT_AT", at);
    process::env_set(env, "STOP_GIT_READY", ready.string());
    auto daemon = process::spawn({.program = ZOR_TEST_HELPER,
                                  .args = {"host-pulse", manifest().string(), agent},
                                  .env = env,
                                  .in = process::Stdio::null(),
                                  .out = process::Stdio::null()});
    ASSERT_TRUE(daemon) << daemon.error().message();
    ASSERT_TRUE(zor::testing::eventually([&] { return fs::exists(ready); })) << "the daemon's git never stopped";
    const pid_t git = std::stoi(read_file(ready));
    ASSERT_TRUE(daemon->kill(SIGKILL));
    EXPECT_EQ(daemon->wait()->signal, SIGKILL);
    EXPECT_TRUE(zor::testing::eventually([&] { return zor::testing::gone(git); })) << "its git runs on";
  }

  // A host of the agent in this process (a restarted daemon's), for one pulse.
  HostResult<PulseOutcome> pulse(const std::string& agent) {
    auto host = LiveHost::make(parse(manifest_text(drops_, drops_)), agent, LiveHostConfig{});
    if (!host) return tl::unexpected(host.error());
    return host->pulse_tick("sid-1");
  }

  // How many commits of the agent's branch added the line.
  size_t commits_adding(const std::string& agent, const std::string& line) {
    auto log = gitrun::run_checked({"-C", repo().string(), "log", "-p", "--format=", "a-" + agent}, std::nullopt,
                                   std::nullopt);
    EXPECT_TRUE(log) << log.error().message();
    size_t n = 0;
    const std::string added = "\n+" + line + "\n";
    const std::string text = log ? "\n" + log->stdout : "";
    for (size_t at = text.find(added); at != std::string::npos; at = text.find(added, at + 1)) ++n;
    return n;
  }

  static std::vector<std::string> recovered(const diag::Capture& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines.lines())
      if (l.starts_with("GIT_RECOVERED: ")) out.push_back(l);
    return out;
  }
};

struct KillCase {
  std::string at;
  std::string agent;
  std::vector<std::string> named;  // in the recovery's line
};

void PrintTo(const KillCase& c, std::ostream* os) {
  *os << c.at;
}

class KilledDaemon : public Daemons, public ::testing::WithParamInterface<KillCase> {};

// The daemon died while its git ran (killed holding the index's lock, or while making the home's
// repository or the agent's worktree), in the agent's first pulse: the next daemon's pulse recovers
// what that git left, says so in one line naming it, and commits the drop's words once; the pulse
// after finds nothing to recover.
TEST_P(KilledDaemon, WhatItsGitLeftIsRecoveredByTheNextPulse) {
  const KillCase& c = GetParam();
  const std::string words = "the words of " + c.agent;
  write_file(drop(c.agent), words);
  killed_in_git(c.agent, c.at);
  if (HasFatalFailure()) return;

  diag::Capture lines;
  auto first = pulse(c.agent);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ingested.size(), 1u);
  EXPECT_FALSE(fs::exists(drop(c.agent)));
  const auto said = recovered(lines);
  ASSERT_EQ(said.size(), 1u) << lines.text();
  for (const auto& name : c.named) EXPECT_NE(said[0].find(name), std::string::npos) << name << " in " << said[0];
  EXPECT_EQ(commits_adding(c.agent, words), 1u);
  EXPECT_FALSE(fs::exists(repo() / "worktrees" / c.agent / "index.lock"));

  write_file(drop(c.agent), words + ", again");
  auto next = pulse(c.agent);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(recovered(lines).size(), 1u) << lines.text();
  EXPECT_EQ(commits_adding(c.agent, words + ", again"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, KilledDaemon,
    ::testing::Values(
        // HEAD made, the objects folder not yet.
        KillCase{"init", "ash", {"/tracked/.seed.git.making-"}},
        // The worktree's HEAD still git's placeholder, not yet the branch.
        KillCase{"worktree-head", "birch", {"/tracked/.seed.git/worktrees/birch", "/tracked/agents/birch/.git"}},
        // Its folder in the repository made and locked, the worktree's .git not yet.
        KillCase{"worktree-gitfile", "cedar", {"/tracked/.seed.git/worktrees/cedar"}},
        KillCase{"add-lock", "dune", {"/tracked/.seed.git/worktrees/dune/index.lock"}}),
    [](const auto& param_info) {
      std::string name = param_info.param.at;
      std::erase(name, '-');
      return name;
    });

// A lock no git of ours left (a person's own git in the agent's worktree) is never removed: the
// pulse fails with git's words and keeps the drop, and the one after the lock is gone goes on. So
// also when the daemon's own step there was killed before its git took the lock: the lock, older
// than the step, stays; and one made after the next pulse judged that step's record stays too.
TEST_F(Daemons, ALockNoGitOfOursLeftStays) {
  const std::string agent = "quill";
  const fs::path lock = repo() / "worktrees" / agent / "index.lock";
  write_file(drop(agent), "first");
  ASSERT_TRUE(pulse(agent));
  diag::Capture lines;
  auto kept = [&](const std::string& words) {
    write_file(drop(agent), words);
    auto failed = pulse(agent);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("index.lock': File exists"), std::string::npos)
        << failed.error().message();
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_TRUE(fs::exists(drop(agent)));
    fs::remove(lock);
    auto after = pulse(agent);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(commits_adding(agent, words), 1u);
  };

  write_file(lock, "");
  kept("a person's git holds the lock");

  write_file(lock, "");
  // The step's record must be stamped by a later tick of the file clock than the lock.
  const fs::path probe = work_.path() / "probe";
  struct stat lock_st {}, probe_st {};
  ASSERT_EQ(::lstat(lock.c_str(), &lock_st), 0);
  do {
    write_file(probe, "");
    ASSERT_EQ(::lstat(probe.c_str(), &probe_st), 0);
  } while (std::make_pair(probe_st.st_ctim.tv_sec, probe_st.st_ctim.tv_nsec) <=
           std::make_pair(lock_st.st_ctim.tv_sec, lock_st.st_ctim.tv_nsec));
  write_file(drop(agent), "held before the killed step");
  killed_in_git(agent, "add");
  if (HasFatalFailure()) return;
  kept("held before the killed step");

  write_file(drop(agent), "before a later lock");
  killed_in_git(agent, "add");
  if (HasFatalFailure()) return;
  auto judged = pulse(agent);
  ASSERT_TRUE(judged) << judged.error().message();
  write_file(lock, "");
  kept("a lock made after the step was judged");
  EXPECT_TRUE(recovered(lines).empty()) << lines.text();
}

TEST(Lifecycle, TimeText) {
  const uint64_t before = now_ms();
  const std::string text = time_text();
  ASSERT_EQ(text.rfind("epoch-ms:", 0), 0u);
  EXPECT_GE(std::stoull(text.substr(9)), before);
}

}  // namespace
}  // namespace zor::lifecycle

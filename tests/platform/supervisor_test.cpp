// What runs below a started program's supervisor, and what the embedding process keeps of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/procstat.hpp"
#include "support/helpers.hpp"
#include "support/replacing.hpp"
#include "support/support.hpp"

extern char** environ;

namespace zor::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zor::testing::below;
using zor::testing::eventually;
using zor::testing::gone;
using zor::testing::read_line;
using zor::testing::ScopedEnv;
using zor::testing::TempDir;
using zor::testing::write_file;

// A program whose first line on stdout is the pid of a process it leaves behind.
struct Started {
  Child child;
  pid_t left = 0;
};

std::optional<Started> start(const std::string& script) {
  auto pipe = make_pipe();
  if (!pipe) return std::nullopt;
  auto child = spawn({.program = "/bin/sh", .args = {"-c", script}, .in = Stdio::null(), .out = Stdio::fd(pipe->second.get())});
  if (!child) return std::nullopt;
  pipe->second.reset();
  const std::string line = read_line(pipe->first.get());
  if (line.empty()) return std::nullopt;
  return Started{std::move(*child), static_cast<pid_t>(std::stoi(line))};
}

bool all_gone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (!gone(p)) return false;
  return true;
}

// Whatever the program left, however it forked and whichever session or group it made, an end takes
// it and answers only once it has gone; a deadline already gone still has it all killed.
TEST(Supervisor, AnEndTakesEverythingBelowHoweverItForkedOrWhicheverSessionItMade) {
  TempDir dir;
  const std::string own_group = std::string(ZOR_TEST_HELPER) + " own-group sh -c 'trap \"\" HUP; echo $$; exec sleep 1000'";
  // It starts a job in a group of its own, then makes a session of its own, and comes back to the
  // supervisor when its parent, the program, exits at once.
  write_file(dir.path() / "middle.sh", own_group + " &\nexec setsid sleep 1000\n");
  struct Case {
    const char* name;
    std::string script;
    bool program_exits;
  };
  const std::vector<Case> cases = {
      {"a job in a group of its own", own_group + " & wait", false},
      {"a daemon made with setsid", "setsid -f sh -c 'echo $$; exec sleep 1000'; exec sleep 1000", false},
      {"a double fork whose middle is gone", "(sh -c 'echo $$; exec sleep 1000' &); exec sleep 1000", false},
      {"a job left below a process that made a session of its own",
       "/bin/sh '" + (dir.path() / "middle.sh").string() + "' & exit 0", true},
  };
  for (const auto& c : cases) {
    for (const bool late : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (late ? ", late" : ""));
      auto s = start(c.script);
      ASSERT_TRUE(s);
      ASSERT_FALSE(gone(s->left));
      const auto sup = s->child.supervisor();
      ASSERT_TRUE(sup);
      if (c.program_exits) {
        ASSERT_EQ(s->child.wait()->code, 0);
        // Everything it left is still below the supervisor, its own session or not.
        ASSERT_TRUE(eventually([&] {
          auto all = below(sup->pid);
          return std::find(all.begin(), all.end(), s->left) != all.end();
        }));
      }
      std::vector<pid_t> left = below(sup->pid);
      Child* children[] = {&s->child};
      const auto ended = kill_sessions(children, Clock::now() + (late ? -1s : 60s));
      if (late) {
        EXPECT_TRUE(eventually([&] { return all_gone(left); })) << "something outlived the kill";
      } else {
        EXPECT_TRUE(ended.ended());
        EXPECT_TRUE(all_gone(left)) << "the end answered before all it ended had gone";
      }
      if (!c.program_exits) {
        EXPECT_EQ(s->child.wait()->signal, SIGKILL);
      }
      EXPECT_TRUE(eventually([&] { return gone(sup->pid); })) << "the supervisor outlived what it held";
      // An end once everything has gone costs nothing and finds nothing.
      EXPECT_TRUE(kill_sessions(children, Clock::now() + 60s).ended());
    }
  }
}

// A process that outlives its kill (a supervisor that spares it stands for one) is named by the
// end; the supervisor stays while it runs, and goes once it has gone.
TEST(Supervisor, WhatOutlivesItsKillIsNamed) {
  ScopedEnv env;
  env.set("ZOR_SUPERVISOR", zor::testing::sparing_supervisor());
  env.set("ZOR_TEST_SPARE", "sleep");
  auto s = start("sleep 1000 & echo $!; wait");
  ASSERT_TRUE(s);
  env.unset("ZOR_SUPERVISOR");
  // Spared by its name, which it has once its shell has become it.
  ASSERT_TRUE(eventually([&] { return zor::testing::comm_of(s->left) == "sleep"; }));
  const auto sup = s->child.supervisor();
  Child* children[] = {&s->child};
  const auto ended = kill_sessions(children, Clock::now() + 200ms);
  EXPECT_EQ(ended.running, std::vector<pid_t>{s->left});
  EXPECT_EQ(ended.still_running(), 1u);
  EXPECT_EQ(ended.unfinished, 0u);
  EXPECT_EQ(s->child.wait()->signal, SIGKILL);
  EXPECT_FALSE(gone(s->left));
  EXPECT_FALSE(gone(sup->pid));
  ::kill(s->left, SIGKILL);
  EXPECT_TRUE(eventually([&] { return gone(sup->pid); }));
  EXPECT_TRUE(kill_sessions(children, Clock::now() + 60s).ended());
}

// Many sessions whose jobs keep replacing themselves, ended at once, each after every job has
// replaced itself many times: every end answers that all is gone, and it is.
TEST(Supervisor, ManySessionsOfJobsThatReplaceThemselvesEndAtOnce) {
  constexpr int kSessions = 64;
  zor::testing::ReplacingJobs jobs;
  std::vector<Child> held;
  std::vector<UniqueFd> outs;
  for (int i = 0; i < kSessions; ++i) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    auto child = spawn({.program = "/bin/sh",
                        .args = {"-c", jobs.script(1, {}, true)},
                        .in = Stdio::null(),
                        .out = Stdio::fd(pipe->second.get())});
    ASSERT_TRUE(child) << child.error().message();
    pipe->second.reset();
    outs.push_back(std::move(pipe->first));
    held.push_back(std::move(*child));
  }
  jobs.go();
  for (auto& out : outs) ASSERT_TRUE(jobs.take_groups(read_line(out.get())));
  ASSERT_TRUE(eventually([&] { return jobs.fewest_generations() >= 5; })) << "the jobs never replaced themselves";
  std::vector<Child*> children;
  for (auto& c : held) children.push_back(&c);
  const auto ended = kill_sessions(children, Clock::now() + 60s);
  EXPECT_TRUE(ended.ended()) << ended.still_running() << " running, " << ended.unfinished << " unfinished";
  EXPECT_TRUE(jobs.all_empty()) << "a job outlived its session's end";
  for (auto& c : held) EXPECT_EQ(c.wait()->signal, SIGKILL);
}

// Daemons a session makes by the hundred are reaped as they exit: none is left a zombie.
TEST(Supervisor, WhatASessionLeavesIsReapedAsItExits) {
  auto s = start("for i in $(seq 200); do setsid -f sleep 0.01; done; echo $$; exec sleep 1000");
  ASSERT_TRUE(s);
  const auto sup = s->child.supervisor();
  EXPECT_TRUE(eventually([&] {
    auto all = below(sup->pid);
    return all.size() == 1 && !gone(all.front());
  })) << below(sup->pid).size() << " below the supervisor";
}

// What the embedder's handler reaped: written by the handler alone, without allocating.
struct Reaped {
  pid_t pid;
  int status;
};
constexpr int kMostReaped = 4096;
Reaped g_reaped[kMostReaped];
std::atomic<int> g_reaped_count{0};

void reap_everything(int) {
  const int saved = errno;
  int st;
  pid_t p;
  while ((p = ::waitpid(-1, &st, WNOHANG)) > 0) {
    const int at = g_reaped_count.load(std::memory_order_relaxed);
    if (at < kMostReaped) {
      g_reaped[at] = Reaped{p, st};
      g_reaped_count.store(at + 1, std::memory_order_release);
    }
  }
  errno = saved;
}

// The status the handler reaped for pid, if it did.
std::optional<int> reaped_status(pid_t pid) {
  const int n = g_reaped_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (g_reaped[i].pid == pid) return g_reaped[i].status;
  }
  return std::nullopt;
}

// An embedder that reaps every child it has in a SIGCHLD handler, and one whose own children leave
// orphans, keep the library whole: sessions still report their exit, every status the embedder
// reaps is its own child's, and no orphan comes back to this process.
TEST(Supervisor, TheEmbeddersOwnChildrenAndReapingAreItsOwn) {
  g_reaped_count = 0;
  struct sigaction sa {}, old {};
  sa.sa_handler = reap_everything;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);  // the handler runs only where this test unblocks it
  ::sigaction(SIGCHLD, &sa, &old);

  // Sessions ended meanwhile, on another thread.
  std::atomic<bool> stop{false};
  std::atomic<int> exits{0};
  zor::testing::JoiningThread sessions([&] {
    while (!stop.load()) {
      auto c = spawn({.program = "/bin/sleep", .args = {"1000"}});
      ASSERT_TRUE(c) << c.error().message();
      Child* one = &*c;
      EXPECT_TRUE(kill_sessions(std::span(&one, 1), Clock::now() + 60s).ended());
      auto st = c->wait();
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(st->signal, SIGKILL);
      exits.fetch_add(1);
    }
  }, [&] { stop = true; });

  // The embedder's own children, each with an exit code of its own, reaped by its handler.
  std::vector<std::pair<pid_t, int>> mine;
  for (int i = 0; i < 40; ++i) {
    std::string exit_with = "exit " + std::to_string(i);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), exit_with.data(), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    mine.emplace_back(pid, i);
    ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  }
  // Orphans of the embedder's own children go to whoever adopts orphans, never to this process.
  ASSERT_EQ(std::system("sleep 0.2 & sleep 0.2 &"), 0);
  ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
  ASSERT_TRUE(eventually([&] {
    bool all = true;
    for (auto [pid, code] : mine) all = all && reaped_status(pid).has_value();
    return all && exits.load() >= 10;
  }));
  stop = true;
  sessions.join();
  ::pthread_sigmask(SIG_BLOCK, &chld, nullptr);
  ::sigaction(SIGCHLD, &old, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &chld, nullptr);
  for (auto [pid, code] : mine) {
    const auto st = reaped_status(pid);
    ASSERT_TRUE(st && WIFEXITED(*st)) << pid;
    EXPECT_EQ(WEXITSTATUS(*st), code) << "the status of pid " << pid << " was another's";
  }
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0);
  EXPECT_TRUE(eventually([] { return zor::testing::own_children().empty(); })) << "an orphan came back here";
}

// When the process holding sessions dies without a word, each session's supervisor ends its
// session: it watches that process itself, so also while a child the holder forked without exec
// (a pre-forked worker) holds a copy of every channel and lives on.
TEST(Supervisor, TheDeathOfTheHoldingProcessEndsItsSessions) {
  for (const bool forks : {false, true}) {
    SCOPED_TRACE(forks ? "with a forked worker" : "alone");
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    std::vector<std::string> args = {"hold-sessions", "3"};
    if (forks) args.push_back("fork");
    auto holder = spawn({.program = ZOR_TEST_HELPER, .args = args, .in = Stdio::null(),
                         .out = Stdio::fd(pipe->second.get())});
    ASSERT_TRUE(holder) << holder.error().message();
    pipe->second.reset();
    std::vector<pid_t> pids;
    pid_t worker = 0;
    for (std::string line; (line = read_line(pipe->first.get())) != "ready";) {
      ASSERT_FALSE(line.empty());
      if (line.rfind("forked ", 0) == 0) {
        worker = static_cast<pid_t>(std::stoi(line.substr(7)));
        continue;
      }
      auto space = line.find(' ');
      pids.push_back(static_cast<pid_t>(std::stoi(line.substr(0, space))));
      pids.push_back(static_cast<pid_t>(std::stoi(line.substr(space + 1))));
    }
    ASSERT_EQ(pids.size(), 6u);
    ASSERT_FALSE(all_gone(pids));
    ASSERT_TRUE(holder->kill(SIGKILL));
    EXPECT_EQ(holder->wait()->signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return all_gone(pids); })) << "a session outlived the process that held it";
    if (forks) {
      EXPECT_FALSE(gone(worker)) << "the worker went with its parent, so nothing was shown";
    }
    Child* ended[] = {&*holder};
    EXPECT_TRUE(kill_sessions(ended, Clock::now() + 60s).ended());
  }
}

// A Child dropped ends its program also while a child this process forked without exec holds a
// copy of its channel; the copy dropped there (as the fork exits) ends nothing of this process's.
TEST(Supervisor, ADroppedChildEndsItsProgramWhileAForkedCopyHoldsItsChannel) {
  std::vector<pid_t> left;
  pid_t worker = 0;
  {
    auto s = start("sleep 1000 & echo $!; wait");
    ASSERT_TRUE(s);
    left = {s->child.pid(), s->left};
    worker = ::fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
      for (;;) ::pause();
    }
  }
  EXPECT_TRUE(eventually([&] { return all_gone(left); })) << "the program outlived its dropped Child";
  ::kill(worker, SIGKILL);
  int st;
  EXPECT_EQ(::waitpid(worker, &st, 0), worker);

  // A fork that drops its copies as it ends leaves this process's session alone.
  auto s = start("sleep 1000 & echo $!; wait");
  ASSERT_TRUE(s);
  const pid_t dropping = ::fork();
  ASSERT_GE(dropping, 0);
  if (dropping == 0) {
    { Child gone_here = std::move(s->child); }
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(dropping, &st, 0), dropping);
  auto running = s->child.wait_for(0ms);
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value()) << "a forked copy's drop ended the session";
  EXPECT_FALSE(gone(s->left));
}

// A supervisor killed -9 (the OOM killer, a user's pkill, its own program's kill of its parent)
// takes its program with it, also one that ignores hang-ups; what the program left in its session,
// in its group or a group of its own, is ended by this process, and the wait says what happened.
// One killed after its program exited leaves the program's status and has the rest ended by the
// next end.
TEST(Supervisor, AKilledSupervisorTakesItsProgramAndWhatItLeftWithIt) {
  const std::string own_group =
      std::string(ZOR_TEST_HELPER) + " own-group sh -c 'trap \"\" HUP TERM; echo $$; exec sleep 1000'";
  struct Case {
    const char* name;
    std::string script;
    bool program_exits;
  };
  const std::vector<Case> cases = {
      {"a job in the program's group", "trap '' HUP TERM; sh -c 'trap \"\" HUP TERM; echo $$; exec sleep 1000' & wait",
       false},
      {"a job in a group of its own", "trap '' HUP TERM; " + own_group + " & wait", false},
      {"a job left by a program that exited", own_group + " & exit 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(c.script);
    ASSERT_TRUE(s);
    const auto sup = s->child.supervisor();
    ASSERT_TRUE(sup);
    const pid_t program = s->child.pid();
    if (c.program_exits) {
      ASSERT_EQ(s->child.wait()->code, 3);
    }
    ASSERT_EQ(::kill(sup->pid, SIGKILL), 0);
    auto st = s->child.wait();
    ASSERT_TRUE(st) << st.error().message();
    Child* children[] = {&s->child};
    if (c.program_exits) {
      EXPECT_EQ(st->code, 3);
      ASSERT_TRUE(eventually([&] { return gone(sup->pid); }));
      EXPECT_TRUE(kill_sessions(children, Clock::now() + 60s).ended());
    } else {
      EXPECT_TRUE(st->supervisor_lost);
      EXPECT_EQ(st->signal, SIGKILL);
      EXPECT_TRUE(gone(program)) << "the program outlived its supervisor";
    }
    EXPECT_TRUE(gone(s->left)) << "what the program left outlived its supervisor";
    EXPECT_TRUE(kill_sessions(children, Clock::now() + 60s).ended());
  }
}

// A kill of a session whose supervisor was stopped lets it go first, so the kill answers as ever:
// all gone.
TEST(Supervisor, AStoppedSupervisorIsLetGoToTakeItsEnd) {
  auto s = start("sleep 1000 & echo $!; wait");
  ASSERT_TRUE(s);
  const auto sup = s->child.supervisor();
  ASSERT_EQ(::kill(sup->pid, SIGSTOP), 0);
  ASSERT_TRUE(
      eventually([&] { return zor::testing::stat_state("/proc/" + std::to_string(sup->pid) + "/stat") == 'T'; }));
  Child* children[] = {&s->child};
  const auto ended = kill_sessions(children, Clock::now() + 60s);
  EXPECT_TRUE(ended.ended()) << ended.still_running() << " running, " << ended.unfinished << " unfinished";
  EXPECT_TRUE(gone(s->left));
  EXPECT_EQ(s->child.wait()->signal, SIGKILL);
}

// A supervisor held by a tracer takes no end at all: the kill answers by its bound, not a grace
// past it, with what still runs below it by this process's own look.
TEST(Supervisor, ATracedSupervisorsKillAnswersWithWhatStillRuns) {
  auto s = start("sleep 1000 & echo $!; wait");
  ASSERT_TRUE(s);
  const auto sup = s->child.supervisor();
  if (::ptrace(PTRACE_SEIZE, sup->pid, nullptr, nullptr) != 0) {
    GTEST_SKIP() << "no ptrace here: " << std::strerror(errno);
  }
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, sup->pid, nullptr, nullptr), 0);
  int st;
  ASSERT_EQ(::waitpid(sup->pid, &st, __WALL), sup->pid);
  Child* children[] = {&s->child};
  const auto ended = kill_sessions(children, Clock::now() + 200ms);
  std::vector<pid_t> running = ended.running;
  std::sort(running.begin(), running.end());
  std::vector<pid_t> expected = {s->child.pid(), s->left};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(running, expected);
  EXPECT_EQ(ended.unfinished, 0u);
  ASSERT_EQ(::ptrace(PTRACE_DETACH, sup->pid, nullptr, nullptr), 0);
  // Let go, it takes the end it was sent.
  EXPECT_TRUE(eventually([&] { return gone(s->left); }));
  EXPECT_EQ(s->child.wait()->signal, SIGKILL);
}

// A supervisor that runs but never answers, answers nonsense or goes at once fails the start in a
// bounded time with a text that names it, and is ended, not left running.
TEST(Supervisor, ASupervisorThatDoesNotAnswerSoundlyFailsTheStart) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"never answers", "exec sleep 1000", "did not answer within 5000 ms; the start was given up"},
      {"sends a whole message of nothing", "head -c 240 /dev/zero >&3; exec sleep 1000", "answered out of turn"},
      {"sends a packet too short", "printf x >&3; exec sleep 1000", "answered out of turn"},
      {"sends one too long", "head -c 100000 /dev/zero >&3; exec sleep 1000", "answered out of turn"},
      {"goes at once", "exit 0", "ended before it started the program"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fake = dir.path() / ("fake-" + std::to_string(n++));
    const auto pid_file = fake.string() + ".pid";
    write_file(fake, "#!/bin/sh\necho $$ > '" + pid_file + "'\n" + c.body + "\n");
    ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
    ScopedEnv env;
    env.set("ZOR_SUPERVISOR", fake.string());
    auto child = spawn({.program = "/bin/true"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "the supervisor " + fake.string() + " " + c.says);
    const pid_t first = static_cast<pid_t>(std::stoi(zor::testing::read_file(pid_file)));
    EXPECT_TRUE(gone(first)) << "the supervisor that failed the start was left running";
    EXPECT_TRUE(zor::testing::own_children().empty()) << "the supervisor that failed the start was left unreaped";
  }
}

// A start whose supervisor cannot be run says which it tried.
TEST(Supervisor, AMissingSupervisorIsNamed) {
  ScopedEnv env;
  env.set("ZOR_SUPERVISOR", "/nonexistent/zor-supervisor");
  auto c = spawn({.program = "/bin/true"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("cannot run the supervisor /nonexistent/zor-supervisor: ", 0), 0u)
      << c.error().message();
}

}  // namespace
}  // namespace zor::process

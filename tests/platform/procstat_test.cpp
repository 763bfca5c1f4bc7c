#include "platform/procstat.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/process.hpp"

namespace zor::procstat {
namespace {

using namespace std::chrono_literals;

// Kills the child on every way out of a test, so a failed assertion leaves no process behind.
struct KillOnExit {
  process::Child& child;
  ~KillOnExit() { (void)child.kill(SIGKILL); }
};

bool holds(const std::vector<ProcStat>& procs, pid_t pid) {
  return std::any_of(procs.begin(), procs.end(), [&](const ProcStat& st) { return st.pid == pid; });
}

TEST(ProcStat, ASnapshotAnswersForSessionsAndParents) {
  auto child = process::spawn({.program = "/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(child) << child.error().message();
  const pid_t pid = child->pid();
  KillOnExit guard{*child};

  const auto snap = Snapshot::take();
  EXPECT_TRUE(snap.complete());
  const ProcStat* self = snap.find(::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_EQ(self->start_ticks, stat_of(::getpid())->start_ticks);

  EXPECT_TRUE(holds(snap.children_of(::getpid()), pid));
  const pid_t sessions[] = {::getsid(0), pid};
  const auto members = snap.in_sessions(sessions);
  EXPECT_TRUE(holds(members, pid));
  EXPECT_TRUE(holds(members, ::getpid()));
  const ProcStat* leader = snap.find(pid);
  ASSERT_NE(leader, nullptr);
  EXPECT_EQ(leader->sid, pid);
  EXPECT_EQ(leader->pgid, pid);
  EXPECT_EQ(snap.find(0), nullptr);

  // Killed and not yet reaped, the child has exited: no snapshot holds it and it is not alive.
  ASSERT_TRUE(child->kill(SIGKILL));
  ::siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(stat_of(pid));
  EXPECT_EQ(Snapshot::take().find(pid), nullptr);
  EXPECT_TRUE(alive(::getpid()));
  EXPECT_TRUE(alive(1)) << "a process of another user is alive too";
  (void)child->wait();
}

// However many processes the machine runs, a walk ends at its deadline.
TEST(ProcStat, AWalkEndsAtItsDeadline) {
  const auto cut = Snapshot::take(std::chrono::steady_clock::now() - 1s);
  EXPECT_FALSE(cut.complete());
  EXPECT_TRUE(cut.processes().empty());

  // A kill whose deadline has passed still kills each child's own group, and walks no further.
  auto child = process::spawn({.program = "/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(child) << child.error().message();
  KillOnExit guard{*child};
  process::Child* children[] = {&*child};
  auto emptied = process::kill_sessions(children, std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(emptied) << emptied.error().message();
  EXPECT_FALSE(*emptied);
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);

  // Once the child is reaped its session id may name a stranger: nothing is signalled.
  emptied = process::kill_sessions(children, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(*emptied);
}

}  // namespace
}  // namespace zor::procstat

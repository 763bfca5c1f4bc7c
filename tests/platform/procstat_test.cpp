#include "platform/procstat.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

extern char** environ;

namespace zor::procstat {
namespace {

using namespace std::chrono_literals;

// A child of this very process in a session of its own (the library's starts are its
// supervisors' children), killed and reaped on every way out of a test.
struct OwnChild {
  pid_t pid = -1;
  OwnChild() {
    posix_spawnattr_t at;
    ::posix_spawnattr_init(&at);
    ::posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("1000"), nullptr};
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, &at, argv, environ) != 0) pid = -1;
    ::posix_spawnattr_destroy(&at);
  }
  ~OwnChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st;
    (void)::waitpid(pid, &st, 0);
  }
};

bool holds(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

TEST(ProcStat, EntriesChildrenAndTheWalkAnswerForSessionsAndParents) {
  OwnChild child;
  ASSERT_GT(child.pid, 0);
  const pid_t pid = child.pid;

  auto self = stat_of(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_FALSE(self->exited);
  auto leader = stat_of(pid);
  ASSERT_TRUE(leader);
  EXPECT_EQ(leader->sid, pid);
  EXPECT_EQ(leader->pgid, pid);
  EXPECT_FALSE(stat_of(0));
  EXPECT_TRUE(holds(children_of(::getpid()), pid));

  std::vector<pid_t> walked;
  ASSERT_TRUE(walk(Clock::time_point::max(), [&](const ProcStat& st) { walked.push_back(st.pid); }));
  EXPECT_TRUE(holds(walked, pid));
  EXPECT_TRUE(holds(walked, ::getpid()));

  // Killed and not yet reaped, the child has exited: its entry says so, it is not alive, and it is
  // still our child.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(stat_of(pid));
  auto exited = entry_of(pid);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->exited);
  EXPECT_EQ(exited->sid, pid);
  EXPECT_TRUE(holds(children_of(::getpid()), pid));
  EXPECT_TRUE(alive(::getpid()));
  EXPECT_TRUE(alive(1)) << "a process of another user is alive too";
  int st;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  child.pid = -1;
  EXPECT_FALSE(entry_of(pid));
}

// However many processes the machine runs, a walk ends at its deadline.
TEST(ProcStat, AWalkEndsAtItsDeadline) {
  int seen = 0;
  EXPECT_FALSE(walk(Clock::now() - 1s, [&](const ProcStat&) { ++seen; }));
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace zor::procstat

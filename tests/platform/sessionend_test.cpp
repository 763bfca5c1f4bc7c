#include "platform/sessionend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/process.hpp"
#include "platform/procstat.hpp"
#include "support/helpers.hpp"

namespace zor::sessionend {
namespace {

using namespace std::chrono_literals;
using zor::testing::eventually;
using zor::testing::gone;
using zor::testing::read_line;

// A session whose shell runs a job and prints its pid.
struct Session {
  Session(process::Child s, pid_t j) : shell(std::move(s)), job(j) {}
  process::Child shell;
  pid_t job = 0;

  static std::optional<Session> start(const std::string& script) {
    auto pipe = process::make_pipe();
    if (!pipe) return std::nullopt;
    auto shell = process::spawn({.program = "/bin/sh",
                                 .args = {"-c", script},
                                 .in = process::Stdio::null(),
                                 .out = process::Stdio::fd(pipe->second.get())});
    if (!shell) return std::nullopt;
    pipe->second.reset();
    const std::string line = read_line(pipe->first.get());
    if (line.empty()) return std::nullopt;
    return std::optional<Session>(std::in_place, std::move(*shell), static_cast<pid_t>(std::stoi(line)));
  }

  ~Session() {
    if (job > 0 && !gone(job)) ::kill(job, SIGKILL);
  }
  Session(Session&&) = delete;
};

// The job prints its pid once it is in a group of its own and ignores the hang-up (a job left
// stopped in a group that the kill orphans gets one).
const std::string kJobOfItsOwn =
    std::string(ZOR_TEST_HELPER) + " own-group sh -c \"trap '' HUP; echo \\$\\$; exec sleep 1000\" & wait";

// Every group of the session goes, the job's too; a deadline already gone still has all that the
// first look finds killed (only not waited for, and the end says it did not finish).
TEST(SessionEnd, EndsEveryGroupOfTheSessionWhateverItsDeadline) {
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late);
    auto s = Session::start(kJobOfItsOwn);
    ASSERT_TRUE(s);
    auto job = procstat::stat_of(s->job);
    ASSERT_TRUE(job);
    ASSERT_EQ(job->sid, s->shell.pid());
    ASSERT_EQ(job->pgid, s->job);

    process::Child* children[] = {&s->shell};
    const auto ended = process::kill_sessions(children, Clock::now() + (late ? -1s : 60s));
    if (late) {
      EXPECT_FALSE(ended.ended());
      EXPECT_TRUE(eventually([&] { return gone(s->job); })) << "the job outlived the kill";
    } else {
      EXPECT_TRUE(ended.ended());
      EXPECT_TRUE(gone(s->job)) << "the kill answered before the job had gone";
    }
    EXPECT_EQ(s->shell.wait()->signal, SIGKILL);
    // Once the leader is reaped its session id may name a stranger: nothing is signalled.
    EXPECT_TRUE(process::kill_sessions(children, Clock::now() + 60s).ended());
  }
}

// A process that outlives its kill is named, and the next end finds it.
TEST(SessionEnd, AProcessThatOutlivesItsKillIsNamed) {
  auto s = Session::start(kJobOfItsOwn);
  ASSERT_TRUE(s);
  const pid_t job = s->job, group = job;
  process::Child* children[] = {&s->shell};
  {
    const auto& real = system_ops();
    ScopedOps spare(
        {.pidfd_signal =
             [&](pid_t pid, int fd, int sig) {
               return sig == SIGKILL && pid == job ? 0 : real.pidfd_signal(pid, fd, sig);
             },
         .group_signal =
             [&](pid_t g, int sig) { return sig == SIGKILL && g == group ? 0 : real.group_signal(g, sig); }});
    const auto ended = process::kill_sessions(children, Clock::now() + 2s);
    EXPECT_EQ(ended.running, std::vector<pid_t>{job});
    EXPECT_EQ(ended.unfinished, 0u);
  }
  EXPECT_FALSE(gone(job));
  EXPECT_TRUE(process::kill_sessions(children, Clock::now() + 60s).ended());
  EXPECT_TRUE(gone(job));
}

// A recorded process that has exited leaves its session's members to its record: they are found
// by the session's id. A record whose pid another process holds now names nobody.
TEST(SessionEnd, ARecordEndsWhatItsProcessLeftAndNothingOfAStranger) {
  auto s = Session::start("sleep 1000 & echo $!");
  ASSERT_TRUE(s);
  const pid_t leader = s->shell.pid();
  auto job = procstat::stat_of(s->job);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->sid, leader);
  const uint64_t started = procstat::entry_of(leader)->start_ticks;

  // The job's start is not the record's: a stranger at the recorded pid, left alone.
  EXPECT_TRUE(end_recorded(s->job, job->start_ticks + 1, 2s).ended());
  EXPECT_FALSE(gone(s->job));

  ASSERT_TRUE(s->shell.wait());
  const auto ended = end_recorded(leader, started, 2s);
  EXPECT_TRUE(ended.ended()) << ended.running.size();
  EXPECT_TRUE(gone(s->job)) << "the job outlived its session's end";
}

}  // namespace
}  // namespace zor::sessionend

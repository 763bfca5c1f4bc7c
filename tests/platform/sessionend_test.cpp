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

// A recorded process that has exited leaves its session's members to its record: they are found
// by the session's id. A record whose pid another process holds now names nobody.
TEST(SessionEnd, ARecordEndsWhatItsProcessLeftAndNothingOfAStranger) {
  auto s = Session::start("sleep 1000 & echo $!");
  ASSERT_TRUE(s);
  const pid_t leader = s->shell.pid();
  auto job = procstat::stat_of(s->job);
  ASSERT_TRUE(job);
  ASSERT_EQ(job->sid, leader);
  // The shell may be gone already: its start as its supervisor read it.
  const uint64_t started = s->shell.start_ticks();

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

/*
 * Starts real programs on pseudo-terminals and checks what they print, how they exit and what
 * outlives them. The usual path is that open_ok starts the child, OutputCapture attaches a reader
 * thread that gathers its output, write_text types at the terminal, and wait yields the exit
 * status. Output arrives on that other thread, so a test waits for a text before it relies on it,
 * and waits for the reader's release before it compares a whole text. A surface gives its reader
 * away once, so it can have one capture.
 */
#include "term/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "support/helpers.hpp"
#include "support/crowd.hpp"
#include "support/replacing.hpp"
#include "support/support.hpp"

namespace zor::pty {
namespace {

using namespace std::string_literals;
using zor::testing::OutputCapture;

// A failed open is recorded as a test failure and gives null, so the caller must check the pointer
// before using it.
std::shared_ptr<PtySurface> open_ok(PtyCommand cmd, PtySize size = pty_size(24, 80)) {
  auto s = PtySurface::open(cmd, size);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Sends the bytes as they are; a control byte such as 0x03 gets its effect from the terminal, not
// from this call.
SurfaceResult<void> write_text(PtySurface& s, std::string_view text) { return s.write(std::as_bytes(std::span(text))); }

PtyCommand helper(std::string cmd) { return PtyCommand{.program = ZOR_TEST_HELPER, .args = {std::move(cmd)}}; }

TEST(PtySurface, InputReachesTheChildAndItsOutputComesBack) {
  auto s = open_ok({.program = "/bin/cat"});
  ASSERT_TRUE(s);
  OutputCapture out;
  out.attach(*s);
  ASSERT_TRUE(write_text(*s, "hello pty\n"));
  // The terminal sends a line feed out as CR LF, so the 10 bytes typed come back as 11, twice.
  EXPECT_TRUE(out.wait_for("hello pty\r\nhello pty\r\n")) << out.text();  // the echo, then cat
  ASSERT_TRUE(write_text(*s, ""));                                       // only flushes
  // Ctrl-D means end of input only at the start of a line. The line feed above has already
  // completed one, so cat now reads zero bytes and exits with 0.
  ASSERT_TRUE(write_text(*s, "\x04"));                                    // end of input for cat
  auto st = s->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_GT(s->pid().value_or(0), 0u);
  // Waiting again after the exit gives the same status.
  EXPECT_EQ(s->wait()->code, 0);
}

TEST(PtySurface, LineEditingErasesAWholeUtf8Character) {
  auto s = open_ok({.program = "/bin/cat"});
  ASSERT_TRUE(s);
  OutputCapture out;
  out.attach(*s);
  // "é" is two bytes; one erase must take both, so cat reads only "x".
  ASSERT_TRUE(write_text(*s, "\xc3\xa9\x7fx\n\x04"));
  EXPECT_EQ(s->wait()->code, 0);
  // The leading CR LF ends the echo of the typed line, so what matches after it is the line cat
  // printed.
  EXPECT_TRUE(out.wait_for("\r\nx\r\n")) << out.text();
  // An erase of one byte would leave 0xc3 in the line, and cat would print it right before the x.
  EXPECT_EQ(out.text().find("\xc3x"), std::string::npos) << out.text();
}

// signal returns the former disposition, so the assertion below holds only when SIGPIPE was
// already ignored before this test.
TEST(PtySurface, ChildSeesItsTerminal) {
  struct Case {
    std::string cmd;
    std::string expect;
  };
  // The daemon ignores SIGPIPE; its children must not inherit that.
  ASSERT_EQ(::signal(SIGPIPE, SIG_IGN), SIG_IGN);
  // The CR LF after the 2 makes the descriptor case strict: a line "0 1 2 3" would not match.
  std::vector<Case> cases = {
      {"winsize", "24 80"},
      {"devtty", "tty ok"},
      {"fds", "0 1 2\r\n"},
      {"sigstate", "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n"},
  };
  for (const auto& c : cases) {
    auto s = open_ok(helper(c.cmd));
    ASSERT_TRUE(s);
    OutputCapture out;
    out.attach(*s);
    EXPECT_TRUE(out.wait_for(c.expect)) << c.cmd << ": " << out.text();
    EXPECT_EQ(s->wait()->code, 0) << c.cmd;
  }
}

TEST(PtySurface, ResizeIsSeenByTheChild) {
  // The read between the two stty calls holds the shell back until the test has changed the size.
  auto s = open_ok({.program = "/bin/sh", .args = {"-c", "stty size; read line; stty size"}}, pty_size(10, 40));
  ASSERT_TRUE(s);
  OutputCapture out;
  out.attach(*s);
  // Resizing before the first size is out could let the first stty print 33 121 already.
  ASSERT_TRUE(out.wait_for("10 40"));
  ASSERT_TRUE(s->resize(pty_size(33, 121)));
  ASSERT_TRUE(write_text(*s, "\n"));
  EXPECT_TRUE(out.wait_for("33 121")) << out.text();
  EXPECT_EQ(s->wait()->code, 0);
}

TEST(PtySurface, ControlCInterruptsTheForegroundChild) {
  // With exec, sleep takes over the shell's process, so the status waited for is that of the
  // program the signal kills.
  auto s = open_ok({.program = "/bin/sh", .args = {"-c", "echo waiting; exec sleep 30"}});
  ASSERT_TRUE(s);
  OutputCapture out;
  out.attach(*s);
  ASSERT_TRUE(out.wait_for("waiting"));
  ASSERT_TRUE(write_text(*s, "\x03"));
  auto st = s->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGINT);
  // A death by signal is given as 128 plus its number: 128 + 2 for SIGINT.
  EXPECT_EQ(st->code_or_signal(), 130);
}

TEST(PtySurface, KillEndsAWaitInProgressAndIsHarmlessAfterwards) {
  auto s = open_ok({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(s);
  // Starts as an error, so the check after the join fails if the watcher never stored a status.
  SurfaceResult<process::ExitStatus> st = tl::unexpected(SurfaceError::io("not waited"));
  zor::testing::JoiningThread watcher([&] { st = s->wait(); }, [&] { (void)s->kill(); });
  // Nothing ensures that the watcher is already inside wait, so the kill has to work in either
  // order. The watcher alone writes st, and the test reads it after the join, so it needs no lock.
  ASSERT_TRUE(s->kill());
  watcher.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code_or_signal(), 128 + SIGKILL);
  EXPECT_TRUE(s->kill());
}

// What the child started goes with it, also a process that ignores the hang-up and, under job
// control, one in a group of its own.
TEST(PtySurface, KillEndsWhatTheChildStartedInItsSession) {
  // Without the prefix the sleep stays in the shell's process group; with set -m it gets its own,
  // which a signal to the shell's group alone would miss.
  for (const char* job_control : {"", "set -m; "}) {
    SCOPED_TRACE(job_control);
    auto s = open_ok(
        {.program = "/bin/sh",
         .args = {"-c", std::string(job_control) + "trap '' HUP; sleep 1000 & echo \"left $!\"; wait"}});
    ASSERT_TRUE(s);
    OutputCapture out;
    out.attach(*s);
    ASSERT_TRUE(out.wait_for("\r\n"));
    std::string text = out.text();
    // Skips the five characters of "left "; stoi then stops at the CR, which leaves the pid.
    pid_t left = std::stoi(text.substr(text.find("left ") + 5));
    // Without proof that the process is alive now, finding it gone later would show nothing.
    ASSERT_FALSE(zor::testing::gone(left));
    ASSERT_TRUE(s->kill());
    EXPECT_EQ(s->wait()->code_or_signal(), 128 + SIGKILL);
    // The shell started this process, so its end is polled for here rather than waited for.
    EXPECT_TRUE(zor::testing::eventually([&] { return zor::testing::gone(left); }))
        << "the session's child survived";
    if (!zor::testing::gone(left)) ::kill(left, SIGKILL);
  }
}

// Jobs in groups of their own that fork their successor and exit, over and over, end with their
// session, also beside thousands of other processes: a kill that answers ok has left none of them,
// however many processes the machine runs.
TEST(PtySurface, KillEndsJobsThatKeepReplacingThemselves) {
  zor::testing::IdleCrowd crowd(2000);
  ASSERT_TRUE(crowd.up());
  // Whether a fork slips past a kill is a matter of timing, so it is tried eight times, each with
  // new jobs and a new session.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    zor::testing::ReplacingJobs jobs;
    auto s = open_ok({.program = "/bin/sh", .args = {"-c", jobs.script(3)}});
    ASSERT_TRUE(s);
    OutputCapture out;
    out.attach(*s);
    ASSERT_TRUE(out.wait_for("."));
    ASSERT_TRUE(jobs.take_groups(out.text())) << out.text();
    ASSERT_EQ(jobs.groups().size(), 3u) << out.text();
    const auto sid = static_cast<pid_t>(s->pid().value());
    // A job in the shell's own group would go down with that group, and the test would not reach
    // the harder case.
    for (pid_t g : jobs.groups()) ASSERT_NE(g, sid) << "the jobs are not in groups of their own";
    // The kill must land while the jobs are busy forking, so it waits until even the slowest has
    // reached 20 generations.
    ASSERT_TRUE(zor::testing::eventually([&] { return jobs.fewest_generations() >= 20; })) << "the jobs never replaced themselves";

    auto killed = s->kill();
    ASSERT_TRUE(killed) << killed.error().message();
    // Checked at once, without polling: the groups must be empty by the time kill has answered ok.
    for (pid_t g : jobs.groups()) EXPECT_TRUE(jobs.empty(g)) << "the job in group " << g << " outlived the kill";
    EXPECT_EQ(s->wait()->code_or_signal(), 128 + SIGKILL);
  }
}

TEST(PtySurface, ReaderIsTakenOnce) {
  auto s = open_ok({.program = "/bin/true"});
  ASSERT_TRUE(s);
  // The reader is dropped right here, yet the surface still counts it as taken.
  ASSERT_TRUE(s->take_reader());
  auto again = s->take_reader();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SurfaceError::Kind::ReaderTaken);
  EXPECT_EQ(again.error().message(), "the surface reader was already taken");
  EXPECT_EQ(SurfaceError::writer_taken().message(), "the surface writer was already taken");
  (void)s->wait();
}

TEST(PtySurface, StartFailuresAreSpawnErrors) {
  zor::testing::TempDir dir;
  struct Case {
    PtyCommand cmd;
    std::string message;
  };
  const std::string spawn = "failed to spawn a child under the pty: ";
  const std::string enoent = "No such file or directory (os error 2)";
  const std::string einval = spawn + "Invalid argument (os error 22)";
  const std::string missing = (dir.path() / "missing").string();
  const std::string nodir = (dir.path() / "nodir").string();
  // The first four fail in starting the program, so the message names it. One argument of 256 KiB
  // is over Linux's limit for a single string, 128 KiB with 4 KiB pages. The others are refused as
  // invalid: a NUL inside a string, or a variable name that is empty or holds "=". The s suffix
  // keeps the NUL and what follows it in the string.
  std::vector<Case> cases = {
      {{.program = missing}, spawn + "cannot run " + missing + ": " + enoent},
      {{.program = "no-such-program-on-path"}, spawn + "cannot run no-such-program-on-path: " + enoent},
      {{.program = "/bin/true", .cwd = nodir}, spawn + "cannot run /bin/true in " + nodir + ": " + enoent},
      {{.program = "/bin/echo", .args = {std::string(256 * 1024, 'a')}},
       spawn + "cannot run /bin/echo: Argument list too long (os error 7)"},
      {{.program = "/bin/true\0x"s}, einval},
      {{.program = "/bin/echo", .args = {"a\0b"s}}, einval},
      {{.program = "/bin/true", .cwd = "/tmp\0/x"s}, einval},
      {{.program = "/bin/true", .env = {{"A\0B"s, "v"}}}, einval},
      {{.program = "/bin/true", .env = {{"A", "v\0w"s}}}, einval},
      {{.program = "/bin/true", .env = {{"", "v"}}}, einval},
      {{.program = "/bin/true", .env = {{"A=B", "v"}}}, einval},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto s = PtySurface::open(cases[i].cmd, pty_size(24, 80));
    ASSERT_FALSE(s) << "case " << i;
    EXPECT_EQ(s.error().kind(), SurfaceError::Kind::Spawn) << "case " << i;
    EXPECT_EQ(s.error().message(), cases[i].message) << "case " << i;
  }
}

TEST(PtySurface, TermDefaultsOnlyWhenUnset) {
  zor::testing::ScopedEnv env;
  env.unset("TERM");
  auto run = [](PtyCommand cmd) {
    auto s = open_ok(std::move(cmd));
    OutputCapture out;
    out.attach(*s);
    (void)s->wait();
    // The child's exit does not mean its output has been read; after the release the text is
    // complete and can be compared whole.
    EXPECT_TRUE(out.wait_released());
    return out.text();
  };
  PtyCommand print{.program = "/bin/sh", .args = {"-c", "echo \"term=$TERM\""}};
  EXPECT_EQ(run(print), "term=xterm-256color\r\n");
  PtyCommand mine = print;
  mine.env = {{"TERM", "vt100"}};
  EXPECT_EQ(run(mine), "term=vt100\r\n");
  // A TERM in this process's environment is inherited, and the default stays out.
  env.set("TERM", "dumb");
  EXPECT_EQ(run(print), "term=dumb\r\n");
}

TEST(PtySurface, ReleaseEndsTheReaderWhileAGrandchildHoldsTheTerminal) {
  // The shell exits right after the echo, while the sleep it leaves behind ignores the hang-up and
  // keeps the terminal open.
  auto s = open_ok({.program = "/bin/sh", .args = {"-c", "trap '' HUP; sleep 30 & echo \"grandchild $!\""}});
  ASSERT_TRUE(s);
  OutputCapture out;
  out.attach(*s);
  ASSERT_TRUE(out.wait_for("\r\n"));
  EXPECT_EQ(s->wait()->code, 0);
  std::string text = out.text();
  pid_t grandchild = std::stoi(text.substr(text.find(' ') + 1));
  // The child is gone but the terminal is still held open, so only the release can end the reader.
  EXPECT_FALSE(out.wait_released(std::chrono::seconds(0)));
  s.reset();
  EXPECT_TRUE(out.wait_released());
  ::kill(grandchild, SIGKILL);
}

// Each input keeps the reader looking for its echo a while; input that never stops must still
// leave the reader seeing the surface go.
TEST(PtySurface, ReleaseEndsTheReaderWhileInputKeepsComing) {
  // With echo off and cat's output discarded, the typed input brings nothing back for the reader
  // to read.
  auto s = open_ok({.program = "/bin/sh", .args = {"-c", "stty -echo; echo go; exec cat >/dev/null"}});
  ASSERT_TRUE(s);
  // Taken now because the surface is gone by the time the last kill needs it.
  const auto pid = static_cast<pid_t>(s->pid().value_or(0));
  OutputCapture out;
  out.attach(*s);
  ASSERT_TRUE(out.wait_for("go"));
  std::atomic<bool> stop{false};
  std::atomic<size_t> typed{0};
  // The thread holds the writer slot and not the surface, so it can go on typing after s is reset.
  std::thread typist([slot = s->writer_handle(), &stop, &typed] {
    const std::byte key{'x'};
    // Far closer together than the watch lasts, so no pause in the input ever closes it.
    while (!stop) {
      (void)slot->try_write_chunk(std::span(&key, 1));
      ++typed;
      const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < next) std::this_thread::yield();
    }
  });
  EXPECT_TRUE(zor::testing::eventually([&] { return typed.load() >= 100; }));
  s.reset();
  EXPECT_TRUE(out.wait_released());
  // Typing stops only after the release was checked, so the reader had to end while input still
  // came.
  stop = true;
  typist.join();
  ::kill(pid, SIGKILL);
}

TEST(PtySurface, SessionsStartedAtOnceDoNotHoldEachOthersTerminal) {
  // Each thread appends to its own element, and the test reads them after both joins, so no lock
  // is needed.
  std::vector<std::string> seen[2];
  auto start_many = [&](int t) {
    std::vector<std::shared_ptr<PtySurface>> live;
    std::vector<std::unique_ptr<OutputCapture>> outs;
    for (int i = 0; i < 8; ++i) {
      auto s = open_ok(helper("fds"));
      if (!s) return;
      outs.push_back(std::make_unique<OutputCapture>());
      outs.back()->attach(*s);
      // Keeps the surface open while later children start; a descriptor passed on to one of them
      // would show as an extra number in its line.
      live.push_back(s);
    }
    for (size_t i = 0; i < live.size(); ++i) {
      (void)live[i]->wait();
      outs[i]->wait_for("\r\n");
      seen[t].push_back(outs[i]->text());
    }
  };
  std::thread a(start_many, 0), b(start_many, 1);
  a.join();
  b.join();
  for (const auto& v : seen) {
    ASSERT_EQ(v.size(), 8u);
    for (const auto& text : v) EXPECT_EQ(text, "0 1 2\r\n");
  }
}

}  // namespace
}  // namespace zor::pty

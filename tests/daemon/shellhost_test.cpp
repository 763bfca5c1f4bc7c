#include "daemon/host/shellhost.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "daemon/core/broker.hpp"
#include "daemon/host/brain.hpp"
#include "daemon/host/proctree.hpp"
#include "daemon/host/shellchan.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/transport.hpp"
#include "daemon/start/daemon.hpp"
#include "host_fixture.hpp"
#include "platform/process.hpp"
#include "platform/freeze.hpp"
#include "proto/identity.hpp"
#include "store/info.hpp"
#include "store/spool.hpp"
#include "store/statefile.hpp"
#include "support/crowd.hpp"
#include "support/helpers.hpp"
#include "support/replacing.hpp"

namespace zor::shellhost {
namespace {

using namespace std::chrono_literals;
using manifest::CommandReceipt;
using zor::testing::eventually;
using zor::testing::read_file;
using zor::testing::write_file;

class ShellHost : public zor::testing::HostHome {
 protected:
  // A shell program that records its arguments in <home>/<id>.args and its input lines beside it.
  std::string recorder() const {
    return fmt::format("{} host-shell {}/{{id}}.args {{id}} {{adapter_name}} {{link_token}}", ZOR_TEST_HELPER,
                       home().string());
  }
  fs::path args_of(const std::string& shell) const { return home() / (shell + ".args"); }

  static manifest::Shell table(std::string spawn, std::optional<CommandReceipt> receipt = std::nullopt) {
    manifest::Shell t;
    t.spawn = std::move(spawn);
    t.command_receipt = receipt;
    return t;
  }
  static std::string status_of(const fs::path& dir) { return shellinfo::read(dir).value().status; }
  static bool has(const fs::path& p) { return fs::exists(p); }
};

TEST(ShellLink, TokensKeysAndProofs) {
  EXPECT_EQ(identity::hex_encode(link_key("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A key shorter than the block is zero-padded by HMAC, so "Jefe" in 32 bytes is RFC 4231's case 2.
  LinkKey jefe{};
  std::memcpy(jefe.data(), "Jefe", 4);
  EXPECT_EQ(link_hmac(jefe, "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  const std::string event = close_event("alice", "bye \"now\"\n");
  EXPECT_EQ(event, R"(<EVENT type="shell_close" from="alice">bye &quot;now&quot;<br></EVENT>)");
  const std::string token = new_link_token();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(token, new_link_token());

  const std::string line = link_proof(link_key(token), event);
  EXPECT_EQ(line, link_hmac(link_key(token), event) + " " + event);
  std::string other_token = token;
  other_token[0] = other_token[0] == 'a' ? 'b' : 'a';
  EXPECT_NE(line.substr(0, 64), link_proof(link_key(other_token), event).substr(0, 64));
  EXPECT_NE(line.substr(0, 64), link_proof(link_key(token), event + " ").substr(0, 64));
}

TEST_F(ShellHost, RefusalsAndTemplateErrors) {
  fs::path dir = shell("alice", "s1", "pager");
  auto http = spawn(owlery(), "alice", "s1", "pager", table(recorder(), CommandReceipt::Http));
  ASSERT_FALSE(http);
  EXPECT_EQ(
      http.error().message(),
      "command_receipt=http is not implemented yet \u2014 spawn refused (an unimplemented mode never falls "
      "back silently)");
  EXPECT_FALSE(has(dir / "link.token"));

  auto empty = spawn(owlery(), "alice", "s1", "pager", table("  "));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty spawn command");
  auto first = read_link_token(dir);
  ASSERT_TRUE(first);  // parked before the template was expanded

  auto missing = spawn(owlery(), "alice", "s1", "pager", table("prog {nope}", CommandReceipt::Relay));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no value for substitution key {nope} in command: prog {nope}");
  EXPECT_NE(read_link_token(dir), first);
  EXPECT_FALSE(has(dir / "shell.pid"));

  auto bad_name = spawn(owlery(), "alice", "..", "pager", table(recorder()));
  EXPECT_FALSE(bad_name);
}

TEST_F(ShellHost, DetachedStartThenStopWithTheCloseLineLeftInTheSpool) {
  fs::path dir = shell("alice", "s1", "pager");
  auto t = table(recorder());
  auto pid = spawn(owlery(), "alice", "s1", "pager", t);
  ASSERT_TRUE(pid) << pid.error().message();
  auto token = read_link_token(dir);
  ASSERT_TRUE(token);
  EXPECT_EQ(await_file(args_of("s1")), fmt::format("s1\npager\n{}\n", *token));
  EXPECT_EQ(read_file(dir / "shell.pid"), std::to_string(*pid));
  EXPECT_TRUE(info::pid_alive(*pid));
  EXPECT_EQ(status_of(dir), "online");  // a start leaves the record alone

  t.pre_close = "bye";
  auto stopped = stop(owlery(), "alice", "s1", t);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(info::pid_alive(*pid));
  EXPECT_FALSE(has(dir / "shell.pid"));
  EXPECT_FALSE(has(dir / "link.token"));
  EXPECT_EQ(status_of(dir), "offline");
  auto lines = spool::pending(dir);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].body, link_proof(link_key(*token), close_event("alice", "bye")));
}

// A process of ours that some record names although it was started after the record was written:
// a pid reused since, as after a restart.
process::Child stranger() {
  process::Spec spec;
  spec.program = "/bin/sleep";
  spec.args = {"1000"};
  auto child = process::spawn(spec);
  EXPECT_TRUE(child) << child.error().message();
  return std::move(*child);
}

// Sets a file's modification time this far from now: a record written before the wall clock was
// stepped by the opposite amount.
void written_at(const fs::path& file, std::chrono::nanoseconds from_now) {
  auto at = std::chrono::system_clock::now().time_since_epoch() + from_now;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(ShellRecord, AProcessStartedAfterItsRecordWasWrittenNeedsTwoTicksOfDistance) {
  const int64_t tick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  struct Case {
    int64_t written_ns;
    uint64_t start_ticks;
    bool after;
  };
  for (const Case& c :
       {Case{-1, 0, true},  // a record of an earlier boot
        Case{100 * tick, 99, false}, Case{100 * tick, 100, false},
        Case{100 * tick, 101, false},  // the file's time may lag the write by a tick
        Case{100 * tick, 102, true}, Case{101 * tick - 1, 101, false}, Case{101 * tick - 1, 102, true}}) {
    EXPECT_EQ(proctree::started_after_written(c.start_ticks, c.written_ns), c.after)
        << c.written_ns << " " << c.start_ticks;
  }
}

TEST_F(ShellHost, AShellGoneBeforeItsStartIsReadLeavesNoRecord) {
  fs::path dir = shell("alice", "s1", "pager");
  const fs::path file = dir / "shell.pid";
  const uint64_t since = proctree::boot_ticks_now();
  process::Child shell_process = stranger();
  const pid_t pid = shell_process.pid();
  auto recorded = proctree::record_process(file, pid, since);
  ASSERT_TRUE(recorded && *recorded);
  auto live = proctree::RecordedProcess::read(file);
  ASSERT_TRUE(live && live->running());

  ASSERT_TRUE(shell_process.kill(SIGKILL));
  ASSERT_TRUE(shell_process.wait());
  auto gone = proctree::record_process(file, pid, since);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Not even the record of the earlier start stays to name whoever takes the pid next.
  EXPECT_FALSE(has(file));
  EXPECT_FALSE(has(proctree::start_file(file)));
  auto stopped = stop(owlery(), "alice", "s1", table(recorder()));
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(status_of(dir), "offline");
}

TEST_F(ShellHost, StopEndsTheShellWhicheverWayTheClockWasSteppedSinceItsStart) {
  for (auto step :
       {std::chrono::nanoseconds(200ms), std::chrono::nanoseconds(2s), std::chrono::nanoseconds(-5s)}) {
    SCOPED_TRACE(step.count());
    fs::path dir = shell("alice", "s1", "pager");
    auto t = table("/bin/sleep 1000");
    t.pre_close = "bye";
    auto pid = spawn(owlery(), "alice", "s1", "pager", t);
    ASSERT_TRUE(pid) << pid.error().message();
    written_at(dir / "shell.pid", -step);

    auto stopped = stop(owlery(), "alice", "s1", t);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_TRUE(eventually([&] { return !info::pid_alive(*pid); })) << "stop left the shell running";
    auto lines = spool::pending(dir);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->size(), 1u) << "the shell got no close line";
    EXPECT_FALSE(has(dir / "shell.pid"));
    EXPECT_FALSE(has(dir / "shell.pid.start"));
    if (info::pid_alive(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    fs::remove_all(dir);
  }
}

TEST_F(ShellHost, StaleRecordsSpareTheStrangersNowAtTheirPids) {
  struct Case {
    const char* what;
    bool with_start;  // a start beside the pid file, of a process long gone
    std::chrono::nanoseconds written;
    bool stale;
  };
  for (const Case& c :
       {Case{"recorded start of an earlier process", true, -std::chrono::hours(24), true},
        Case{"written before the clock went back", true, std::chrono::nanoseconds(5s), true},
        Case{"no start, written before the process at its pid started", false, -1s, true},
        Case{"no start, written before this boot", false, -std::chrono::hours(24 * 365 * 30), true},
        Case{"no start, written once the process at its pid ran", false, 0s, false}}) {
    SCOPED_TRACE(c.what);
    fs::path dir = shell("alice", "s1", "pager");
    process::Child at_shell = stranger();
    process::Child at_waker = stranger();
    for (auto [file, who] : {std::pair{dir / "shell.pid", &at_shell}, {dir / "waker.pid", &at_waker}}) {
      write_file(file, std::to_string(who->pid()) + "\n");
      auto now = proctree::start_since(who->pid(), 0);
      ASSERT_TRUE(now);
      if (c.with_start) {
        ASSERT_TRUE(proctree::record_start(file, who->pid(), {now->ticks - 1, now->boot_id}));
      }
      written_at(file, c.written);
    }
    write_file(dir / "link.token", "0123456789abcdef0123456789abcdef");
    auto t = table(recorder());
    t.pre_close = "bye";
    t.close_timeout_ms = 60000;  // a stranger taken for the shell would hold the stop this long

    auto stopped = stop(owlery(), "alice", "s1", t);
    if (c.stale) {
      ASSERT_TRUE(stopped) << stopped.error().message();
      EXPECT_FALSE(has(dir / "shell.pid"));
      EXPECT_FALSE(has(dir / "waker.pid"));
      EXPECT_EQ(status_of(dir), "offline");
    } else {
      // It may be the shell itself: an error, and everything that tracks it stays.
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message(),
                fmt::format("s1: shell.pid names pid {}, which runs but has no recorded start to prove it is "
                            "the shell; nothing was signalled",
                            at_shell.pid()));
      EXPECT_TRUE(has(dir / "shell.pid"));
      EXPECT_TRUE(has(dir / "link.token"));
      EXPECT_EQ(status_of(dir), "online");
    }
    for (process::Child* child : {&at_shell, &at_waker}) {
      auto status = child->wait_for(0ms);
      ASSERT_TRUE(status);
      EXPECT_FALSE(*status) << "stop killed a process it never started";
      ASSERT_TRUE(child->kill(SIGKILL));
      ASSERT_TRUE(child->wait());
    }
    EXPECT_FALSE(has(dir / "spool.db"));  // no close line for a stranger
    fs::remove_all(dir);
  }
}

// A shell whose jobs keep replacing themselves, each in a group of its own, is ended whole by its
// stop, also beside thousands of other processes: a stop that answers ok has left none of them.
TEST_F(ShellHost, StopEndsJobsThatKeepReplacingThemselves) {
  zor::testing::IdleCrowd crowd(2000);
  ASSERT_TRUE(crowd.up());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    zor::testing::ReplacingJobs jobs;
    fs::path dir = shell("alice", "s1", "pager");
    write_file(dir / "run.sh", jobs.script(3, (dir / "jobs").string()));
    auto t = table("/bin/sh " + (dir / "run.sh").string());
    auto pid = spawn(owlery(), "alice", "s1", "pager", t);
    ASSERT_TRUE(pid) << pid.error().message();
    const std::string line = await_file(dir / "jobs");
    ASSERT_TRUE(jobs.take_groups(line)) << line;
    ASSERT_EQ(jobs.groups().size(), 3u) << line;
    ASSERT_TRUE(eventually([&] { return jobs.fewest_generations() >= 20; })) << "the jobs never replaced themselves";

    auto stopped = stop(owlery(), "alice", "s1", t);
    ASSERT_TRUE(stopped) << stopped.error().message();
    for (pid_t g : jobs.groups()) EXPECT_TRUE(jobs.empty(g)) << "the job in group " << g << " outlived the stop";
    EXPECT_FALSE(info::pid_alive(*pid));
    EXPECT_EQ(status_of(dir), "offline");
    fs::remove_all(dir);
  }
}

TEST_F(ShellHost, StopEndsWhatAShellLeftInItsSessionWhenItExitsDuringTheGrace) {
  for (bool outlives_its_kill : {false, true}) {
    SCOPED_TRACE(outlives_its_kill);
    fs::path dir = shell("alice", "s1", "pager");
    // The background sleep outlives the shell, which leaves once its close line is spooled, so
    // always within its grace; the pid is renamed into place so the test never reads a half-written
    // file.
    auto t = table(
        fmt::format("/bin/sh -c \"/bin/sleep 1000 & echo $! > {0}/child.tmp && mv {0}/child.tmp {0}/child; "
                    "until [ -e {0}/spool.db ]; do sleep 0.05; done\"",
                    dir.string()));
    t.pre_close = "bye";
    t.close_timeout_ms = 60000;
    // A supervisor that never signals the sleep stands for a process that outlives its kill.
    zor::testing::ScopedEnv env;
    if (outlives_its_kill) {
      env.set("ZOR_SUPERVISOR", zor::testing::sparing_supervisor());
      env.set("ZOR_TEST_SPARE", "sleep");
    }
    auto pid = spawn(owlery(), "alice", "s1", "pager", t);
    ASSERT_TRUE(pid) << pid.error().message();
    const auto child = static_cast<pid_t>(std::stoul(await_file(dir / "child")));
    ASSERT_TRUE(info::pid_alive(child));
    ASSERT_TRUE(info::pid_alive(*pid)) << "the shell left before its stop";

    if (outlives_its_kill) {
      // Spared by its name, which it has once its shell has become it.
      ASSERT_TRUE(eventually([&] { return zor::testing::comm_of(child) == "sleep"; }));
      auto stopped = stop(owlery(), "alice", "s1", t);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message(),
                fmt::format("s1: pid {} of the shell's session still runs after the kill", child));
      EXPECT_TRUE(info::pid_alive(child));
      EXPECT_TRUE(has(dir / "shell.pid"));
      EXPECT_EQ(status_of(dir), "online");
      // Once it has gone after all, its supervisor goes too, and the next stop finds nothing left.
      ::kill(child, SIGKILL);
    }
    // What stop answers ok for is gone by then, not just on its way out.
    auto stopped = stop(owlery(), "alice", "s1", t);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(info::pid_alive(*pid));
    EXPECT_FALSE(info::pid_alive(child)) << "the shell's child survived the stop";
    EXPECT_EQ(status_of(dir), "offline");
    if (info::pid_alive(child)) ::kill(child, SIGKILL);
    fs::remove_all(dir);
  }
}

// A stop finds what a shell left from the shell's own identity when its record's supervisor runs
// no more (killed -9) or is not the shell's own (the record's fifth field written over, naming a
// live stranger of ours): the shell and its job are ended, the record goes, and the stranger is
// never signalled.
TEST_F(ShellHost, AStopEndsAShellWhoseSupervisorIsGoneOrNotItsOwn) {
  for (const bool forged : {false, true}) {
    SCOPED_TRACE(forged ? "a record naming a stranger" : "a supervisor killed");
    fs::path dir = shell("alice", "s1", "pager");
    auto t = table(fmt::format(
        "/bin/sh -c \"trap '' HUP TERM; /bin/sleep 1000 & echo $! > {0}/child.tmp && mv {0}/child.tmp {0}/child; "
        "wait\"",
        dir.string()));
    auto pid = spawn(owlery(), "alice", "s1", "pager", t);
    ASSERT_TRUE(pid) << pid.error().message();
    const auto child = static_cast<pid_t>(std::stoul(await_file(dir / "child")));
    const fs::path start = proctree::start_file(dir / "shell.pid");
    std::istringstream fields(read_file(start));
    std::string shell_pid, ticks, boot;
    pid_t sup = 0;
    ASSERT_TRUE(fields >> shell_pid >> ticks >> boot >> sup);
    process::Child other = stranger();
    if (forged) {
      write_file(start, fmt::format("{} {} {} {} {}\n", shell_pid, ticks, boot, other.pid(), other.start_ticks()));
    } else {
      ASSERT_EQ(::kill(sup, SIGKILL), 0);
      // The shell goes with its supervisor; what it left in its session stays for the stop.
      EXPECT_TRUE(eventually([&] { return !info::pid_alive(*pid); })) << "the shell outlived its supervisor";
      ASSERT_TRUE(info::pid_alive(child));
    }
    auto stopped = stop(owlery(), "alice", "s1", t);
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_FALSE(info::pid_alive(*pid));
    EXPECT_FALSE(info::pid_alive(child)) << "the shell's job outlived the stop";
    EXPECT_FALSE(has(dir / "shell.pid"));
    EXPECT_EQ(status_of(dir), "offline");
    auto untouched = other.wait_for(0ms);
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(untouched->has_value()) << "the stranger the record named was signalled";
    // The shell's own supervisor goes once nothing below it is left.
    EXPECT_TRUE(eventually([&] { return !info::pid_alive(sup); }));
    fs::remove_all(dir);
  }
}

// Stands for looks through the processes that took the whole of the wait before the kill went
// out, as on a machine busy enough: the first kill leaves only once the wait's bound has passed.
std::atomic<bool> late_kill_sent{false};
freeze::Ops late_kills() {
  const auto& real = freeze::system_ops();
  auto hold_first = [](int sig) {
    if (sig == SIGKILL && !late_kill_sent.exchange(true)) std::this_thread::sleep_for(proctree::kKillWait + 500ms);
  };
  return {.pidfd_signal =
              [=](pid_t pid, int pidfd, int sig) {
                hold_first(sig);
                return real.pidfd_signal(pid, pidfd, sig);
              },
          .group_signal =
              [=](pid_t g, int sig) {
                hold_first(sig);
                return real.group_signal(g, sig);
              }};
}

// A record written before shells ran below supervisors (no supervisor beside the start) is ended
// by its session as it always was; the wait for the killed processes counts from their kill,
// however long it took to get there: a stop whose processes all went is no failure.
TEST_F(ShellHost, AnOlderRecordIsEndedByItsSessionAndTheWaitCountsFromTheKill) {
  fs::path dir = shell("alice", "s1", "pager");
  auto t = table("unused");
  auto out = process::make_pipe();
  ASSERT_TRUE(out);
  auto shell_process = process::spawn({.program = "/bin/sh",
                                       .args = {"-c", "/bin/sleep 1000 & echo $!; wait"},
                                       .out = process::Stdio::fd(out->second.get())});
  ASSERT_TRUE(shell_process) << shell_process.error().message();
  out->second.reset();
  const auto child = static_cast<pid_t>(std::stoi(zor::testing::read_line(out->first.get())));
  const pid_t pid = shell_process->pid();
  ASSERT_TRUE(proctree::record_start(dir / "shell.pid", pid, {shell_process->start_ticks(), proctree::boot_id()}));
  write_file(dir / "shell.pid", std::to_string(pid));

  auto stopped = [&] {
    freeze::ScopedOps late(late_kills());
    return stop(owlery(), "alice", "s1", t);
  }();
  EXPECT_TRUE(late_kill_sent.load());
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(shell_process->wait());
  EXPECT_TRUE(eventually([&] { return !info::pid_alive(child); }));
  EXPECT_EQ(status_of(dir), "offline");
  if (info::pid_alive(static_cast<uint64_t>(child))) ::kill(child, SIGKILL);
}

// Hubs of this home that take one connection each and keep the request after the hello.
class Hubs {
 public:
  Hubs() {
    for (auto* hub : {&drive_, &tunnel_}) {
      std::string name = hub == &drive_ ? daemon::drive_socket_name() : daemon::tunnel_socket_name();
      auto listener = transport::bind(name);
      EXPECT_TRUE(listener);
      hub->listener = std::make_shared<transport::Listener>(std::move(*listener));
      hub->thread = std::thread([hub, l = hub->listener] {
        auto conn = l->accept();
        if (!conn || !transport::accept_hello(*conn, frame::Role::Brain)) return;
        if (auto e = codec::read_frame(*conn)) hub->got = e->kind + " " + fields::dump(e->payload);
      });
    }
  }
  // A test that stopped before take() still ends and joins the hubs.
  ~Hubs() {
    for (auto* hub : {&drive_, &tunnel_}) {
      if (!hub->thread.joinable()) continue;
      hub->listener->shutdown();
      hub->thread.join();
    }
  }
  std::pair<std::string, std::string> take() {
    drive_.thread.join();
    tunnel_.thread.join();
    return {drive_.got, tunnel_.got};
  }

 private:
  struct Hub {
    std::shared_ptr<transport::Listener> listener;
    std::thread thread;
    std::string got;
  };
  Hub drive_, tunnel_;
};

TEST_F(ShellHost, StopWithoutProcessStillClearsFilesAndHubs) {
  fs::path dir = shell("alice", "s1", "pager");
  write_file(dir / "shell.pid", "0\n");
  write_file(dir / "link.token", "0123456789abcdef0123456789abcdef");
  auto t = table(recorder());
  t.pre_close = "bye";
  Hubs hubs;
  auto stopped = stop(owlery(), "alice", "s1", t);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(hubs.take(), std::make_pair(std::string(R"(drive_clear {"owner":"alice","shell_id":"s1"})"),
                                        std::string(R"(tunnel_clear {"owner":"alice","shell_id":"s1"})")));
  EXPECT_FALSE(has(dir / "shell.pid"));
  EXPECT_FALSE(has(dir / "link.token"));
  EXPECT_FALSE(has(dir / "spool.db"));  // no process, no close line
  EXPECT_EQ(status_of(dir), "offline");

  t.ephemeral = true;
  shell("alice", "s2", "pager");
  auto gone = stop(owlery(), "alice", "s2", t);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(has(*perch::shell_dir(owlery(), "alice", "s2")));

  auto ghost = stop(owlery(), "alice", "s3", std::nullopt);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "s3: shell record unreadable at close");
  auto ghost_eph = stop(owlery(), "alice", "s3", t);
  ASSERT_FALSE(ghost_eph);
  EXPECT_EQ(ghost_eph.error().message(), R"(ephemeral teardown: NotFound("s3"))");
}

// This home's daemon: a seed responder and a broker serving under this home's socket names.
class HomeDaemon {
 public:
  HomeDaemon() {
    auto seed = transport::bind(daemon::seed_socket_name());
    EXPECT_TRUE(seed);
    seed_ = std::make_shared<transport::Listener>(std::move(*seed));
    responder_ = std::thread([s = seed_] {
      while (auto conn = s->accept()) {
        if (!transport::accept_hello(*conn, frame::Role::Brain)) continue;
        while (auto env = codec::read_frame(*conn)) {
          if (env->kind == "ping") (void)codec::write_frame(*conn, frame::Envelope::make("pong", nullptr));
        }
      }
    });
    auto b = broker::Broker::bind(daemon::broker_socket_name());
    EXPECT_TRUE(b);
    broker_ = *b;
    serving_ = std::thread([b = broker_] { (void)broker::Broker::serve(b); });
  }
  ~HomeDaemon() {
    EXPECT_TRUE(eventually([&] { return broker_->session_count() == 0; }));
    broker_->stop_accepting();
    serving_.join();
    seed_->shutdown();
    responder_.join();
  }
  broker::Broker& broker() { return *broker_; }

 private:
  std::shared_ptr<transport::Listener> seed_;
  std::thread responder_;
  std::shared_ptr<broker::Broker> broker_;
  std::thread serving_;
};

TEST_F(ShellHost, BrokerModeShellTakesItsCloseLineOnItsInput) {
  HomeDaemon daemon;
  fs::path dir = shell("alice", "s1", "pager");
  auto t = table(recorder(), CommandReceipt::Stdin);
  t.pre_close = "bye";
  t.close_timeout_ms = 60000;  // the recorder leaves as soon as the close line reached it
  auto pid = spawn(owlery(), "alice", "s1", "pager", t);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_GT(*pid, 0u);
  EXPECT_EQ(read_file(dir / "shell.pid"), std::to_string(*pid));
  auto token = read_link_token(dir);
  ASSERT_TRUE(token);
  EXPECT_EQ(await_file(args_of("s1")), fmt::format("s1\npager\n{}\n", *token));

  {
    auto viewer = brain::Brain::cold_start(daemon::broker_socket_name(), 1);
    ASSERT_TRUE(viewer);
    auto sessions = viewer->sessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ((*sessions)[0].endpoint, "alice/shells/s1");
    ASSERT_TRUE(viewer->subscribe((*sessions)[0].session_id, 0, msg::AttachIntent::Viewer, "test"));
    for (;;) {
      auto ev = viewer->next_event();
      ASSERT_TRUE(ev);
      if (auto* size = std::get_if<brain::event::Size>(&*ev)) {
        EXPECT_EQ(size->rows, 24);
        EXPECT_EQ(size->cols, 512);
        break;
      }
    }
  }

  auto stopped = stop(owlery(), "alice", "s1", t);
  ASSERT_TRUE(stopped) << stopped.error().message();
  std::string line = link_proof(link_key(*token), close_event("alice", "bye"));
  EXPECT_EQ(read_file(home() / "s1.args.lines"), line + "\n");
  EXPECT_TRUE(spool::pending(dir)->empty());
  EXPECT_FALSE(info::pid_alive(*pid));
  EXPECT_EQ(status_of(dir), "offline");
}

TEST_F(ShellHost, RelaunchClosesOnlineShellsAndRestartsPersistentOfflineOnes) {
  const std::string persistent = "persistent = true\n";
  adapter("keep", "shell", fmt::format("[shell]\nspawn = '{}'\n{}", recorder(), persistent));
  adapter("temp", "shell", fmt::format("[shell]\nspawn = '{}'\n", recorder()));
  adapter("broken", "shell", "[shell]\nspawn = '/nonexistent/shell'\n" + persistent);
  adapter("tool", "harness", "");
  fs::path on = shell("alice", "a-on", "keep", "online");
  fs::path off = shell("alice", "b-off", "keep", "offline");
  fs::path temp = shell("alice", "c-off", "temp", "offline");
  fs::path gone = shell("alice", "d-off", "gone", "offline");
  fs::path tool = shell("alice", "e-off", "tool", "offline");
  fs::path broken = shell("alice", "f-off", "broken", "offline");
  auto adapters = runtime::registry::load_all(perch::adapters_dir());

  EXPECT_TRUE(resolve_adapter(adapters, perch::adapters_dir(), "keep"));
  EXPECT_FALSE(resolve_adapter(adapters, perch::adapters_dir(), "tool"));
  EXPECT_FALSE(resolve_adapter(adapters, perch::adapters_dir(), "keep:nosuchprofile"));

  EXPECT_TRUE(relaunch(owlery(), "alice", adapters, perch::adapters_dir(), true, false).empty());
  EXPECT_EQ(status_of(on), "offline");
  EXPECT_FALSE(has(off / "shell.pid"));

  auto warnings = relaunch(owlery(), "alice", adapters, perch::adapters_dir(), false, true);
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                "f-off: relaunch: spawn /nonexistent/shell: cannot run /nonexistent/shell: No such file or directory "
                "(os error 2)"});
  for (const fs::path& started : {on, off}) EXPECT_TRUE(has(started / "shell.pid")) << started;
  for (const fs::path& left : {temp, gone, tool, broken}) EXPECT_FALSE(has(left / "shell.pid")) << left;
  await_file(args_of("a-on"));
  await_file(args_of("b-off"));

  for (const char* name : {"a-on", "b-off"}) EXPECT_TRUE(stop(owlery(), "alice", name, std::nullopt));
}

}  // namespace
}  // namespace zor::shellhost

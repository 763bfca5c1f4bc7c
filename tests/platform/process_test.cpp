#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/fdlimit.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::process {
namespace {

using namespace std::chrono_literals;
using zor::testing::eventually;
using zor::testing::gone;
using zor::testing::ScopedEnv;
using zor::testing::thread_count;
using zor::testing::TempDir;
using zor::testing::write_file;
using zor::testing::zombie_children;
namespace fs = std::filesystem;

std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs a spec with stdout on a pipe; returns (stdout, status).
std::pair<std::string, ExitStatus> run(Spec spec) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe);
  spec.out = Stdio::fd(pipe->second.get());
  auto child = spawn(spec);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {};
  }
  pipe->second.reset();
  std::string out = read_all(std::move(pipe->first));
  auto st = child->wait();
  EXPECT_TRUE(st);
  return {out, *st};
}

Spec sh(std::string script) { return Spec{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(Process, ExitCodesAndSignalDeath) {
  auto [out0, ok] = run(sh("echo hi"));
  EXPECT_EQ(out0, "hi\n");
  EXPECT_EQ(ok.code, 0);
  EXPECT_TRUE(ok.success());

  auto [out3, three] = run(sh("exit 3"));
  EXPECT_EQ(three.code, 3);
  EXPECT_FALSE(three.signal);
  EXPECT_EQ(three.code_or_signal(), 3);

  auto [out9, killed] = run(sh("kill -9 $$"));
  EXPECT_FALSE(killed.code);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.code_or_signal(), 128 + 9);
  EXPECT_FALSE(killed.success());
}

TEST(Process, RefusesNulAndBadEnvNamesBeforeStarting) {
  using namespace std::string_literals;
  const std::string nul = "a\0b"s;
  std::vector<Spec> bad = {
      Spec{.program = "/bin/true"s + nul},
      Spec{.program = "/bin/echo", .args = {"x", nul}},
      Spec{.program = "/bin/true", .cwd = "/tmp" + nul},
      Spec{.program = "/bin/true", .env = EnvList{{nul, "v"}}},
      Spec{.program = "/bin/true", .env = EnvList{{"N", nul}}},
      Spec{.program = "/bin/true", .env = EnvList{{"", "v"}}},
      Spec{.program = "/bin/true", .env = EnvList{{"A=B", "v"}}},
      Spec{.program = "/bin/true", .in = Stdio::path("/dev/null" + nul, O_RDONLY)},
  };
  for (size_t i = 0; i < bad.size(); ++i) {
    auto child = spawn(bad[i]);
    ASSERT_FALSE(child) << "case " << i;
    EXPECT_EQ(child.error().os_error(), EINVAL) << "case " << i;
    EXPECT_EQ(child.error().kind(), IoKind::InvalidInput);
  }
}

TEST(Process, ExecFailuresAreReportedBySpawn) {
  TempDir dir;
  write_file(dir.path() / "plain", "not a program\n");
  struct Case {
    Spec spec;
    int err;
  };
  std::vector<Case> cases = {
      {Spec{.program = (dir.path() / "missing").string()}, ENOENT},
      {Spec{.program = (dir.path() / "plain").string()}, EACCES},
      {Spec{.program = "/bin/true", .cwd = (dir.path() / "nodir").string()}, ENOENT},
      {Spec{.program = "no-such-program-here", .search_path = true}, ENOENT},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto child = spawn(cases[i].spec);
    ASSERT_FALSE(child) << "case " << i;
    EXPECT_EQ(child.error().os_error(), cases[i].err) << "case " << i << ": " << child.error().message();
  }
}

TEST(Process, ChildStartsCleanInItsOwnSession) {
  // What a daemon leaves behind must not reach its children: an ignored and a blocked signal, and a
  // descriptor opened without close-on-exec.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGINT, &ign, &old), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 3);

  auto [sig, st1] = run(Spec{.program = ZOR_TEST_HELPER, .args = {"sigstate"}});
  auto [fds, st2] = run(Spec{.program = ZOR_TEST_HELPER, .args = {"fds"}});

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGINT, &old, nullptr);

  EXPECT_EQ(sig, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(fds, "0 1 2\n");

  auto child = spawn(Spec{.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  ASSERT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

// The library raises this process's open-file limit for its own sockets; a program it starts gets
// the limit from before the raise, as it would have without the library.
TEST(Process, AProgramGetsTheOpenFileLimitFromBeforeTheRaise) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GT(lim.rlim_max, rlim_t{512});
  lim.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto raised = fdlimit::raise_open_file_limit();
  ASSERT_TRUE(raised);
  EXPECT_EQ(*raised, lim.rlim_max);
  auto [soft, st] = run(sh("ulimit -Sn"));
  EXPECT_EQ(soft, "512\n");
  EXPECT_EQ(st.code, 0);
}

TEST(Process, EnvironmentAndCwdReachTheChild) {
  TempDir dir;
  EnvList env = {{"ONLY", "this"}};
  auto [out, st] = run(Spec{.program = "/usr/bin/env", .env = env});
  EXPECT_EQ(out, "ONLY=this\n");
  auto [pwd, st2] = run(Spec{.program = "/bin/pwd", .cwd = dir.path().string()});
  EXPECT_EQ(pwd, dir.path().string() + "\n");

  EnvList e = {{"A", "1"}, {"B", "2"}};
  env_set(e, "A", "3");
  env_set(e, "C", "4");
  env_remove(e, "B");
  EXPECT_EQ(e, (EnvList{{"A", "3"}, {"C", "4"}}));
}

// A program named by a path through /proc/self is the caller's own, though a supervisor starts it:
// this test binary, listing this test.
TEST(Process, AProgramNamedThroughProcSelfIsTheCallersOwn) {
  for (const char* program : {"/proc/self/exe", "/proc/thread-self/exe"}) {
    SCOPED_TRACE(program);
    auto [out, st] = run(Spec{.program = program,
                              .args = {"--gtest_list_tests", "--gtest_filter=Process.AProgramNamedThroughProcSelf*"}});
    EXPECT_NE(out.find("AProgramNamedThroughProcSelfIsTheCallersOwn"), std::string::npos) << out;
    EXPECT_TRUE(st.success());
  }
}

TEST(Process, SettingManyEntriesAtOnceActsAsSettingEachInTurn) {
  // Names are case-sensitive; only the first of repeated names is replaced; new names keep their
  // order at the end, and a name repeated among them is set in its first place.
  const EnvList base = {{"A", "1"}, {"Path", "p"}, {"B", "2"}, {"A", "dup"}};
  const EnvList over = {{"PATH", "P"}, {"A", "x"}, {"N", "n1"}, {"B", ""}, {"N", "n2"}, {"M", "m"}, {"A", "y"}};
  EnvList one_by_one = base;
  for (const auto& [k, v] : over) env_set(one_by_one, k, v);
  EnvList at_once = base;
  env_set_all(at_once, over);
  EXPECT_EQ(at_once, (EnvList{{"A", "y"}, {"Path", "p"}, {"B", ""}, {"A", "dup"}, {"PATH", "P"}, {"N", "n2"},
                              {"M", "m"}}));
  EXPECT_EQ(at_once, one_by_one);
}

TEST(Process, StdioKinds) {
  TempDir dir;
  auto in = dir.path() / "in.txt";
  write_file(in, "from a file\n");
  auto [out, st] = run(Spec{.program = "/bin/sh",
                            .args = {"-c", "cat; echo err >&2"},
                            .in = Stdio::path(in.string(), O_RDONLY),
                            .err = Stdio::same_as(1)});
  EXPECT_EQ(out, "from a file\nerr\n");

  auto [out2, st2] = run(Spec{.program = "/bin/cat", .in = Stdio::null()});
  EXPECT_EQ(out2, "");
  EXPECT_EQ(st2.code, 0);
}

TEST(Process, SearchPathFindsOnlyExecutableFiles) {
  TempDir dir;
  auto a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a / "tool");  // a folder of that name is skipped
  fs::create_directories(b);
  write_file(a / "plain", "#!/bin/sh\n");  // no execute bit
  write_file(b / "plain", "#!/bin/sh\necho b-plain\n");
  ::chmod((b / "plain").c_str(), 0755);
  write_file(b / "tool", "#!/bin/sh\necho b-tool\n");
  ::chmod((b / "tool").c_str(), 0755);

  const std::string path = a.string() + ":" + b.string();
  EXPECT_EQ(find_in_path("tool", path), (b / "tool").string());
  EXPECT_EQ(find_in_path("plain", path), (b / "plain").string());
  EXPECT_EQ(find_in_path("missing", path), std::nullopt);
  EXPECT_EQ(find_in_path("b/tool", path), std::nullopt);
  EXPECT_EQ(find_in_path("tool", ""), std::nullopt);  // our cwd holds no "tool"

  ScopedEnv env;
  env.set("PATH", path);
  auto [out, st] = run(Spec{.program = "tool", .search_path = true});
  EXPECT_EQ(out, "b-tool\n");
  // A child's cwd never decides which program runs.
  auto relative = spawn(Spec{.program = "tool", .cwd = b.string()});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().os_error(), ENOENT);
}

TEST(Process, WaitForTimesOutThenKillEndsIt) {
  auto child = spawn(Spec{.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child);
  auto early = child->wait_for(20ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);

  zor::testing::JoiningThread waiter([&] {
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
  }, [&] { (void)child->kill(SIGKILL); });
  ASSERT_TRUE(child->kill(SIGKILL));
  waiter.join();
  // After the reap, further kills and waits are harmless and give the same status.
  EXPECT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(Process, AnEndReachesGrandchildrenHoldingThePipe) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe);
  auto child = spawn(Spec{.program = "/bin/sh",
                          .args = {"-c", "sleep 30 & sleep 30; wait"},
                          .out = Stdio::fd(pipe->second.get())});
  ASSERT_TRUE(child);
  pipe->second.reset();
  Child* ended = &*child;
  EXPECT_TRUE(kill_sessions(std::span(&ended, 1), std::chrono::steady_clock::now() + 60s).ended());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
  // The pipe ends only when every holder has gone, and no supervisor holds it.
  EXPECT_EQ(read_all(std::move(pipe->first)), "");
}

void on_alarm(int) {}

// Interrupts the caller's blocking calls every millisecond while it lives: the handler is installed
// without SA_RESTART, so poll, read and write see EINTR.
class Interrupter {
 public:
  Interrupter() {
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, &old_);
    itimerval every{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interrupter() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

TEST(BoundedRun, EndsAtTheBoundOrExitAndLeavesNoThreadOrProcess) {
  // A run starts no thread, and leaves none.
  const size_t threads = thread_count();
  const std::string big(1 << 20, 'i');
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    std::chrono::milliseconds bound;
    bool interrupted;
    bool timed_out;
    std::string out;  // what stdout must read
    std::chrono::milliseconds at_least, at_most;  // how long the run may take
  };
  // The shell must print and, in the second case, exit within the bound even on a loaded machine;
  // the bound is still far short of the sleeps that a run which waited for them would last.
  const std::vector<Case> cases = {
      // The child keeps running with its pipes closed: only the bound ends it.
      {"closes its output early", "echo hi; exec >&- 2>&-; sleep 30", std::nullopt, 2s, false, true,
       "hi\n", 2s, 10s},
      // What it left holds the pipes past its exit: the run ends at the bound, not a timeout.
      {"grandchild holds the pipes", "sleep 30 & echo $! >&2; echo hi", std::nullopt, 2s, false, false,
       "hi\n", 2s, 10s},
      // Input, output and the deadline all survive a signal every millisecond.
      {"interrupted throughout", "cat; echo $$ >&2", big, 30s, true, false, big, 0ms, 20s},
  };
  for (const auto& c : cases) {
    std::optional<Interrupter> interrupt;
    if (c.interrupted) interrupt.emplace();
    const auto start = std::chrono::steady_clock::now();
    auto run = run_bounded(sh(c.script), c.input, c.bound);
    const auto took = std::chrono::steady_clock::now() - start;
    interrupt.reset();
    ASSERT_TRUE(run) << c.name << ": " << run.error().message();
    EXPECT_EQ(run->timed_out, c.timed_out) << c.name;
    if (c.timed_out) {
      EXPECT_EQ(run->status.signal, SIGKILL) << c.name;
    } else {
      EXPECT_EQ(run->status.code, 0) << c.name;
    }
    EXPECT_EQ(run->out.size(), c.out.size()) << c.name;
    EXPECT_TRUE(run->out == c.out) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LE(took, c.at_most) << c.name;
    if (!c.timed_out && !run->err.empty()) {
      const pid_t left = std::stoi(run->err);
      EXPECT_TRUE(eventually([&] { return gone(left); })) << c.name;
    }
    EXPECT_EQ(zombie_children(), 0u) << c.name;
    EXPECT_EQ(thread_count(), threads) << c.name;
  }
}

// A child that prints without end costs the caller at most the kept bytes of each stream; the rest
// is read and thrown away, so the child runs to its end, and the run says how much was cut.
TEST(BoundedRun, KeepsAtMostTheBoundedBytesOfEachStream) {
  constexpr uint64_t kPrinted = 3 * kKeptOutput + 12345;
  const std::string script =
      fmt::format("head -c {0} /dev/zero; head -c {0} /dev/zero >&2; echo done >&2", kPrinted);
  auto run = run_bounded(sh(script), std::nullopt, std::chrono::minutes(5));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->status.code, 0);
  EXPECT_EQ(run->out.size(), kKeptOutput);
  EXPECT_EQ(run->out_cut, kPrinted - kKeptOutput);
  EXPECT_EQ(run->err.size(), kKeptOutput);
  EXPECT_EQ(run->err_cut, kPrinted + 5 - kKeptOutput);
  EXPECT_EQ(run->out.find_first_not_of('\0'), std::string::npos);

  auto small = run_bounded(sh("echo hi"), std::nullopt, std::chrono::minutes(5));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->out, "hi\n");
  EXPECT_EQ(small->out_cut, 0u);
}

// A released program runs on to its end below its supervisor; a dropped one is ended with all it
// started. Neither leaves this process a zombie, and this process never becomes a subreaper.
TEST(Process, ReleasedProgramsRunOnAndDroppedOnesEnd) {
  TempDir dir;
  std::vector<pid_t> dropped;
  for (int i = 0; i < 20; ++i) {
    const auto mark = dir.path() / std::to_string(i);
    auto released = spawn(sh(fmt::format("sleep 0.1; touch '{}'", mark.string())));
    ASSERT_TRUE(released);
    released->release();
    auto held = spawn(Spec{.program = "/bin/sleep", .args = {"1000"}});
    ASSERT_TRUE(held);
    dropped.push_back(held->pid());
  }
  EXPECT_TRUE(eventually([&] {
    for (pid_t p : dropped)
      if (!gone(p)) return false;
    return true;
  })) << "a dropped program outlived its Child";
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(eventually([&] { return fs::exists(dir.path() / std::to_string(i)); })) << "released " << i;
  }
  EXPECT_EQ(zombie_children(), 0u);
  int subreaper = -1;
  ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper), 0);
  EXPECT_EQ(subreaper, 0);
}

}  // namespace
}  // namespace zor::process

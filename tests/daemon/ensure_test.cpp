// ensure_running for real: a helper process makes sure a daemon runs, which starts the helper
// program itself as "daemon run --detached"; the daemon must answer and outlive that caller, and
// of the daemons callers start for one home exactly one serves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/start/launch.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/transport.hpp"
#include "daemon/start/daemon.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::daemon {
namespace {

using zor::testing::eventually;
using zor::testing::gone;
using zor::testing::read_file;

// How long a wait for a helper process's state may take before the test gives up: only a hang
// gets near it, however loaded the machine.
constexpr std::chrono::milliseconds kHang{120000};

// Starts the helper with these arguments and stderr appended to a file; its pid, or -1.
pid_t start_helper(const std::vector<std::string>& args, const std::filesystem::path& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> argv{const_cast<char*>(ZOR_TEST_HELPER)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, ZOR_TEST_HELPER, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit code of our child, -1 when it did not exit normally.
int exit_code(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs "zor_test_helper ensure-running" with stderr to a file; its exit code.
int run_ensure(const std::filesystem::path& err_file) { return exit_code(start_helper({"ensure-running"}, err_file)); }

// The pids of the DAEMON_LAUNCH_VIA_BREAKAWAY lines in a caller's stderr, in order.
std::vector<pid_t> launched(const std::string& text) {
  std::vector<pid_t> pids;
  static const std::regex line("DAEMON_LAUNCH_VIA_BREAKAWAY: pid (\\d+)\n");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    pids.push_back(std::stoi((*it)[1]));
  }
  return pids;
}

// Kills the daemons a test started that still run, however it ends: they outlive their callers by
// design.
struct Daemons {
  ~Daemons() {
    for (pid_t p : pids) {
      if (!gone(p)) ::kill(p, SIGKILL);
    }
  }
  std::vector<pid_t> pids;
};

class EnsureRunningReal : public zor::testing::TempHome {
 protected:
  EnsureRunningReal() {
    env().set("XDG_RUNTIME_DIR", runtime_.path().string());
    env().set("ZOR_FORCE_LAUNCH_RUNG", "breakaway");
    env().unset("ZOR_LAUNCH_RUNG_MARKER");
    env().unset("ZOR_TEST_DAEMON_GATE");
  }
  zor::testing::TempDir runtime_;
};

TEST_F(EnsureRunningReal, StartsADaemonThatOutlivesItsCallerAndServesAloneForTheNext) {
  auto err = home() / "stderr";
  Daemons daemons;
  ASSERT_EQ(run_ensure(err), 0) << read_file(err);
  daemons.pids = launched(read_file(err));
  ASSERT_EQ(daemons.pids.size(), 1u) << read_file(err);
  const pid_t daemon = daemons.pids[0];
  // The caller has exited; the daemon still answers.
  EXPECT_TRUE(eventually([] { return probe(); }, kHang));

  // The next caller finds it. When its probe finds the daemon too slow (a loaded machine) it starts
  // another, which finds the name held and leaves: either way the first daemon serves alone.
  ASSERT_EQ(run_ensure(err), 0) << read_file(err);
  daemons.pids = launched(read_file(err));
  for (size_t i = 1; i < daemons.pids.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return gone(daemons.pids[i]); }, kHang)) << daemons.pids[i];
  }
  EXPECT_FALSE(gone(daemon));
  EXPECT_TRUE(eventually([] { return probe(); }, kHang));
}

TEST_F(EnsureRunningReal, ADaemonStartedBesideOneSlowToAnswerLeavesAndTheFirstServes) {
  const auto gate = home() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  env().set("ZOR_TEST_DAEMON_GATE", gate.string());
  Daemons daemons;
  // The first daemon holds the name and answers nobody until the gate opens.
  const pid_t first = start_helper({"daemon", "run", "--detached"}, home() / "first.err");
  ASSERT_GT(first, 0);
  daemons.pids.push_back(first);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home() / "gate.held") || gone(first); }, kHang));
  ASSERT_FALSE(gone(first)) << read_file(home() / "first.err");

  // A second daemon started now finds the name held and leaves quietly.
  const auto second_err = home() / "second.err";
  EXPECT_EQ(exit_code(start_helper({"daemon", "run", "--detached"}, second_err)), 0);
  EXPECT_EQ(read_file(second_err), "");

  // A caller whose probe gets no answer starts one more, which leaves the same way; the caller
  // goes on probing and is answered once the first daemon answers.
  const auto caller_err = home() / "caller.err";
  const pid_t caller = start_helper({"ensure-running"}, caller_err);
  ASSERT_GT(caller, 0);
  ASSERT_TRUE(eventually([&] { return !launched(read_file(caller_err)).empty() || gone(caller); }, kHang));
  const auto extra = launched(read_file(caller_err));
  ASSERT_EQ(extra.size(), 1u) << read_file(caller_err);
  daemons.pids.push_back(extra[0]);
  EXPECT_TRUE(eventually([&] { return gone(extra[0]); }, kHang));

  const int open_gate = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(open_gate, 0) << "the first daemon is not at its gate";
  ::close(open_gate);
  EXPECT_EQ(exit_code(caller), 0) << read_file(caller_err);
  EXPECT_FALSE(gone(first));
  EXPECT_TRUE(eventually([] { return probe(); }, kHang));
  ::kill(first, SIGKILL);
  EXPECT_EQ(exit_code(first), -1);
  daemons.pids.erase(daemons.pids.begin());
}

TEST_F(EnsureRunningReal, ASilentSeedResponderDoesNotHangTheProbe) {
  auto listener = transport::bind(seed_socket_name());
  ASSERT_TRUE(listener);
  std::vector<transport::Stream> held;
  std::thread acceptor([&] {
    while (auto conn = listener->accept()) held.push_back(std::move(*conn));
  });
  EXPECT_FALSE(probe());
  listener->shutdown();
  acceptor.join();
}

}  // namespace
}  // namespace zor::daemon

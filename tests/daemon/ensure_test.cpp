// ensure_running for real: a helper process makes sure a daemon runs, which starts the helper
// program itself as "daemon run --detached"; the daemon must answer and outlive that caller.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/start/launch.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/transport.hpp"
#include "daemon/start/daemon.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::daemon {
namespace {

using zor::testing::gone;
using zor::testing::read_file;

// Runs "zor_test_helper ensure-running" with stderr to a file; its exit code.
int run_ensure(const std::filesystem::path& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const char* argv[] = {ZOR_TEST_HELPER, "ensure-running", nullptr};
  pid_t pid;
  if (posix_spawn(&pid, ZOR_TEST_HELPER, &fa, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EnsureRunningReal : public zor::testing::TempHome {
 protected:
  EnsureRunningReal() {
    env().set("XDG_RUNTIME_DIR", runtime_.path().string());
    env().set("ZOR_FORCE_LAUNCH_RUNG", "breakaway");
    env().unset("ZOR_LAUNCH_RUNG_MARKER");
  }
  zor::testing::TempDir runtime_;
};

TEST_F(EnsureRunningReal, StartsADaemonThatOutlivesItsCallerAndIsNotStartedTwice) {
  auto err = home() / "stderr";
  ASSERT_EQ(run_ensure(err), 0) << read_file(err);
  std::smatch m;
  std::string text = read_file(err);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("DAEMON_LAUNCH_VIA_BREAKAWAY: pid (\\d+)\n"))) << text;
  pid_t daemon = std::stoi(m[1]);
  // The caller has exited; the daemon still answers.
  EXPECT_TRUE(probe());

  ASSERT_EQ(run_ensure(err), 0);
  EXPECT_EQ(read_file(err), text);  // answered at once: no second launch line

  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_TRUE(zor::testing::eventually([&] { return gone(daemon); }));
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

// Runs several zor_test_helper processes at once and collects their exit statuses, for store tests
// that need real processes contending for one database file.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

extern char** environ;

namespace zor::testing {

// Starts every command (arguments after the helper's path) before waiting for any; returns their
// exit codes in order, -1 for a start failure or a death by signal.
inline std::vector<int> run_helpers(const std::vector<std::vector<std::string>>& commands) {
  // Each one may wait for the file while all the others take their turns on a loaded machine: a
  // busy timeout that ran out would fail it for the load alone.
  ScopedEnv env;
  env.set("ZOR_REGISTRY_BUSY_TIMEOUT_MS", "120000");
  std::vector<pid_t> pids;
  for (const auto& args : commands) {
    std::vector<std::string> all{ZOR_TEST_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, ZOR_TEST_HELPER, nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    pids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      codes.push_back(-1);
    } else {
      codes.push_back(WEXITSTATUS(status));
    }
  }
  return codes;
}

}  // namespace zor::testing

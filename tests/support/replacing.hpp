// Jobs that keep replacing themselves, for the tests of what ends a session: each job sits in a
// process group of its own, and each of its generations forks the next and exits at once, so
// the job never has one pid for long. While a ReplacingJobs lives this test process is a child
// subreaper: the orphaned generations become its children, which a thread of its own reaps as
// they end (as an init would), and which let the test tell for sure whether a group is empty.
// The jobs stop by themselves once the object goes (they run only while its run file exists, and
// for a bounded number of generations), so a failed test leaves nothing running. One test thread
// owns it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::testing {

class ReplacingJobs {
 public:
  ReplacingJobs() : run_(dir_.path() / "run") {
    write_file(run_, "");
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    reaper_ = std::thread([this] {
      while (!stop_.load()) {
        reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ReplacingJobs(const ReplacingJobs&) = delete;
  ReplacingJobs& operator=(const ReplacingJobs&) = delete;
  ~ReplacingJobs() {
    std::error_code ec;
    std::filesystem::remove(run_, ec);
    for (int round = 0; round < 10000 && !all_empty(); ++round) {
      for (pid_t g : groups()) ::kill(-g, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop_.store(true);
    reaper_.join();
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // A shell script for a terminal with job control: starts n jobs, each in a group of its own,
  // prints "jobs" and their group ids on one line, then becomes a sleep.
  std::string script(int n) const {
    const std::string gen = "[ -e '" + run_.string() + "' ] && [ $1 -gt 0 ] && sh -c \"$0\" \"$0\" $(($1 - 1)) &";
    return "set -m; trap '' HUP; G='" + quote_inner(gen) + "'; jobs=; for i in $(seq " + std::to_string(n) +
           "); do sh -c \"$G\" \"$G\" 100000 & jobs=\"$jobs $!\"; done; echo \"jobs$jobs.\"; exec sleep 1000";
  }

  // Whether a script's output holds its whole line of group ids.
  static bool started(const std::string& output) {
    auto at = output.find("jobs ");
    return at != std::string::npos && output.find('.', at) != std::string::npos;
  }

  // Reads the group ids from a script's output (once started) and watches them with the others.
  bool take_groups(const std::string& output) {
    if (!started(output)) return false;
    const auto at = output.find("jobs ");
    const auto end = output.find('.', at);
    std::lock_guard lock(mu_);
    size_t p = at + 5;
    while (p < end) {
      size_t next = output.find(' ', p);
      if (next == std::string::npos || next > end) next = end;
      groups_.push_back(static_cast<pid_t>(std::stoi(output.substr(p, next - p))));
      p = next + 1;
    }
    return true;
  }

  std::vector<pid_t> groups() const {
    std::lock_guard lock(mu_);
    return groups_;
  }

  // No process is left in the group: its ended members reaped, none runs.
  bool empty(pid_t group) {
    reap();
    return ::kill(-group, 0) != 0 && errno == ESRCH;
  }
  bool all_empty() {
    for (pid_t g : groups()) {
      if (!empty(g)) return false;
    }
    return true;
  }

 private:
  // Single quotes inside a single-quoted shell word.
  static std::string quote_inner(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  void reap() {
    for (pid_t g : groups()) {
      while (::waitpid(-g, nullptr, WNOHANG) > 0) {
      }
    }
  }

  TempDir dir_;
  std::filesystem::path run_;
  mutable std::mutex mu_;  // guards groups_
  std::vector<pid_t> groups_;
  std::atomic<bool> stop_{false};
  std::thread reaper_;
};

}  // namespace zor::testing

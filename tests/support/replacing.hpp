// Jobs that keep replacing themselves, for the tests of what ends a session: each job sits in a
// process group of its own, and each of its generations forks the next and exits at once, so
// the job never has one pid for long. Each generation writes how many are still to come to the
// job's count file, so a test can wait until every job has replaced itself many times before it
// ends them. The orphaned generations come back to the session's supervisor, which reaps them.
// The jobs stop by themselves once the object goes (they run only while its run file exists, and
// for a bounded number of generations), so a failed test leaves nothing running. One test thread
// owns it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::testing {

class ReplacingJobs {
 public:
  static constexpr int kGenerations = 100000;

  ReplacingJobs() : run_(dir_.path() / "run"), go_(dir_.path() / "go") { write_file(run_, ""); }
  ReplacingJobs(const ReplacingJobs&) = delete;
  ReplacingJobs& operator=(const ReplacingJobs&) = delete;
  ~ReplacingJobs() {
    std::error_code ec;
    std::filesystem::remove(run_, ec);
    // Only a group that still has a member is signalled: the id of one that has emptied may be
    // handed to a stranger's group at once on a machine that goes through pids fast.
    for (int round = 0; round < 10000 && !all_empty(); ++round) {
      for (pid_t g : groups()) {
        if (!empty(g)) ::kill(-g, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // A shell script that starts n jobs, each in a group of its own, prints "jobs" and their group
  // ids on one line (to the file, when one is named, which then appears whole at once), then
  // becomes a sleep. Gated, it starts them only once go() was called, so that many sessions can be
  // started before any of their jobs takes the machine.
  std::string script(int n, const std::string& out_file = {}, bool gated = false) const {
    const std::string gate = gated ? "until [ -e '" + go_.string() + "' ]; do sleep 0.01; done; " : "";
    const std::string gen = "echo $1 > \"$2\"; [ -e '" + run_.string() +
                            "' ] && [ $1 -gt 0 ] && sh -c \"$0\" \"$0\" $(($1 - 1)) \"$2\" &";
    const std::string print = out_file.empty() ? "echo \"jobs$jobs.\""
                                               : "echo \"jobs$jobs.\" > '" + out_file + ".tmp' && mv '" +
                                                     out_file + ".tmp' '" + out_file + "'";
    return gate + "trap '' HUP; G='" + quote_inner(gen) + "'; jobs=; for i in $(seq " + std::to_string(n) + "); do " +
           ZOR_TEST_HELPER + " own-group sh -c \"$G\" \"$G\" " + std::to_string(kGenerations) + " '" +
           (dir_.path() / "count").string() + "'$$.$i & jobs=\"$jobs $!\"; done; " + print + "; exec sleep 1000";
  }

  void go() { write_file(go_, ""); }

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

  // The fewest generations any job of any script has gone through so far (0 before one has begun).
  // A generation empties its job's count file before it writes it, and on a loaded machine it can
  // wait a long while in between (a good share of the files is found empty at any one time): a
  // file read empty counts as the last figure read from it, as a job only ever goes on.
  int fewest_generations() const {
    std::lock_guard lock(mu_);
    int fewest = -1;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("count", 0) != 0) continue;
      ++files;
      // Whole only with its newline: echo writes the figure and the newline at once.
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int& done = done_[name];
      if (!text.empty() && text.back() == '\n') done = std::max(done, kGenerations - std::atoi(text.c_str()));
      if (fewest < 0 || done < fewest) fewest = done;
    }
    return files < groups_.size() || fewest < 0 ? 0 : fewest;
  }

  // No process is left in the group.
  bool empty(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }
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

  TempDir dir_;
  std::filesystem::path run_;
  std::filesystem::path go_;
  mutable std::mutex mu_;  // guards groups_ and done_
  std::vector<pid_t> groups_;
  mutable std::map<std::string, int> done_;  // each count file's last figure, in generations
};

}  // namespace zor::testing

// Processes held stopped until they are killed: the one way this project stops and kills what a
// started program left. A process is pinned by a pidfd before it is signalled and confirmed to be
// the one a look saw (same start, not exited, still wanted), so a signal never reaches a process
// that took a pid over meanwhile. A stopped process starts nothing, so a look that finds nothing
// new after everything it saw is held proves the set whole; only then is it killed. The signal
// steps can be replaced for a scope, standing for a process that outlives its kill. One Frozen
// belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <vector>

#include "platform/fd.hpp"
#include "platform/procstat.hpp"
#include "platform/swapops.hpp"

namespace zor::freeze {

using Clock = std::chrono::steady_clock;

// How a process is signalled through its pidfd, and a process group: 0, or -1 with errno.
struct Ops {
  std::function<int(pid_t pid, int pidfd, int sig)> pidfd_signal;
  std::function<int(pid_t group, int sig)> group_signal;
};

// pidfd_send_signal(2) and kill(2) of -group.
const Ops& system_ops();

// Puts other steps in place for the whole process while it lives (a step left empty is the
// system's). Install it only while nothing is being stopped or killed.
class ScopedOps : public swapops::Scope<Ops> {
 public:
  explicit ScopedOps(Ops ops);
};

int pidfd_open(pid_t pid);
// The process behind the pidfd has exited (it may still wait to be reaped).
bool has_exited(int pidfd);

class Frozen {
 public:
  enum class Took {
    Held,     // news: stopped and held from now on
    Already,  // held before
    Moved,    // news: gone, exited or changed since the look read it
  };
  // Pins, confirms and stops the live process a look read; wanted says, from a fresh read, whether
  // it is still one to take. With groups, its group is stopped whole too (once per group), which
  // also reaches a child the group is forking right then.
  Took take(const procstat::ProcStat& seen, const std::function<bool(const procstat::ProcStat&)>& wanted,
            bool groups = false);
  bool holds(pid_t pid) const { return pids_.count(pid) != 0; }
  const std::set<pid_t>& pids() const { return pids_; }

  // Kills the groups stopped whole, each only while a held member still pins its id, then every
  // process held, through its pidfd.
  void kill_all();
  // Waits until every held process has exited, at most until the deadline (one look at least); the
  // pids still running then.
  std::vector<pid_t> wait_gone(Clock::time_point deadline) const;

 private:
  struct Held {
    pid_t pid;
    pid_t group;
    UniqueFd fd;
  };
  std::vector<Held> held_;  // in the order stopped
  std::set<pid_t> pids_;    // of held_
  std::set<pid_t> groups_;  // stopped whole
};

}  // namespace zor::freeze

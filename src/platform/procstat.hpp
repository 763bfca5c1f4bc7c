// What /proc tells about the processes of this machine: a process's parent, group, session, owner
// and start (clock ticks since boot, as the kernel keeps it). Every reader of the process table in
// the project goes through here: one process by its pid, or a snapshot of all of them taken under
// the caller's deadline, which then answers who is in a session, a group, or below a parent.
// Every answer may be out of date the moment it returns: a pid is pinned only by a pidfd, or by
// being an unreaped child of ours. Stateless apart from a snapshot, which one thread owns; any
// thread may call the free functions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zor::procstat {

// A live process; a zombie has none.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  uid_t uid = 0;
  uint64_t start_ticks = 0;  // since boot, in clock ticks
};

// Nothing when the process is gone, a zombie, or unreadable.
std::optional<ProcStat> stat_of(pid_t pid);

// Whether a process that has not exited holds pid: false when it is gone or a zombie, true when it
// runs, also under another user whose entry cannot be read.
bool alive(pid_t pid);

// The live processes of the machine as one walk through /proc found them, in pid order.
class Snapshot {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads every process listed in /proc, until the deadline: a walk the deadline cuts short holds
  // what it read so far and is not complete.
  static Snapshot take(Clock::time_point deadline = Clock::time_point::max());

  bool complete() const { return complete_; }
  const std::vector<ProcStat>& processes() const { return procs_; }

  // The process at pid, when the walk found it live.
  const ProcStat* find(pid_t pid) const;
  // The processes whose session id is one of sids (which need not be sorted).
  std::vector<ProcStat> in_sessions(std::span<const pid_t> sids) const;
  // The process groups of the sessions, found by their live members and by their exited ones
  // that wait to be reaped: a job that keeps replacing itself may have no member that lives as
  // long as a walk takes, but leaves a trail. In order, each once.
  std::vector<pid_t> groups_in_sessions(std::span<const pid_t> sids) const;
  // The direct children of pid.
  std::vector<ProcStat> children_of(pid_t pid) const;

 private:
  std::vector<ProcStat> procs_;
  std::vector<ProcStat> exited_;  // zombies
  bool complete_ = true;
};

}  // namespace zor::procstat

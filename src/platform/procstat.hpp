// What /proc tells about the processes of this machine: a process's parent, group, session, owner
// and start (clock ticks since boot, as the kernel keeps it). Every reader of the process table in
// the project goes through here: one process by its pid, the children of one process, or a walk
// through all of them under the caller's deadline. Every answer may be out of date the moment it
// returns: a pid is pinned only by being an unreaped child of ours, and a pidfd names one process
// for good. Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace zor::procstat {

// A process as its stat line gives it; a zombie (exited, waiting to be reaped) still names its
// parent, group and session.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  uid_t uid = 0;
  uint64_t start_ticks = 0;  // since boot, in clock ticks
  bool exited = false;       // a zombie
  bool stopped = false;      // held by a stop signal or a tracer: it runs nothing until let go
};

// The process at pid, live or exited; nothing when it is gone or unreadable.
std::optional<ProcStat> entry_of(pid_t pid);
// The live process at pid; nothing when it is gone, a zombie, or unreadable.
std::optional<ProcStat> stat_of(pid_t pid);

// Whether a process that has not exited holds pid: false when it is gone or a zombie, true when it
// runs, also under another user whose entry cannot be read.
bool alive(pid_t pid);

// The children of every thread of the process at pid (a child belongs to the thread that started
// it, and an orphan handed to a child subreaper to any of its threads), live and exited. Costs
// what the process holds, not what the machine holds.
std::vector<pid_t> children_of(pid_t pid);
// The live processes below the one at pid (its children, theirs and so on), each read as a child
// of the one it was found below, nearest first. Costs what is below pid.
std::vector<pid_t> live_below(pid_t pid);

// Calls visit for each process of the machine, live or exited, youngest first, until the deadline;
// each is read and handed on at once, so a process that lives only a moment is acted on while it
// is still there. False when the deadline cut the walk short.
using Clock = std::chrono::steady_clock;
bool walk(Clock::time_point deadline, const std::function<void(const ProcStat&)>& visit);

}  // namespace zor::procstat

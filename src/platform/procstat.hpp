// What /proc tells about the processes of this machine: a process's parent, group, session, owner
// and start (clock ticks since boot, as the kernel keeps it), and the list of pids. Every answer is
// read afresh and may be out of date the moment it returns: a pid is pinned only by a pidfd, or by
// being an unreaped child of ours. Stateless; any thread may call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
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

// Every pid listed in /proc.
std::vector<pid_t> all_pids();

// The direct children of pid (empty when none or unreadable).
std::vector<pid_t> children_of(pid_t pid);

}  // namespace zor::procstat

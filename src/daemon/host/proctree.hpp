// Forced ends of whole process trees, the way a hosted shell or a waker is stopped: the process
// named by a pid and every descendant of it. Stateless; any thread may call. A pid is used only
// when 1 <= pid <= INT_MAX and it is neither this process nor its group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zor::proctree {

// The direct children of pid, read from /proc (empty when none or unreadable).
std::vector<pid_t> children_of(pid_t pid);

// Stops the process and then, level by level, each descendant found under a stopped parent (so
// none can start more), then kills every one of them with SIGKILL through a pidfd. A process that
// is gone, or a pid this process may not signal, is skipped. Returns the number of processes
// killed.
size_t kill_tree(uint64_t pid);

// A pid file's text, trimmed and read as a decimal u32; nothing when unreadable or not a number.
std::optional<uint32_t> read_pid_file(const std::filesystem::path& file);

}  // namespace zor::proctree

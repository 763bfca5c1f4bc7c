// Forced ends of the processes a hosted shell or a waker left, named by their pid files. A pid in
// such a file may be stale (written before a restart, its number long since reused), so a record
// is trusted only while it still names the process that was started: alive, of our uid, and started
// no later than the file was written. Such a process is ended with every descendant and with every
// process of our uid still in its session or process group (each shell and waker starts in a
// session of its own, and its children stay there when it exits first). Stateless apart from the
// record a caller holds; any thread may call. A pid is used only when 1 < pid <= INT_MAX and it is
// neither this process nor its group nor its session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zor::proctree {

// Clock readings of a process start and of a file's last write differ in their granularity
// (clock ticks, the coarse file-time clock); a start this much after the write still counts as
// before it.
inline constexpr std::chrono::milliseconds kStartSlack{50};

// What /proc tells about a live process; a zombie has none.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  uid_t uid = 0;
  uint64_t start_ns = 0;  // since boot, on the boot clock
};

// Nothing when the process is gone, a zombie, or unreadable.
std::optional<ProcStat> stat_of(pid_t pid);

// The direct children of pid, read from /proc (empty when none or unreadable).
std::vector<pid_t> children_of(pid_t pid);

// A pid file's text, trimmed and read as a decimal u32; nothing when unreadable or not a number.
std::optional<uint32_t> read_pid_file(const std::filesystem::path& file);

// The process a pid file names, together with when the file was written. Used by one thread.
class RecordedProcess {
 public:
  // Nothing when the file is missing, unreadable, not a number, or names a pid that is never
  // signalled.
  static std::optional<RecordedProcess> read(const std::filesystem::path& pid_file);
  // A record made in memory; written is the file's modification time.
  RecordedProcess(pid_t pid, std::chrono::system_clock::time_point written) : pid_(pid), written_(written) {}

  pid_t pid() const { return pid_; }

  // The pid still names the process that was started. A true answer also proves the process's
  // session and group to be the started ones for a later end(), even once the process is gone.
  bool running();

  // Stops and then kills, through pidfds: the recorded process and its descendants while it is
  // still the one started, and every process of our uid in its session or group when that session
  // is proved ours (running() answered true, now or before, or one of its members started no later
  // than the record). Returns the number of processes killed.
  size_t end();

 private:
  bool started_in_time(const ProcStat& st) const;

  pid_t pid_;
  std::chrono::system_clock::time_point written_;
  std::optional<uint64_t> proved_start_ns_;  // the start of the process running() found
};

}  // namespace zor::proctree

// Forced ends of the processes a hosted shell or a waker left, named by their pid files. A pid in
// such a file may be stale (written before a restart, its number long since reused), so a record
// is trusted only while it still names the process that was started: alive, of our uid, and with
// the very start the kernel gave it, kept beside the pid file in "<pid file>.start" as boot-relative
// clock ticks of /proc/<pid>/stat together with the boot's id. Wall-clock times prove nothing: the
// clock can be stepped either way after the record is written. A record without a start is never
// signalled; it is only judged stale once the process at its pid started after the pid file was
// written, which no process the record was written for can have done. A recorded process is ended
// with every descendant and with every process of our uid still in its session or process group
// (each shell and waker starts in a session of its own, and its children stay there when it exits
// first). Stateless apart from the record a caller holds and the signal sender tests may replace;
// any thread may call. A pid is used only when 1 < pid <= INT_MAX and it is neither this process
// nor its group nor its session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ioerror.hpp"
#include "platform/process.hpp"
#include "platform/procstat.hpp"
#include "platform/sessionend.hpp"

namespace zor::proctree {

// How long a killed tree may take to exit before its end is reported as failed.
inline constexpr std::chrono::milliseconds kKillWait{2000};

// When a process started: clock ticks since boot as /proc/<pid>/stat gives them, and the boot; for
// a process started below a supervisor of ours, that supervisor, by which it is ended.
struct StartTime {
  uint64_t ticks = 0;
  std::string boot_id;
  std::optional<process::Identity> supervisor;
  bool operator==(const StartTime& o) const {
    return ticks == o.ticks && boot_id == o.boot_id && supervisor.has_value() == o.supervisor.has_value() &&
           (!supervisor || (supervisor->pid == o.supervisor->pid && supervisor->start_ticks == o.supervisor->start_ticks));
  }
};

// This boot's id (/proc/sys/kernel/random/boot_id); empty when unreadable.
const std::string& boot_id();
// The boot clock now, in the ticks of /proc/<pid>/stat, rounded down.
uint64_t boot_ticks_now();

// The start of the live process of our uid at pid, taken right after it was started: only when it
// started at or after since_ticks (read before the start), so that the pid cannot name a process
// that held it before. Nothing otherwise.
std::optional<StartTime> start_since(pid_t pid, uint64_t since_ticks);

// The companion of a pid file that keeps the start of the process it names.
std::filesystem::path start_file(const std::filesystem::path& pid_file);
// Writes the companion (pid, ticks and boot id on one line, then the supervisor's pid and ticks
// when there is one) atomically; to be written before the pid file itself, so a pid file never
// names a process newer than its companion.
IoResult<void> record_start(const std::filesystem::path& pid_file, pid_t pid, const StartTime& start);
// Records the process started at pid: its start (record_start), then the pid file. A process that
// is already gone, or whose start cannot be taken as one at or after since_ticks, leaves no record
// at all, and an earlier record goes too: a pid file without its start would otherwise name
// whoever holds the pid next. True when the process was recorded.
IoResult<bool> record_process(const std::filesystem::path& pid_file, pid_t pid, uint64_t since_ticks);
// Records a process started below a supervisor, by the start its supervisor reported: the
// companion, then the pid file. A process already gone leaves no record (and an earlier one goes).
// True when the process was recorded.
IoResult<bool> record_supervised(const std::filesystem::path& pid_file, const process::Identity& program,
                                 const process::Identity& supervisor);
// Removes the pid file and its companion; failures are ignored.
void remove_record(const std::filesystem::path& pid_file);

// A pid file's text, trimmed and read as a decimal u32; nothing when unreadable or not a number.
std::optional<uint32_t> read_pid_file(const std::filesystem::path& file);

// A process that started at start_ticks (the boot clock, in /proc ticks) began after a file that
// was written at written_boot_ns (the boot clock in ns; negative for a file of an earlier boot).
// A file's time lags the write by up to a kernel tick and /proc rounds starts down, so a process
// that started before the write may still show the tick after it: only a start at least two ticks
// past the write counts, and a pid reused that quickly is never taken for stale.
bool started_after_written(uint64_t start_ticks, int64_t written_boot_ns);


// The process a pid file names, with the start its companion recorded. Used by one thread.
class RecordedProcess {
 public:
  // Nothing when the file is missing, unreadable, not a number, or names a pid that is never
  // signalled. A companion that is missing, unreadable or made for another pid leaves the record
  // without a start; then the pid file's modification time, taken to the boot clock, says when it
  // was written.
  static std::optional<RecordedProcess> read(const std::filesystem::path& pid_file);
  RecordedProcess(pid_t pid, std::optional<StartTime> start, std::optional<int64_t> written_boot_ns = {})
      : pid_(pid), start_(std::move(start)), written_boot_ns_(written_boot_ns) {}

  pid_t pid() const { return pid_; }
  bool has_start() const { return start_.has_value(); }

  // The pid still names the process that was started: live, ours, same start on this boot.
  bool running() const;
  // A live process of our uid holds the pid, but the record has no start that could prove it is
  // the one started, and it did not start after the record was written, so it may be: it is
  // neither signalled nor taken for gone. A process that started after the write is a stranger
  // that reused the pid, and the record is stale.
  bool unproved() const;

  // Ends the recorded process and all it left. With a supervisor in the record, through it
  // (process::end_supervisor): everything below it, however it forked, and nothing else. A record
  // from before supervisors, or one whose supervisor runs no more or is not the process's own
  // (the process runs below another), is ended from the process's own identity
  // (sessionend::end_recorded): it has the recorded process and its descendants stopped and killed
  // while it is still the one started, and every process of our uid started since in its session
  // or group when that session is taken for ours: its leader is the recorded process, or, with the
  // leader gone, the record's start is of this boot and no other process holds the pid (a session
  // keeps its leader's pid from reuse while any member lives).
  // Either way it waits, at most bound from the kill, until every process killed has exited.
  sessionend::Ended end(std::chrono::milliseconds bound);

 private:
  pid_t pid_;
  std::optional<StartTime> start_;
  std::optional<int64_t> written_boot_ns_;  // when the pid file was written, by the boot clock
};

}  // namespace zor::proctree

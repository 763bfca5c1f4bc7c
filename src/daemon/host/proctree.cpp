#include "daemon/host/proctree.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <sstream>
#include <string>

#include "platform/fd.hpp"
#include "platform/procstat.hpp"
#include "platform/sessionend.hpp"
#include "proto/unicode.hpp"
#include "store/atomic.hpp"
#include "store/statefile.hpp"

namespace zor::proctree {

namespace {

using procstat::stat_of;
using sessionend::never_signalled;

int64_t ns_of(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A wall-clock time taken to the boot clock by the two clocks' distance now. The wall clock is read
// first, so the time the two reads take moves the result later, never earlier.
int64_t boot_ns_of_wall(const timespec& wall) {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return ns_of(wall) - (ns_of(real) - ns_of(boot));
}

uint64_t tick_ns() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  return 1'000'000'000 / static_cast<uint64_t>(hz > 0 ? hz : 100);
}

// A pid file's digits, trimmed; nothing unless a decimal u32.
std::optional<uint32_t> parse_pid(std::string_view text) {
  std::string_view digits = unicode::trim(text);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

std::optional<uint32_t> read_pid_file(const std::filesystem::path& file) {
  auto text = statefile::read_file(file);
  if (!text) return std::nullopt;
  return parse_pid(*text);
}

const std::string& boot_id() {
  static const std::string id = [] {
    auto text = statefile::read_file("/proc/sys/kernel/random/boot_id");
    return text ? std::string(unicode::trim(*text)) : std::string();
  }();
  return id;
}

uint64_t boot_ticks_now() {
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  return static_cast<uint64_t>(ns_of(boot)) / tick_ns();
}

std::optional<StartTime> start_since(pid_t pid, uint64_t since_ticks) {
  if (never_signalled(pid) || boot_id().empty()) return std::nullopt;
  auto st = stat_of(pid);
  if (!st || st->uid != ::geteuid() || st->start_ticks < since_ticks) return std::nullopt;
  return StartTime{st->start_ticks, boot_id()};
}

std::filesystem::path start_file(const std::filesystem::path& pid_file) {
  auto p = pid_file;
  p += ".start";
  return p;
}

IoResult<void> record_start(const std::filesystem::path& pid_file, pid_t pid, const StartTime& start) {
  std::string line = std::to_string(pid) + " " + std::to_string(start.ticks) + " " + start.boot_id;
  if (start.supervisor) {
    line += " " + std::to_string(start.supervisor->pid) + " " + std::to_string(start.supervisor->start_ticks);
  }
  return atomic::write_atomic(start_file(pid_file), line + "\n");
}

IoResult<bool> record_supervised(const std::filesystem::path& pid_file, const process::Identity& program,
                                 const process::Identity& supervisor) {
  auto st = stat_of(program.pid);
  if (boot_id().empty() || !st || st->start_ticks != program.start_ticks) {
    remove_record(pid_file);
    return false;
  }
  if (auto noted = record_start(pid_file, program.pid, StartTime{program.start_ticks, boot_id(), supervisor}); !noted)
    return io_fail(noted.error());
  if (auto noted = atomic::write_atomic(pid_file, std::to_string(program.pid)); !noted) return io_fail(noted.error());
  return true;
}

IoResult<bool> record_process(const std::filesystem::path& pid_file, pid_t pid, uint64_t since_ticks) {
  auto start = start_since(pid, since_ticks);
  if (!start) {
    remove_record(pid_file);
    return false;
  }
  if (auto noted = record_start(pid_file, pid, *start); !noted) return io_fail(noted.error());
  if (auto noted = atomic::write_atomic(pid_file, std::to_string(pid)); !noted) return io_fail(noted.error());
  return true;
}

void remove_record(const std::filesystem::path& pid_file) {
  std::error_code ec;
  std::filesystem::remove(pid_file, ec);
  std::filesystem::remove(start_file(pid_file), ec);
}

namespace {

// The companion's start when it was written for this pid.
std::optional<StartTime> read_start(const std::filesystem::path& pid_file, pid_t pid) {
  auto text = statefile::read_file(start_file(pid_file));
  if (!text) return std::nullopt;
  std::istringstream fields(*text);
  std::string recorded_pid, ticks, boot, sup_pid, sup_ticks, extra;
  if (!(fields >> recorded_pid >> ticks >> boot)) return std::nullopt;
  // A record from before supervisors ends here.
  const bool supervised = static_cast<bool>(fields >> sup_pid);
  if (supervised && (!(fields >> sup_ticks) || (fields >> extra))) return std::nullopt;
  auto p = parse_pid(recorded_pid);
  if (!p || static_cast<pid_t>(*p) != pid) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<uint64_t> {
    uint64_t v = 0;
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
  };
  auto v = number(ticks);
  if (!v) return std::nullopt;
  StartTime start{*v, boot, std::nullopt};
  if (supervised) {
    auto sp = parse_pid(sup_pid);
    auto st = number(sup_ticks);
    if (!sp || *sp > static_cast<uint32_t>(INT_MAX) || !st) return std::nullopt;
    start.supervisor = process::Identity{static_cast<pid_t>(*sp), *st};
  }
  return start;
}

}  // namespace

bool started_after_written(uint64_t start_ticks, int64_t written_boot_ns) {
  if (written_boot_ns < 0) return true;
  const uint64_t written_tick = static_cast<uint64_t>(written_boot_ns) / tick_ns();
  return start_ticks > written_tick + 1;
}

std::optional<RecordedProcess> RecordedProcess::read(const std::filesystem::path& pid_file) {
  struct stat written;
  auto fd = open_regular(pid_file.c_str(), written);
  if (!fd) return std::nullopt;
  std::string text;
  if (!read_to_end(fd->get(), text)) return std::nullopt;
  auto pid = parse_pid(text);
  if (!pid || *pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  auto p = static_cast<pid_t>(*pid);
  if (never_signalled(p)) return std::nullopt;
  return RecordedProcess(p, read_start(pid_file, p), boot_ns_of_wall(written.st_mtim));
}

bool RecordedProcess::running() const {
  if (!start_ || never_signalled(pid_) || start_->boot_id != boot_id()) return false;
  auto st = stat_of(pid_);
  return st && st->uid == ::geteuid() && st->start_ticks == start_->ticks;
}

bool RecordedProcess::unproved() const {
  if (start_ || never_signalled(pid_)) return false;
  auto st = stat_of(pid_);
  if (!st || st->uid != ::geteuid()) return false;
  // A wall clock stepped forward since the write makes the record look older than it is and may
  // clear the record of a shell that still runs, which is then left alone, never signalled; a
  // step back keeps a stranger unproved only while it runs.
  return !written_boot_ns_ || !started_after_written(st->start_ticks, *written_boot_ns_);
}

sessionend::Ended RecordedProcess::end(std::chrono::milliseconds bound) {
  if (!start_ || never_signalled(pid_) || start_->boot_id != boot_id()) return {};
  if (start_->supervisor) {
    // A program that runs below another process than the recorded supervisor shows the record's
    // supervisor to be none of its own: that one is never signalled.
    auto program = stat_of(pid_);
    const bool its_own =
        !program || program->start_ticks != start_->ticks || program->ppid == start_->supervisor->pid;
    if (its_own) {
      if (auto ended = process::end_supervisor(*start_->supervisor, bound)) return *ended;
    }
  }
  // No supervisor of the record's runs (it was killed, or the record names another): what the
  // process left is found from its own identity, as for a record from before supervisors.
  return sessionend::end_recorded(pid_, start_->ticks, bound);
}

}  // namespace zor::proctree

#include "daemon/host/proctree.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <sstream>
#include <string>

#include "platform/fd.hpp"
#include "platform/procstat.hpp"
#include "proto/unicode.hpp"
#include "store/atomic.hpp"
#include "store/statefile.hpp"

namespace zor::proctree {

namespace {

using procstat::ProcStat;
using procstat::Snapshot;
using procstat::stat_of;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int send_through_pidfd(pid_t /*pid*/, int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

std::atomic<PidfdSignal> signal_sender{send_through_pidfd};

int pidfd_signal(pid_t pid, int fd, int sig) {
  return signal_sender.load()(pid, fd, sig);
}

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

// Pids this process must never signal: itself, and the group and session it belongs to.
bool never_signalled(pid_t pid) {
  return pid <= 1 || pid == ::getpid() || pid == ::getpgrp() || pid == ::getsid(0);
}

// Processes stopped so far, each held by a pidfd so that its pid cannot name another process
// while it waits for the kill.
class Stopped {
 public:
  bool holds(pid_t pid) const { return pids_.count(pid) != 0; }

  // Opens and stops pid when check still holds for it once the pidfd pins it (the pid may have
  // been reused between the listing and the open); with whole_group, its group first, which the
  // pinned member keeps in being.
  template <class Check>
  bool stop(pid_t pid, Check&& check, bool whole_group = false) {
    if (holds(pid) || never_signalled(pid)) return false;
    UniqueFd fd(pidfd_open(pid));
    if (!fd.valid()) return false;
    auto st = stat_of(pid);
    if (!st || !check(*st)) return false;
    if (whole_group && !never_signalled(st->pgid) && groups_.insert(st->pgid).second) (void)::kill(-st->pgid, SIGSTOP);
    if (pidfd_signal(pid, fd.get(), SIGSTOP) != 0) return false;
    pids_.insert(pid);
    order_.push_back(pid);
    held_.push_back(std::move(fd));
    return true;
  }

  size_t kill_all() {
    size_t killed = 0;
    for (size_t i = 0; i < held_.size(); ++i) {
      if (pidfd_signal(order_[i], held_[i].get(), SIGKILL) == 0) ++killed;
    }
    return killed;
  }

  // Waits until every process held has exited (its pidfd turns readable; a zombie has exited), at
  // most until the deadline; the pids of those still running then.
  std::vector<pid_t> wait_gone(std::chrono::steady_clock::time_point deadline) {
    std::vector<pollfd> waiting;
    for (auto& fd : held_) waiting.push_back(pollfd{fd.get(), POLLIN, 0});
    std::vector<pid_t> running = order_;
    while (!waiting.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
      if (::poll(waiting.data(), waiting.size(), ms) < 0 && errno != EINTR) break;
      for (size_t i = waiting.size(); i-- > 0;) {
        if (waiting[i].revents == 0) continue;
        waiting.erase(waiting.begin() + static_cast<ptrdiff_t>(i));
        running.erase(running.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    return running;
  }

 private:
  std::set<pid_t> pids_;
  std::set<pid_t> groups_;  // groups stopped whole
  std::vector<pid_t> order_;
  std::vector<UniqueFd> held_;
};

}  // namespace

namespace {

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
  return atomic::write_atomic(start_file(pid_file), std::to_string(pid) + " " + std::to_string(start.ticks) +
                                                        " " + start.boot_id + "\n");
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
  std::string recorded_pid, ticks, boot, extra;
  if (!(fields >> recorded_pid >> ticks >> boot) || (fields >> extra)) return std::nullopt;
  auto p = parse_pid(recorded_pid);
  if (!p || static_cast<pid_t>(*p) != pid) return std::nullopt;
  uint64_t v = 0;
  for (char c : ticks) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return StartTime{v, boot};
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

PidfdSignal replace_pidfd_signal(PidfdSignal sender) {
  return signal_sender.exchange(sender != nullptr ? sender : send_through_pidfd);
}

Ended RecordedProcess::end(std::chrono::milliseconds bound) {
  const auto walk_deadline = std::chrono::steady_clock::now() + bound;
  if (!start_ || never_signalled(pid_) || start_->boot_id != boot_id()) return {};
  const uid_t ours = ::geteuid();
  const uint64_t started = start_->ticks;
  Stopped stopped;
  const bool leader_running =
      stopped.stop(pid_, [&](const ProcStat& st) { return st.uid == ours && st.start_ticks == started; });

  // The session or group with the recorded pid as its id is the shell's while its leader is the
  // recorded process, and, once the leader is gone, while no other process holds that pid: the
  // members keep the id from reuse as long as any of them lives.
  auto in_group = [&](const ProcStat& st) { return st.sid == pid_ || st.pgid == pid_; };
  auto member = [&](const ProcStat& st) { return st.uid == ours && in_group(st) && st.start_ticks >= started; };
  // Each walk stops what it finds in the session or group and below a process stopped before, and
  // every group of the session whole, so a job forking right then stops with its child. A stopped
  // process starts nothing, so the walk that finds nothing new has found everything.
  Ended ended;
  for (bool first = true;; first = false) {
    const auto snap = Snapshot::take(walk_deadline);
    // Another process at the recorded pid leads a session and group of its own: all strangers.
    if (first && !leader_running) {
      const ProcStat* at = snap.find(pid_);
      if (at != nullptr && in_group(*at)) return {};
    }
    bool found = false;
    for (const ProcStat& st : snap.processes()) {
      if (stopped.holds(st.pid)) continue;
      if (member(st)) {
        found |= stopped.stop(st.pid, [&](const ProcStat& now) { return now.uid == ours && in_group(now); },
                              st.sid == pid_);
      } else if (stopped.holds(st.ppid)) {
        found |= stopped.stop(st.pid, [&](const ProcStat& now) { return now.ppid == st.ppid; });
      }
    }
    if (!snap.complete()) {
      ended.walked = false;
      break;
    }
    if (!found) break;
  }
  (void)stopped.kill_all();
  // A killed process runs on until the kernel has torn it down; what the shell left in its session
  // must be gone before a stop answers, even when the shell itself had already exited. The wait
  // counts from the kill, however long the walk before it took.
  ended.running = stopped.wait_gone(std::chrono::steady_clock::now() + bound);
  return ended;
}

}  // namespace zor::proctree

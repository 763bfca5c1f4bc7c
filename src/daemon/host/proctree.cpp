#include "daemon/host/proctree.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/fd.hpp"
#include "proto/unicode.hpp"
#include "store/statefile.hpp"

namespace zor::proctree {

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int pidfd_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Pids this process must never signal: itself, and the group and session it belongs to.
bool never_signalled(pid_t pid) {
  return pid <= 1 || pid == ::getpid() || pid == ::getpgrp() || pid == ::getsid(0);
}

// Every pid listed in /proc.
std::vector<pid_t> all_pids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0 || v > INT_MAX) continue;
    out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

// The boot-clock reading that matches a wall-clock time, by the clocks' offset now.
int64_t boot_ns_of(system_clock::time_point wall) {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const int64_t offset = (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1'000'000'000 +
                         (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec);
  return std::chrono::duration_cast<nanoseconds>(wall.time_since_epoch()).count() - offset;
}

// Processes stopped so far, each held by a pidfd so that its pid cannot name another process
// while it waits for the kill.
class Stopped {
 public:
  bool holds(pid_t pid) const { return pids_.count(pid) != 0; }

  // Opens and stops pid when check still holds for it once the pidfd pins it (the pid may have
  // been reused between the listing and the open).
  template <class Check>
  bool stop(pid_t pid, Check&& check) {
    if (holds(pid) || never_signalled(pid)) return false;
    UniqueFd fd(pidfd_open(pid));
    if (!fd.valid()) return false;
    auto st = stat_of(pid);
    if (!st || !check(*st)) return false;
    if (pidfd_signal(fd.get(), SIGSTOP) != 0) return false;
    pids_.insert(pid);
    order_.push_back(pid);
    held_.push_back(std::move(fd));
    return true;
  }

  // Level by level from the pids stopped so far: every child of a stopped parent, so none can
  // start more before the kill.
  void stop_descendants() {
    std::vector<pid_t> level = order_;
    while (!level.empty()) {
      std::vector<pid_t> next;
      for (pid_t parent : level) {
        for (pid_t child : children_of(parent)) {
          if (stop(child, [&](const ProcStat& st) { return st.ppid == parent; })) next.push_back(child);
        }
      }
      level = std::move(next);
    }
  }

  size_t kill_all() {
    size_t killed = 0;
    for (auto& fd : held_) {
      if (pidfd_signal(fd.get(), SIGKILL) == 0) ++killed;
    }
    return killed;
  }

 private:
  std::set<pid_t> pids_;
  std::vector<pid_t> order_;
  std::vector<UniqueFd> held_;
};

}  // namespace

std::optional<ProcStat> stat_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat owner;
  if (::stat(dir.c_str(), &owner) != 0) return std::nullopt;
  std::string s = slurp(dir + "/stat");
  // The command name in parentheses may hold blanks and ')': the fields follow the last ')'.
  auto close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return std::nullopt;
  std::istringstream fields(s.substr(close + 2));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
  // Fields 4 to 22 of the line: ppid, pgrp, session, ..., starttime.
  long long v[19];
  for (long long& f : v) {
    if (!(fields >> f)) return std::nullopt;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0 || v[18] < 0) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.ppid = static_cast<pid_t>(v[0]);
  st.pgid = static_cast<pid_t>(v[1]);
  st.sid = static_cast<pid_t>(v[2]);
  st.uid = owner.st_uid;
  const auto start = static_cast<uint64_t>(v[18]);
  st.start_ns = start / static_cast<uint64_t>(ticks) * 1'000'000'000 +
                start % static_cast<uint64_t>(ticks) * 1'000'000'000 / static_cast<uint64_t>(ticks);
  return st;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t p : all_pids()) {
    auto st = stat_of(p);
    if (st && st->ppid == pid) out.push_back(p);
  }
  return out;
}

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

std::optional<RecordedProcess> RecordedProcess::read(const std::filesystem::path& pid_file) {
  // The number and the time come from one open file, so a record replaced meanwhile cannot pair
  // a new pid with an old time.
  struct stat written;
  auto fd = open_regular(pid_file.c_str(), written);
  if (!fd) return std::nullopt;
  std::string text;
  if (!read_to_end(fd->get(), text)) return std::nullopt;
  auto pid = parse_pid(text);
  if (!pid || *pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  auto p = static_cast<pid_t>(*pid);
  if (never_signalled(p)) return std::nullopt;
  auto wall = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(written.st_mtim.tv_sec) + nanoseconds(written.st_mtim.tv_nsec)));
  return RecordedProcess(p, wall);
}

bool RecordedProcess::started_in_time(const ProcStat& st) const {
  const int64_t latest = boot_ns_of(written_) + nanoseconds(kStartSlack).count();
  return latest >= 0 && st.start_ns <= static_cast<uint64_t>(latest);
}

bool RecordedProcess::running() {
  if (never_signalled(pid_)) return false;
  auto st = stat_of(pid_);
  if (!st || st->uid != ::geteuid()) return false;
  if (proved_start_ns_) {
    // Once proved, the same process is known by its start; a new one at the pid is a stranger.
    if (st->start_ns != *proved_start_ns_) return false;
  } else if (!started_in_time(*st)) {
    return false;
  }
  proved_start_ns_ = st->start_ns;
  return true;
}

size_t RecordedProcess::end() {
  if (never_signalled(pid_)) return 0;
  const uid_t ours = ::geteuid();
  Stopped stopped;
  const bool leader_running = running();
  if (leader_running) {
    (void)stopped.stop(
        pid_, [&](const ProcStat& st) { return st.uid == ours && st.start_ns == *proved_start_ns_; });
  }

  // The session or group with the recorded pid as its id is ours when its leader was proved ours
  // (its members keep that id from reuse while any of them lives), or when a member started in
  // time for the record; a stranger's session at a reused pid has neither.
  auto in_group = [&](const ProcStat& st) { return st.sid == pid_ || st.pgid == pid_; };
  bool session_ours = proved_start_ns_.has_value();
  std::vector<pid_t> members;
  for (pid_t p : all_pids()) {
    auto st = stat_of(p);
    if (!st || !in_group(*st)) continue;
    // Another process at the recorded pid leads a session and group of its own: all strangers.
    if (p == pid_ && !leader_running) return 0;
    if (st->uid != ours) continue;
    members.push_back(p);
    if (!session_ours && started_in_time(*st)) session_ours = true;
  }
  if (session_ours) {
    for (pid_t p : members) {
      (void)stopped.stop(p, [&](const ProcStat& st) { return st.uid == ours && in_group(st); });
    }
  }
  stopped.stop_descendants();
  return stopped.kill_all();
}

}  // namespace zor::proctree

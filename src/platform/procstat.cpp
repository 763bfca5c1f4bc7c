#include "platform/procstat.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace zor::procstat {

namespace {

// The stat line of a process, read with one open and one read: a walk through every process does
// this hundreds of times. The line has a few hundred bytes; the command name in it at most 64.
enum class Read { Ok, Gone, Unreadable };

Read read_stat(pid_t pid, char (&buf)[1024], size_t& len, uid_t& owner) {
  char path[32];
  const int n = ::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return Read::Unreadable;
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT || errno == ESRCH ? Read::Gone : Read::Unreadable;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Read::Unreadable;
  owner = st.st_uid;
  ssize_t got;
  do {
    got = ::read(fd.get(), buf, sizeof buf - 1);
  } while (got < 0 && errno == EINTR);
  // A process that exits between the open and the read leaves nothing to read.
  if (got < 0) return errno == ESRCH ? Read::Gone : Read::Unreadable;
  len = static_cast<size_t>(got);
  buf[len] = '\0';
  return Read::Ok;
}

// The numbers after the command name, which may hold blanks and ')': the fields follow the last
// ')'. A zombie's line still names its parent, group and session. Nothing for a line that does not
// parse.
std::optional<ProcStat> parse_stat(pid_t pid, std::string_view line, uid_t owner) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 3 >= line.size()) return std::nullopt;
  const char state = line[close + 2];
  const char* p = line.data() + close + 3;
  // Fields 4 to 22 of the line: ppid, pgrp, session, ..., starttime.
  long long v[19];
  for (long long& f : v) {
    char* end = nullptr;
    errno = 0;
    f = std::strtoll(p, &end, 10);
    if (end == p || errno != 0) return std::nullopt;
    p = end;
  }
  if (v[18] < 0) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.ppid = static_cast<pid_t>(v[0]);
  st.pgid = static_cast<pid_t>(v[1]);
  st.sid = static_cast<pid_t>(v[2]);
  st.uid = owner;
  st.start_ticks = static_cast<uint64_t>(v[18]);
  st.exited = state == 'Z' || state == 'X' || state == 'x';
  st.stopped = state == 'T' || state == 't';
  return st;
}

}  // namespace

std::optional<ProcStat> entry_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char buf[1024];
  size_t len = 0;
  uid_t owner = 0;
  if (read_stat(pid, buf, len, owner) != Read::Ok) return std::nullopt;
  return parse_stat(pid, std::string_view(buf, len), owner);
}

std::optional<ProcStat> stat_of(pid_t pid) {
  auto st = entry_of(pid);
  if (st && st->exited) return std::nullopt;
  return st;
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // EPERM: the process exists under another user; only ESRCH says it is gone.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  char buf[1024];
  size_t len = 0;
  uid_t owner = 0;
  switch (read_stat(pid, buf, len, owner)) {
    case Read::Gone: return false;
    case Read::Unreadable: return true;
    case Read::Ok: break;
  }
  // A zombie has exited and only waits to be reaped.
  std::string_view line(buf, len);
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

namespace {

// The pid the kernel handed out last (the fifth field of /proc/loadavg); nothing when unreadable.
std::optional<pid_t> last_pid() {
  UniqueFd fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[128];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* last = std::strrchr(buf, ' ');
  if (last == nullptr) return std::nullopt;
  long v = std::strtol(last + 1, nullptr, 10);
  if (v <= 0 || v > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(v);
}

}  // namespace

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  if (pid <= 0) return out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string file = tasks + "/" + e->d_name + "/children";
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    const char* p = text.c_str();
    for (;;) {
      char* end = nullptr;
      long v = std::strtol(p, &end, 10);
      if (end == p) break;
      if (v > 0 && v <= INT_MAX) out.push_back(static_cast<pid_t>(v));
      p = end;
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<pid_t> live_below(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<std::pair<pid_t, pid_t>> next;  // (parent, child), read in the order found
  for (pid_t c : children_of(pid)) next.emplace_back(pid, c);
  for (size_t i = 0; i < next.size(); ++i) {
    const auto [parent, child] = next[i];
    auto st = entry_of(child);
    // A pid that moved elsewhere since the parent's list was read is no longer below.
    if (!st || st->ppid != parent) continue;
    if (!st->exited) out.push_back(child);
    for (pid_t c : children_of(child)) next.emplace_back(child, c);
  }
  return out;
}

bool walk(Clock::time_point deadline, const std::function<void(const ProcStat&)>& visit) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || v <= 0 || v > INT_MAX) continue;
    pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  // Youngest first: pids are handed out in turn, wrapping at the top, so the newest lie just
  // below the last one handed out. A process that lives only a moment, as each step of a job that
  // keeps replacing itself does, is then read right after the listing found it.
  const pid_t newest = last_pid().value_or(INT_MAX);
  std::sort(pids.begin(), pids.end(), [&](pid_t a, pid_t b) {
    const bool a_wrapped = a > newest, b_wrapped = b > newest;
    return a_wrapped != b_wrapped ? !a_wrapped : a > b;
  });
  for (pid_t pid : pids) {
    // Looked at per process, so the walk ends at the deadline however many there are.
    if (Clock::now() >= deadline) return false;
    if (auto st = entry_of(pid)) visit(*st);
  }
  return true;
}

}  // namespace zor::procstat

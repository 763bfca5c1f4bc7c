#include "platform/lockfile.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/regfile.hpp"

namespace zor::lockfile {

IoResult<void> lock_fd(int fd, LockMode mode, Wait wait) {
  const int op = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  // Without a deadline the kernel's own wait is used: nothing to poll for.
  if (!wait.deadline()) {
    while (::flock(fd, op) != 0) {
      if (errno != EINTR) return errno_fail(errno);
    }
    return {};
  }
  const auto deadline = *wait.deadline();
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno_fail(errno);
    auto now = Wait::Clock::now();
    if (now >= deadline) {
      return io_fail(IoError(IoKind::TimedOut, "lock still held by another process"));
    }
    // The last pause ends at the deadline, so the final try comes right at it.
    std::this_thread::sleep_for(std::min<Wait::Clock::duration>(kPollPause, deadline - now));
  }
}

IoResult<LockFile> LockFile::open(const std::filesystem::path& path) {
  auto fd = regfile::open(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return io_fail(fd.error());
  return LockFile(std::move(*fd));
}

IoResult<LockFile> LockFile::take(const std::filesystem::path& path, LockMode mode, Wait wait) {
  auto file = open(path);
  if (!file) return file;
  if (auto held = file->lock(mode, wait); !held) return io_fail(held.error());
  return file;
}

namespace {

// The name a process gives itself; empty once it is gone (or not ours to see).
std::string name_of(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string named(const std::string& pid) {
  const std::string name = name_of(pid);
  return name.empty() ? fmt::format("pid {}", pid) : fmt::format("pid {} ({})", pid, name);
}

// Whether a descriptor of the process, as its fdinfo lists it, holds a lock on the file (the
// kernel's "major:minor:inode" text).
bool fdinfo_holds(const std::filesystem::path& fdinfo, const std::string& file) {
  std::ifstream in(fdinfo);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("lock:", 0) == 0 && line.find("->") == std::string::npos &&
        line.find(" " + file + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

enum class Holds { Yes, No, Unknown };

// Whether the process holds a lock on the file through one of its descriptors. Unknown when they
// cannot be read (another user's process, one that may not be traced): it may hold it still.
Holds process_holds(const std::string& pid, const struct stat& st, const std::string& file) {
  std::error_code ec;
  const std::filesystem::path proc = "/proc/" + pid;
  std::filesystem::directory_iterator it(proc / "fd", ec), end;
  if (ec) return ec == std::errc::no_such_file_or_directory ? Holds::No : Holds::Unknown;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat open {};
    if (::stat(it->path().c_str(), &open) != 0) {
      if (errno == EACCES || errno == EPERM) return Holds::Unknown;
      continue;
    }
    if (open.st_dev != st.st_dev || open.st_ino != st.st_ino) continue;
    if (fdinfo_holds(proc / "fdinfo" / it->path().filename(), file)) return Holds::Yes;
  }
  return Holds::No;
}

// Calls visit(pid, holds) once for each process the kernel's table names as a taker of a lock on
// fd's file.
template <class Visit>
void each_taker(int fd, Visit&& visit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::ifstream table("/proc/locks");
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after the number.
  // The pid is the process that took the lock, which may have exited while a process it started
  // holds it on, and its pid may then be another process's.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::set<std::string> seen;
  for (std::string line; std::getline(table, line);) {
    std::istringstream words(line);
    std::string number, kind, advisory, access, pid, at;
    if (!(words >> number >> kind >> advisory >> access >> pid >> at)) continue;
    if (kind == "->" || at != file) continue;
    // The table is read in pieces while other processes' locks come and go, so a line can come
    // twice: each taker is named once.
    if (!seen.insert(pid).second) continue;
    visit(pid, process_holds(pid, st, file));
  }
}

}  // namespace

std::string holders_of(int fd) {
  std::string out;
  auto add = [&](const std::string& text) {
    if (!out.empty()) out += ", ";
    out += text;
  };
  each_taker(fd, [&](const std::string& pid, Holds holds) {
    if (holds == Holds::Yes) {
      add(named(pid));
    } else if (holds == Holds::Unknown) {
      add(fmt::format("{} or a process it started (its descriptors cannot be read to tell which)", named(pid)));
    } else {
      // The taker has exited or let its descriptor go while a process it started holds the lock
      // on. Which one is not looked for: that would mean reading every process's descriptors, a
      // cost that grows with what the machine runs.
      add(fmt::format("a process started by pid {}, which took the lock and holds it no more", pid));
    }
  });
  return out.empty() ? "another process" : out;
}

bool held_only_for_gone_takers(int fd) {
  bool any = false, gone = true;
  each_taker(fd, [&](const std::string&, Holds holds) {
    any = true;
    gone &= holds == Holds::No;
  });
  return any && gone;
}

namespace {

// The descriptor's file is still the one at path.
bool still_at(int fd, const std::filesystem::path& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

IoResult<LockFile> LockFile::take_removable(const std::filesystem::path& path, LockMode mode, Wait wait) {
  for (;;) {
    auto file = take(path, mode, wait);
    if (!file || still_at(file->fd(), path)) return file;
  }
}

void LockFile::remove_held(const std::filesystem::path& path) {
  if (!fd_.valid()) return;
  ::unlink(path.c_str());
  fd_ = UniqueFd();
}

}  // namespace zor::lockfile

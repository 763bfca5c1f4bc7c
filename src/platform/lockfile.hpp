// Whole-file locks between processes and between threads: flock on a lock file opened through
// regfile::open (never through a link, owner-only when created), shared or exclusive, taken at once,
// by a deadline, or whenever it comes free. Closing the descriptor releases the lock, also when its
// holder dies. Stateless; any thread may call. A LockFile belongs to one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"

namespace zor::lockfile {

enum class LockMode { Shared, Exclusive };

// How long a lock held elsewhere is waited for.
class Wait {
 public:
  using Clock = std::chrono::steady_clock;
  static Wait none() { return Wait(Clock::time_point::min()); }
  static Wait until(Clock::time_point deadline) { return Wait(deadline); }
  static Wait up_to(std::chrono::milliseconds span) { return Wait(Clock::now() + span); }
  static Wait forever() { return Wait(std::nullopt); }

  std::optional<Clock::time_point> deadline() const { return deadline_; }

 private:
  explicit Wait(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  std::optional<Clock::time_point> deadline_;
};

// Between tries while a deadline runs. Not growing: a waiter that backed off longer would lose
// every free moment of a busy lock to the ones that came after it.
inline constexpr std::chrono::milliseconds kPollPause{1};

// Takes mode on fd, or changes the lock fd holds to it (not atomically: the kernel lets go of the
// old lock first). Still held elsewhere when the wait ends: TimedOut "lock still held by another
// process". Other failures carry flock's errno, without context.
IoResult<void> lock_fd(int fd, LockMode mode, Wait wait);

// Who holds a lock on fd's file, as the kernel's table of locks names them: "pid 4242 (name)" for
// each holder, joined by ", "; "another process" when the table names none (one in another pid
// namespace). The table names the process that took a lock; when that one no longer holds it (it
// has exited, or let its descriptor go, while a process it started holds the lock on) the text is
// "a process started by pid 4242, which took the lock and holds it no more". When the taker's
// descriptors cannot be read (another user's process), which of the two holds it is not known:
// "pid 4242 (name) or a process it started (its descriptors cannot be read to tell which)".
std::string holders_of(int fd);
// Whether the kernel's table names takers of a lock on fd's file and none of them holds it any more
// (each has exited or let its descriptor go): a process one of them started holds it, such as a
// child of a process killed while it started a program, which holds a copy of each of its
// descriptors until it has run that program.
bool held_only_for_gone_takers(int fd);

class LockFile {
 public:
  // Opens (creating it 0600 when missing) the lock file at path, taking no lock yet. A link or
  // anything but a regular file at path is refused as regfile::open refuses it.
  static IoResult<LockFile> open(const std::filesystem::path& path);
  // open, then lock.
  static IoResult<LockFile> take(const std::filesystem::path& path, LockMode mode, Wait wait);
  // As take, for a lock file whose holder removes it when done (see remove_held): a lock taken on
  // a file that was removed meanwhile guards nothing, so the file now at path is tried instead.
  static IoResult<LockFile> take_removable(const std::filesystem::path& path, LockMode mode, Wait wait);
  // Removes the lock file, which is at path and locked by this holder, then lets the lock go. A
  // locker waiting on the removed file finds it removed and starts over (take_removable).
  void remove_held(const std::filesystem::path& path);

  IoResult<void> lock(LockMode mode, Wait wait) { return lock_fd(fd_.get(), mode, wait); }
  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }  // false once moved from

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zor::lockfile

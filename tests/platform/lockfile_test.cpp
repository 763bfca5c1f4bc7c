// The one file lock: deadlines, shared against exclusive, and what it refuses to open. flock locks
// belong to an open file, so two LockFiles of one process contend like two processes.
#include "platform/lockfile.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::lockfile {
namespace {

using namespace std::chrono_literals;
using zor::testing::ScopedUmask;
using zor::testing::TempDir;
using Clock = std::chrono::steady_clock;

TEST(LockFile, SharedAndExclusiveExcludeAsFlockDoes) {
  TempDir dir;
  auto path = dir.path() / "x.lock";
  struct Case {
    LockMode held, wanted;
    bool granted;
  };
  const Case cases[] = {
      {LockMode::Shared, LockMode::Shared, true},
      {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Exclusive, LockMode::Exclusive, false},
  };
  for (const auto& c : cases) {
    auto holder = LockFile::take(path, c.held, Wait::none());
    ASSERT_TRUE(holder) << holder.error().message();
    auto other = LockFile::take(path, c.wanted, Wait::none());
    EXPECT_EQ(other.has_value(), c.granted) << int(c.held) << " then " << int(c.wanted);
    if (!other) {
      EXPECT_EQ(other.error().kind(), IoKind::TimedOut);
      EXPECT_EQ(other.error().message(), "lock still held by another process");
    }
  }
  // Dropping the holder releases it.
  { auto holder = LockFile::take(path, LockMode::Exclusive, Wait::none()); }
  EXPECT_TRUE(LockFile::take(path, LockMode::Exclusive, Wait::none()));
}

// The lock waited on in the kernel: /proc/locks lists a blocked flock as "-> FLOCK".
bool a_locker_waits_on(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

TEST(LockFile, ALockerOfARemovedLockFileStartsOverWithTheFileNowThere) {
  TempDir dir;
  auto path = dir.path() / "x.lock";
  auto holder = LockFile::take_removable(path, LockMode::Exclusive, Wait::none());
  ASSERT_TRUE(holder);
  std::optional<LockFile> waiter;
  zor::testing::JoiningThread t([&] {
    auto got = LockFile::take_removable(path, LockMode::Exclusive, Wait::forever());
    if (got) waiter = std::move(*got);
  }, [&] { holder->remove_held(path); });
  ASSERT_TRUE(zor::testing::eventually([&] { return a_locker_waits_on(path); }));
  holder->remove_held(path);
  t.join();
  ASSERT_TRUE(waiter);
  // The waiter holds the file at the path, so a third locker is kept out, not handed a lock of its
  // own on a new file.
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(waiter->fd(), &held), 0);
  ASSERT_EQ(::stat(path.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  EXPECT_FALSE(LockFile::take_removable(path, LockMode::Exclusive, Wait::none()));
}

TEST(LockFile, WaitsUntilReleasedOrTheDeadline) {
  TempDir dir;
  auto path = dir.path() / "x.lock";
  auto holder = LockFile::take(path, LockMode::Exclusive, Wait::none());
  ASSERT_TRUE(holder);

  // Passed: the lock is still held when the deadline comes, and the wait lasted until it.
  auto started = Clock::now();
  auto late = LockFile::take(path, LockMode::Shared, Wait::up_to(150ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), IoKind::TimedOut);
  EXPECT_GE(Clock::now() - started, 150ms);

  // Met: released well before the deadline (bounded or not), the waiter gets it.
  for (bool bounded : {true, false}) {
    std::thread release([&] {
      std::this_thread::sleep_for(100ms);
      *holder = std::move(*LockFile::open(dir.path() / "other.lock"));
    });
    auto got = LockFile::take(path, LockMode::Exclusive, bounded ? Wait::up_to(20s) : Wait::forever());
    release.join();
    ASSERT_TRUE(got) << got.error().message();
    holder = std::move(got);
  }
}

TEST(LockFile, ChangesTheLockItHolds) {
  TempDir dir;
  auto path = dir.path() / "x.lock";
  auto mine = LockFile::take(path, LockMode::Exclusive, Wait::none());
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->lock(LockMode::Shared, Wait::none()));
  EXPECT_TRUE(LockFile::take(path, LockMode::Shared, Wait::none()));
  EXPECT_FALSE(LockFile::take(path, LockMode::Exclusive, Wait::none()));
}

// The kernel's table names the process that took a lock; when that one has exited and a process
// it started holds the lock on, the exited taker is not named as the holder but as the one that
// started it, and one that holds its own lock is named as itself.
TEST(LockFile, AnExitedTakerIsNotNamedAsTheHolder) {
  TempDir dir;
  const auto path = dir.path() / "x.lock";
  auto ours = LockFile::open(path);
  ASSERT_TRUE(ours);
  int told[2], hold[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  std::string name;
  std::getline(std::ifstream("/proc/thread-self/comm"), name);  // what a process forked here is called
  const pid_t taker = ::fork();
  ASSERT_GE(taker, 0);
  if (taker == 0) {
    // Takes the lock, starts the holder (which keeps it until the test lets go) and exits.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(hold[1]);
      char c;
      (void)::read(hold[0], &c, 1);
      ::_exit(0);
    }
    (void)!::write(told[1], &holder, sizeof holder);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(hold[0]);
  pid_t holder = 0;
  ASSERT_EQ(::read(told[0], &holder, sizeof holder), static_cast<ssize_t>(sizeof holder));
  ::close(told[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(taker, &status, 0), taker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(holders_of(ours->fd()),
            fmt::format("a process started by pid {}, which took the lock and holds it no more", taker));
  ::close(hold[1]);  // the holder exits, and the lock goes with it
  ASSERT_TRUE(ours->lock(LockMode::Exclusive, Wait::until(Clock::now() + 30s)));
  (void)::waitpid(holder, nullptr, 0);  // ours to reap when this process takes in orphans
  auto other = LockFile::open(path);
  ASSERT_TRUE(other);
  EXPECT_EQ(holders_of(other->fd()), fmt::format("pid {} ({})", ::getpid(), name));
}

// A taker whose descriptors cannot be read (here one that may not be traced, looked at by another
// user when the test runs as root) may hold the lock still: it is named, with what cannot be known,
// and never said to hold it no more.
TEST(LockFile, ATakerWhoseDescriptorsCannotBeReadIsNotCalledGone) {
  TempDir dir;
  const auto path = dir.path() / "x.lock";
  auto ours = LockFile::open(path);
  ASSERT_TRUE(ours);
  int told[2], hold[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  std::string name;
  std::getline(std::ifstream("/proc/thread-self/comm"), name);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) ::_exit(1);
    (void)!::write(told[1], "h", 1);
    ::close(hold[1]);
    char c;
    (void)::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(told[1]);
  ::close(hold[0]);
  char c = 0;
  ASSERT_EQ(::read(told[0], &c, 1), 1);
  ::close(told[0]);
  std::string said;
  {
    // Root reads any process's descriptors; another user cannot read these.
    struct AsAnotherUser {
      const bool root = ::geteuid() == 0;
      AsAnotherUser() { EXPECT_TRUE(!root || ::seteuid(65534) == 0); }
      ~AsAnotherUser() { EXPECT_TRUE(!root || ::seteuid(0) == 0); }
    } other;
    said = holders_of(ours->fd());
  }
  EXPECT_EQ(said, fmt::format("pid {} ({}) or a process it started (its descriptors cannot be read to tell which)",
                              holder, name));
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LockFile, IsOwnerOnlyAndRefusesWhatIsNotItsFile) {
  TempDir dir;
  {
    ScopedUmask open_umask(0);
    ASSERT_TRUE(LockFile::open(dir.path() / "new.lock"));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "new.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link planted at the name is refused and its target not created; a folder is refused too.
  auto target = dir.path() / "target";
  ASSERT_EQ(::symlink(target.c_str(), (dir.path() / "link.lock").c_str()), 0);
  auto linked = LockFile::take(dir.path() / "link.lock", LockMode::Exclusive, Wait::none());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().os_error(), ELOOP);
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_EQ(::mkdir((dir.path() / "dir.lock").c_str(), 0700), 0);
  EXPECT_FALSE(LockFile::open(dir.path() / "dir.lock"));
}

}  // namespace
}  // namespace zor::lockfile

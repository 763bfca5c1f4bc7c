/*
 * Checks that write_atomic replaces a file as a whole: the new content goes to a temporary file
 * beside the target, is flushed, and is then renamed over it. Steps are made to fail by swapping
 * in other Ops through ScopedOps, by a file-size limit, or by a child process that stops before
 * the rename. After a failure the target must hold its old content and the temporary file must be
 * gone; after a crash that file may remain, and the next write has to cope with it. A rename
 * refused as busy or not permitted is tried up to ten times with growing pauses.
 */
#include "store/atomic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "store/child.hpp"
#include "support/support.hpp"

namespace zor::atomic {
namespace {

using zor::testing::Child;
using zor::testing::read_file;
using zor::testing::TempDir;
using zor::testing::write_file;

TEST(AtomicTempPath, FinalComponentPlusTmp) {
  // The suffix is appended and replaces nothing, so x.tmp becomes x.tmp.tmp, and a trailing slash
  // is dropped first. `..` and `/` have no final component to extend and get epoch.tmp inside
  // them. Bytes that are not UTF-8 pass through unchanged.
  const std::pair<fs::path, fs::path> cases[] = {
      {"/d/info.json", "/d/info.json.tmp"},
      {"/d/x.tmp", "/d/x.tmp.tmp"},
      {"rel", "rel.tmp"},
      {"/d/sub/", "/d/sub.tmp"},
      {"/d/..", "/d/../epoch.tmp"},
      {"/", "/epoch.tmp"},
      {"/d/\xff\xfe", "/d/\xff\xfe.tmp"},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(temp_path_for(target), temp) << target;
}

TEST(AtomicWrite, ReplacesWholeFileAndLeavesNoTemp) {
  TempDir dir;
  fs::path target = dir.path() / "info.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(read_file(target), "first");
  // The leftover is longer than "second", so a write that reused the file without emptying it
  // would leave old bytes at the end.
  write_file(dir.path() / "info.json.tmp", "stale bytes from a crashed write, longer than the new");
  ASSERT_TRUE(write_atomic(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  EXPECT_FALSE(fs::exists(dir.path() / "info.json.tmp"));

  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailuresKeepTheTarget) {
  TempDir dir;
  auto missing = write_atomic(dir.path() / "no" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoKind::NotFound);
  // A missing parent folder is an error and is not created on the way.
  EXPECT_FALSE(fs::exists(dir.path() / "no"));

  // No final component: the temporary file goes inside, the rename onto the folder fails and the
  // temporary file is removed again.
  fs::create_directories(dir.path() / "sub");
  auto no_name = write_atomic(dir.path() / "sub" / "..", "x");
  ASSERT_FALSE(no_name);
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / ".." / "epoch.tmp"));

  // A link planted at the temporary name is not followed.
  fs::path target = dir.path() / "roster.json";
  write_file(target, "old");
  write_file(dir.path() / "victim", "untouched");
  fs::create_symlink(dir.path() / "victim", dir.path() / "roster.json.tmp");
  // The write fails outright here, so neither the file behind the link nor the target changes.
  EXPECT_FALSE(write_atomic(target, "new"));
  EXPECT_EQ(read_file(dir.path() / "victim"), "untouched");
  EXPECT_EQ(read_file(target), "old");
}

// A write that stops part way, as on a full disk, leaves the target as it was and no temporary
// file behind: once when the flush fails, once when the file-size limit cuts the write itself.
TEST(AtomicWrite, AWriteThatStopsPartWayTakesItsTemporaryFileWithIt) {
  struct Case {
    const char* what;
    // Sets up its own failure, writes, and puts things back before returning, so the checks in the
    // loop run under normal conditions.
    std::function<IoResult<void>()> write;
    int err;
  };
  TempDir dir;
  const fs::path target = dir.path() / "info.json";
  const Case cases[] = {
      {"flush", [&] {
         Ops o;
         // By the time of the flush the content has been written, so this checks that a failed
         // flush alone is enough to prevent the rename.
         o.sync = [](int) -> IoResult<void> { return errno_fail(ENOSPC); };
         ScopedOps failing(o);
         return write_atomic(target, "new content");
       }, ENOSPC},
      {"write", [&] {
         struct sigaction ignore {}, saved {};
         // By default SIGXFSZ ends the process. With the signal ignored, the write fails with
         // EFBIG instead.
         ignore.sa_handler = SIG_IGN;
         ::sigaction(SIGXFSZ, &ignore, &saved);
         rlimit was{};
         ::getrlimit(RLIMIT_FSIZE, &was);
         rlimit small = was;
         // Only the soft limit is lowered, so it can be raised again without special rights. The
         // limit holds for the whole process, which is why it is restored right after the write.
         small.rlim_cur = 4;  // bytes
         ::setrlimit(RLIMIT_FSIZE, &small);
         auto r = write_atomic(target, "new content, longer than the limit");
         ::setrlimit(RLIMIT_FSIZE, &was);
         ::sigaction(SIGXFSZ, &saved, nullptr);
         return r;
       }, EFBIG},
  };
  for (const auto& c : cases) {
    write_file(target, "old");
    auto r = c.write();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().os_error(), c.err) << c.what;
    EXPECT_EQ(read_file(target), "old") << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "info.json.tmp")) << c.what;
  }
}

// Plays back a list of rename results and records the attempts and pauses. Attempts past the end
// of the list do a real rename.
struct RenameScript {
  std::vector<int> errors;  // errno per attempt; 0 succeeds by really renaming
  size_t attempts = 0;
  std::vector<std::chrono::milliseconds> sleeps;

  // The lambdas hold a pointer to this object, so declare the script before the ScopedOps that
  // uses it.
  Ops ops() {
    Ops o;
    o.rename = [this](const fs::path& from, const fs::path& to) -> IoResult<void> {
      int err = attempts < errors.size() ? errors[attempts] : 0;
      ++attempts;
      if (err != 0) return errno_fail(err);
      return system_ops().rename(from, to);
    };
    // Records the pause without waiting, which keeps the retry tests fast and makes the pauses
    // comparable.
    o.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    return o;
  }
};

TEST(AtomicRetry, BackoffSequenceAndTenthFailure) {
  using std::chrono::milliseconds;
  TempDir dir;
  fs::path target = dir.path() / "subnet.json";
  write_file(target, "old");

  // Twenty errors are more than the ten attempts allowed, so the script can't run out and let a
  // rename succeed.
  RenameScript always_busy{std::vector<int>(20, EACCES)};
  {
    ScopedOps swap(always_busy.ops());
    auto r = write_atomic(target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EACCES);
  }
  EXPECT_EQ(always_busy.attempts, 10u);
  std::vector<milliseconds> want;
  // The pauses are 2, 4, up to 18 ms. There are nine, because nothing is waited for after the
  // tenth failure.
  for (int n = 1; n <= 9; ++n) want.push_back(milliseconds(2 * n));
  EXPECT_EQ(always_busy.sleeps, want);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "subnet.json.tmp"));

  RenameScript busy_then_free{{EBUSY, EPERM, EACCES}};
  {
    ScopedOps swap(busy_then_free.ops());
    EXPECT_TRUE(write_atomic(target, "new"));
  }
  EXPECT_EQ(busy_then_free.attempts, 4u);
  EXPECT_EQ(busy_then_free.sleeps,
            (std::vector<milliseconds>{milliseconds(2), milliseconds(4), milliseconds(6)}));
  EXPECT_EQ(read_file(target), "new");

  // EIO and EPIPE are what the design's codes 5 and 32 would mean on Linux: not retried.
  for (int err : {ENOENT, EIO, EPIPE, EXDEV}) {
    // With a single error in the script, a second attempt would really rename and succeed, so a
    // wrong retry shows up as a write that worked.
    RenameScript once{{err}};
    ScopedOps swap(once.ops());
    EXPECT_FALSE(write_atomic(target, "newer"));
    EXPECT_EQ(once.attempts, 1u) << err;
    EXPECT_TRUE(once.sleeps.empty());
  }
  EXPECT_EQ(read_file(target), "new");
}

TEST(AtomicRetry, RetryableErrorsAndBackoff) {
  EXPECT_TRUE(is_retryable(IoError::from_errno(EACCES)));
  EXPECT_TRUE(is_retryable(IoError::from_errno(EPERM)));
  EXPECT_TRUE(is_retryable(IoError::from_errno(EBUSY)));
  EXPECT_FALSE(is_retryable(IoError::from_errno(EIO)));
  // This error is built from a kind and has no errno behind it, so the kind has to decide.
  EXPECT_TRUE(is_retryable(IoError(IoKind::PermissionDenied, "made by hand")));
  EXPECT_FALSE(is_retryable(IoError(IoKind::NotFound, "made by hand")));
  EXPECT_EQ(backoff(1).count(), 2);
  EXPECT_EQ(backoff(9).count(), 18);
  // The pause is 2 ms per attempt up to 50 ms, reached at attempt 25. The largest count must give
  // the same.
  EXPECT_EQ(backoff(25).count(), 50);
  EXPECT_EQ(backoff(UINT32_MAX).count(), 50);
}

TEST(AtomicWrite, CrashBeforeRenameKeepsTheOldFile) {
  TempDir dir;
  fs::path target = dir.path() / "roster.json";
  write_file(target, "old content");
  Child child({"files-crash-before-rename", target.string(), "new content"});
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  // The child has to exit by itself with 0; otherwise the file checks below would say nothing
  // about a stop before the rename.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(read_file(dir.path() / "roster.json.tmp"), "new content");

  // This write uses the same temporary name, so the file left by the crash must not block it.
  ASSERT_TRUE(write_atomic(target, "after"));
  EXPECT_EQ(read_file(target), "after");
  EXPECT_FALSE(fs::exists(dir.path() / "roster.json.tmp"));
}

TEST(AtomicWrite, ThreadsWritingOneTargetNeverShareATempFile) {
  TempDir dir;
  fs::path target = dir.path() / "info.json";
  ScopedOps no_flush({.sync = [](int) -> IoResult<void> { return {}; }});
  // The contents differ in letter and length, so a mixed or cut file matches none of them.
  const std::string contents[] = {std::string(3000, 'a'), std::string(10, 'b'), std::string(7000, 'c'),
                                  std::string(1, 'd')};
  std::atomic<int> failures{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> writers;
  for (const auto& c : contents) {
    writers.emplace_back([&, c] {
      for (int i = 0; i < 300; ++i) {
        // The temporary name depends only on the target. If two writes overlapped, one could
        // rename the other's file away, and the second rename would fail with ENOENT, which is not
        // retried and counts here.
        if (!write_atomic(target, c)) ++failures;
        std::string seen = read_file(target);
        bool whole = false;
        // Another thread may have written since, so any of the four contents is right as long as
        // it is complete.
        for (const auto& want : contents) whole = whole || seen == want;
        if (!whole) torn = true;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace zor::atomic

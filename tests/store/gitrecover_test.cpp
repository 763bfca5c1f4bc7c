#include "store/gitrecover.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "platform/diag.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"

namespace zor::gitrecover {
namespace {

using zor::testing::TempDir;
using zor::testing::write_file;

// The processes a record may name: one that has exited (and was reaped), one that runs.
process::Identity exited_process() {
  auto child = process::spawn({.program = "/bin/true"});
  EXPECT_TRUE(child) << child.error().message();
  process::Identity id{child->pid(), child->start_ticks()};
  EXPECT_TRUE(child->wait());
  return id;
}

std::chrono::nanoseconds ctime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
}

// A repository's folders as its steps see them, with no git needed: the rules are about files.
class Records : public ::testing::Test {
 protected:
  Records() {
    fs::create_directories(repo() / "worktrees" / "wt");
    fs::create_directories(records());
  }
  fs::path repo() const { return dir_.path() / "repo.git"; }
  fs::path records() const { return repo() / kRecordDir; }
  fs::path lock() const { return repo() / "worktrees" / "wt" / "index.lock"; }

  // A record of a step of that process, as a step writes it.
  fs::path record(const process::Identity& id, std::string_view body = R"({"locks":["worktrees/wt/index.lock"]})") {
    const fs::path path = records() / fmt::format("{}-{}-1.json", id.pid, id.start_ticks);
    write_file(path, body);
    return path;
  }

  std::vector<std::string> recover_lines() {
    diag::Capture lines;
    auto ok = recover(repo());
    EXPECT_TRUE(ok) << ok.error().message();
    return lines.lines();
  }

  TempDir dir_;
};

// The daemon that ran the step is gone: what the step's git left after its record is removed, with
// one line naming it, and the record goes; a record judged once licenses nothing later.
TEST_F(Records, AGoneStepsLockIsRemovedOnceWithALine) {
  const auto gone = exited_process();
  const fs::path rec = record(gone);
  write_file(lock(), "");
  auto lines = recover_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("GIT_RECOVERED: {}: a git step of process {} was ended before it finished; "
                                  "removed {}",
                                  repo().string(), gone.pid, fs::weakly_canonical(lock()).string()));
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(rec));

  write_file(lock(), "");
  EXPECT_TRUE(recover_lines().empty());
  EXPECT_TRUE(fs::exists(lock())) << "a lock made after the record was judged";
}

// A lock that stood before the step was recorded is another's, whatever became of the step: it
// stays, and the record goes.
TEST_F(Records, ALockOlderThanTheStepStays) {
  write_file(lock(), "");
  // The record must be stamped by a later tick of the file clock than the lock.
  const fs::path probe = dir_.path() / "probe";
  do write_file(probe, "");
  while (ctime_of(probe) <= ctime_of(lock()));
  const fs::path rec = record(exited_process());
  EXPECT_TRUE(recover_lines().empty());
  EXPECT_TRUE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(rec));
}

// Two steps in one repository: while one of ours has not ended, here or in a live other process,
// nothing is recovered, since its git may hold any lock there; once it has ended, the gone one is.
TEST_F(Records, NothingIsRecoveredWhileAStepOfOursWorksThere) {
  std::optional<IoResult<Step>> running = begin(repo(), {.locks = {repo() / "worktrees" / "other" / "index.lock"}});
  ASSERT_TRUE(*running) << running->error().message();
  const fs::path rec = record(exited_process());
  write_file(lock(), "");
  EXPECT_TRUE(recover_lines().empty());
  EXPECT_TRUE(fs::exists(lock()));
  running.reset();

  auto other = process::spawn({.program = "/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(other) << other.error().message();
  const fs::path live = records() / fmt::format("{}-{}-1.json", other->pid(), other->start_ticks());
  write_file(live, R"({"locks":[]})");
  EXPECT_TRUE(recover_lines().empty());
  EXPECT_TRUE(fs::exists(lock()));
  ASSERT_TRUE(other->kill(SIGKILL));
  ASSERT_TRUE(other->wait());

  EXPECT_EQ(recover_lines().size(), 1u);
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_FALSE(fs::exists(live));
}

// A step of this process whose git was ended before it finished leaves its record for the next
// step; one that ended well takes its record with it.
TEST_F(Records, AStepEndedUnfinishedHereIsRecoveredByTheNext) {
  {
    auto step = begin(repo(), {.locks = {lock()}});
    ASSERT_TRUE(step) << step.error().message();
  }
  EXPECT_TRUE(fs::is_empty(records()));
  {
    auto step = begin(repo(), {.locks = {lock()}});
    ASSERT_TRUE(step) << step.error().message();
    write_file(lock(), "");
    step->ended_unfinished();
  }
  auto lines = recover_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("a git step of process {} ", ::getpid())), std::string::npos) << lines[0];
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(fs::is_empty(records()));
}

// What else a gone process leaves in the folder: a record it was writing when it died (its step had
// started no git), a record naming a worktree removed since, and one this build cannot read. Each
// goes without a line and touches nothing; files not named as records stay.
TEST_F(Records, RecordsThatNameNothingLeftGoQuietly) {
  const auto gone = exited_process();
  write_file(lock(), "");
  write_file(records() / fmt::format("{}-{}-1.json.tmp", gone.pid, gone.start_ticks), "{\"lo");
  record(gone, R"({"locks":[],"worktree":"../removed"})");
  write_file(records() / fmt::format("{}-{}-2.json", gone.pid, gone.start_ticks), "not json");
  write_file(records() / "notes.txt", "");
  EXPECT_TRUE(recover_lines().empty());
  EXPECT_TRUE(fs::exists(lock()));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(records())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

// Whether any descriptor of the process is open on a step record.
bool holds_a_record(pid_t pid) {
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().find(std::string("/") + std::string(kRecordDir) + "/") !=
        std::string::npos)
      return true;
  }
  return false;
}

// A git of a step that runs on after the step has ended (ended unfinished here) keeps the record
// locked through its supervisor, never through a descriptor of its own: nothing is recovered while
// it runs, and once its supervisor has ended it, the lock it left is.
TEST_F(Records, AStepsGitStillRunningBelowItsSupervisorHoldsItsRecord) {
  std::optional<process::Child> git;
  {
    auto step = begin(repo(), {.locks = {lock()}});
    ASSERT_TRUE(step) << step.error().message();
    auto child = process::spawn({.program = "/bin/sleep", .args = {"1000"}, .keep = step->keep()});
    ASSERT_TRUE(child) << child.error().message();
    git = std::move(*child);
    write_file(lock(), "");
    step->ended_unfinished();
  }
  EXPECT_FALSE(holds_a_record(git->pid()));
  EXPECT_TRUE(recover_lines().empty());
  EXPECT_TRUE(fs::exists(lock()));

  process::Child* c = &*git;
  EXPECT_TRUE(process::kill_sessions(std::span(&c, 1), std::chrono::steady_clock::now() + std::chrono::seconds(5))
                  .running.empty());
  EXPECT_EQ(recover_lines().size(), 1u);
  EXPECT_FALSE(fs::exists(lock()));
}

// The daemon died while its step's git ran: until the git's supervisor has ended it, the record
// stays locked and nothing is recovered, however long that takes (here the supervisor is stopped
// past the wait); once it has, the next step removes what the git left.
TEST_F(Records, AGoneDaemonsGitIsWaitedForUntilItsSupervisorHasEndedIt) {
  int up[2], down[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    // Dies as a daemon does, at its git: neither the step nor the git's child is ever ended here.
    ::close(up[0]);
    ::close(down[1]);
    pid_t sup = -1;
    auto step = begin(repo(), {.locks = {lock()}});
    auto child = process::spawn({.program = "/bin/sleep", .args = {"1000"}, .keep = step ? step->keep() : -1});
    if (step && child && child->supervisor()) sup = child->supervisor()->pid;
    ::close(::open(lock().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    (void)!::write(up[1], &sup, sizeof sup);
    char b;
    (void)!::read(down[0], &b, 1);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  pid_t sup = -1;
  ASSERT_EQ(::read(up[0], &sup, sizeof sup), static_cast<ssize_t>(sizeof sup));
  ASSERT_GT(sup, 0);
  // Stopped before the daemon dies, it cannot act on that death until let go.
  ASSERT_EQ(::kill(sup, SIGSTOP), 0);
  ::close(down[1]);
  int st;
  ASSERT_EQ(::waitpid(daemon, &st, 0), daemon);
  ::close(up[0]);

  EXPECT_TRUE(recover_lines().empty());
  EXPECT_TRUE(fs::exists(lock()));
  ASSERT_EQ(::kill(sup, SIGCONT), 0);
  EXPECT_EQ(recover_lines().size(), 1u);
  EXPECT_FALSE(fs::exists(lock()));
}

TEST(UniqueNames, NameThisProcessAndTellGoneOnes) {
  auto a = unique_name();
  auto b = unique_name();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(fmt::format("{}-", ::getpid()))) << *a;
  EXPECT_FALSE(names_gone_process(*a));
  const auto gone = exited_process();
  EXPECT_TRUE(names_gone_process(fmt::format("{}-{}-7 and more", gone.pid, gone.start_ticks)));
  for (const char* text : {"", "12", "12-34", "x-1-2", "0-1-2", "99999999999-1-2"}) {
    EXPECT_FALSE(names_gone_process(text)) << text;
  }
}

}  // namespace
}  // namespace zor::gitrecover

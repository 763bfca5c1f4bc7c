/*
 * Checks how a pulse merges an agent's drop files into the live and project contexts of the
 * tracked store, commits them and removes the drops. A drop may still be in its writer's hands, so
 * the pulse reads it under a read lease, or without leases compares it with an earlier look. To
 * remove it, the pulse takes a second lease and moves the file to a taken name first; if a writer
 * appears, the file is kept for the next pulse. The tests hit these moments by replacing single
 * steps through Ops and ScopedOps.
 */
#include "live/ingest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "store/atomic.hpp"
#include "store/gitrun.hpp"
#include "store/perch.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::ingest {
namespace {

using context::MergeOutcome;
using zor::testing::read_file;
using zor::testing::TempHome;
using zor::testing::write_file;

// Times are passed in as milliseconds instead of read from a clock, so markers and file names that
// contain the time can be foretold.
constexpr uint64_t kNow = 1000000;
constexpr uint64_t kWindow = 2000;

class Ingest : public TempHome {
 protected:
  // Makes the drops folder only. The tracked store is left for the first merge to create, which
  // NoDropsOpensNoStore relies on.
  Ingest() { fs::create_directories(drops()); }

  fs::path drops() const { return home() / "drops"; }
  fs::path commune() const { return drops() / "quill-commune.md"; }
  fs::path signoff() const { return drops() / "quill-signoff.md"; }
  fs::path tracked() const { return home() / "tracked"; }
  // An agent's live context has a worktree of its own on branch a-<agent>. Project contexts share
  // one worktree for each project, on branch p-<project>, with a folder for each agent.
  fs::path live_file() const { return tracked() / "agents" / "quill" / "live-context.md"; }
  fs::path project_file() const { return tracked() / "projects" / "tool" / "quill" / "project-context.md"; }

  // This form takes no DropLooks, so looks and merged texts are remembered from one pulse to the
  // next within the process. Tests that stand for a restart pass a memory of their own.
  IoResult<std::vector<IngestedDrop>> pulse(uint64_t now = kNow) {
    return ingest_drops(drops(), "quill", "tool", now, kWindow);
  }

  // Subjects of a branch's commits, newest first; the store's seed commit is the last one.
  std::string log(const std::string& branch) { return git({"log", "--format=%s", branch}); }
  // A file as a commit holds it, "<commit>:<path>".
  std::string show(const std::string& object) { return git({"show", object}); }

  // Steps whose second lease on a drop, the removal's, starts a writer that opens the drop by its
  // name (O_WRONLY | flags) and writes words; the pulse goes on once that open waits in the lease's
  // break. The writer is writer_.
  Ops writer_meets_removal(int flags, std::string words) {
    // Held by pointer because the function that counts is copied along with Ops; a plain captured
    // number would be counted separately in each copy.
    auto leases = std::make_shared<int>(0);
    Ops ops;
    ops.read_lease = [this, leases, flags, words](int leased) {
      const int err = system_ops().read_lease(leased);
      // Counts granted leases only: the first covers the reading of the drop, the second its
      // removal. The writer therefore starts once, at the second.
      if (err != 0 || ++*leases != 2) return err;
      writer_.emplace([this, flags, words] {
        // This open blocks while the lease stands. The name is looked up before the wait, so the
        // writer ends up with the same file even if it is renamed meanwhile.
        UniqueFd fd(::open(commune().c_str(), O_WRONLY | flags | O_CLOEXEC));
        ASSERT_TRUE(fd.valid()) << std::strerror(errno);
        EXPECT_TRUE(write_all_fd(fd.get(), words));
      });
      while (::fcntl(leased, F_GETLEASE) == F_RDLCK) std::this_thread::yield();
      // F_GETLEASE stops answering F_RDLCK once a conflicting open has begun to break the lease.
      // By now the writer has found the file and is waiting, so the pulse cannot move the drop
      // before the writer has reached it.
      return err;
    };
    return ops;
  }
  void join_writer() {
    ASSERT_TRUE(writer_);
    // To be called after the pulse has returned: the writer gets past its open once the pulse lets
    // go of the lease, so waiting for it inside a step would block both. The reset lets the next
    // case start a new writer.
    writer_->join();
    writer_.reset();
  }

  // Counts taken and set-aside names as well as the drops' own, so 0 means that nothing at all was
  // left behind.
  size_t files_left() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(drops()), fs::directory_iterator()));
  }

  // Kept in the fixture because the thread must outlive the step that starts it and the pulse
  // around that step.
  std::optional<zor::testing::JoiningThread> writer_;

 private:
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", (tracked() / ".seed.git").string()});
    auto out = gitrun::run_checked(args, std::nullopt, std::nullopt);
    EXPECT_TRUE(out) << out.error().message();
    // The failed expectation is recorded above; the placeholder lets the caller's comparison fail
    // too instead of reading a result that is not there.
    return out ? out->stdout_trimmed() : "<error>";
  }
};

TEST_F(Ingest, CommuneDropLandsInTheLiveContextAndIsCommitted) {
  write_file(commune(), "first brief\n");
  auto got = pulse();
  ASSERT_TRUE(got) << got.error().message();
  std::vector<IngestedDrop> want = {
      {DropKind::Commune, commune(), {{ContextTarget::Live, MergeOutcome::written(kNow)}}}};
  EXPECT_EQ(*got, want);
  // No node key is installed, so the marker stops at the time. The drop's final line feed is
  // trimmed.
  EXPECT_EQ(read_file(live_file()), "<!-- zor:source=llm zor:routed_at_ms=1000000 -->\nfirst brief");
  EXPECT_EQ(log("a-quill"), "commune: live (quill)\nseed a-quill");
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_FALSE(fs::exists(tracked() / "projects")) << "no project block, no project worktree";

  // Nothing left: the next pulse finds no drop.
  auto again = pulse(kNow + 10);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST_F(Ingest, BothDropsCommuneFirstAndBlocksToTheirFiles) {
  write_file(commune(), "<live-context>\n  live words  \n</live-context>");
  // Once a drop has a block, the text around it is ignored; a drop without blocks, as in the test
  // above, goes whole into the live context. Each drop here has one block, so each touches one
  // context.
  write_file(signoff(), "ignored preface\n<project-context>plan</project-context>\ntrailer");
  auto got = pulse();
  ASSERT_TRUE(got) << got.error().message();
  std::vector<IngestedDrop> want = {
      {DropKind::Commune, commune(), {{ContextTarget::Live, MergeOutcome::written(kNow)}}},
      {DropKind::Signoff, signoff(), {{ContextTarget::Project, MergeOutcome::written(kNow)}}},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(read_file(live_file()), "<!-- zor:source=llm zor:routed_at_ms=1000000 -->\nlive words");
  EXPECT_EQ(read_file(project_file()), "<!-- zor:source=llm zor:routed_at_ms=1000000 -->\nplan");
  EXPECT_EQ(log("a-quill"), "commune: live (quill)\nseed a-quill");
  // The subject names the target and the agent, and begins with "commune" for a block from the
  // signoff drop too.
  EXPECT_EQ(log("p-tool"), "commune: project (quill)\nseed p-tool");
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_FALSE(fs::exists(signoff()));
}

TEST_F(Ingest, BlankBlocksAreSkipped) {
  struct Case {
    const char* text;
    std::vector<ContextTarget> targets;
  };
  const Case cases[] = {
      {" \n\t ", {}},
      {"<live-context> </live-context><project-context>p</project-context>", {ContextTarget::Project}},
      {"<live-context>l</live-context><project-context>\n</project-context>", {ContextTarget::Live}},
      {"<live-context>l</live-context><project-context>p</project-context>",
       {ContextTarget::Live, ContextTarget::Project}},
  };
  uint64_t now = kNow;
  for (const Case& c : cases) {
    // The steps of 100 ms are far inside the window of 2000, yet each merge must be written: an
    // llm write is held back by a direct one, not by another llm write.
    now += 100;
    // Takes the text directly, so leases, looks and removal play no part in this table.
    auto merges = merge_drop("quill", "tool", c.text, now, kWindow);
    ASSERT_TRUE(merges) << merges.error().message();
    std::vector<ContextTarget> targets;
    for (const auto& [target, outcome] : *merges) {
      targets.push_back(target);
      EXPECT_EQ(outcome, MergeOutcome::written(now)) << c.text;
    }
    EXPECT_EQ(targets, c.targets) << c.text;
  }

  // The drop of an echo that printed nothing leaves the context's text as it was.
  const std::string before = read_file(live_file());
  // The second text is the header alone without a line feed, so the header must also be recognised
  // at the very end of the text.
  for (const char* empty_echo : {"Source: echo-commune\n\n", "Source: echo-commune"}) {
    auto merges = merge_drop("quill", "tool", empty_echo, now + 50, kWindow);
    ASSERT_TRUE(merges) << merges.error().message();
    EXPECT_TRUE(merges->empty()) << empty_echo;
  }
  EXPECT_EQ(read_file(live_file()), before);

  // A blank drop is still consumed.
  write_file(commune(), "   \n");
  auto got = pulse(now + 100);
  ASSERT_TRUE(got);
  // The blank drop is reported with an empty list of merges, which tells it apart from a pulse
  // that found no drop.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].merges.empty());
  EXPECT_FALSE(fs::exists(commune()));
}

TEST_F(Ingest, NoDropsOpensNoStore) {
  auto got = pulse();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  auto missing = ingest_drops(home() / "no-such-dir", "quill", "tool", kNow, kWindow);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // The store is opened only when there is something to merge, and a missing drops folder counts
  // as no drops, not as an error.
  EXPECT_FALSE(fs::exists(tracked()));
}

TEST_F(Ingest, SuppressedLiveBlockIsReportedNotCommittedAndConsumed) {
  write_file(commune(), "first");
  // Creates the live file and its one commit. The direct text is then written over it without a
  // commit, so the log can show whether the next pulse adds one.
  ASSERT_TRUE(pulse(kNow));
  std::string direct = "<!-- zor:source=direct zor:routed_at_ms=1005000 -->\nby hand";
  write_file(live_file(), direct);

  write_file(commune(), "<live-context>too soon</live-context><project-context>p</project-context>");
  zor::testing::StderrCapture err;
  // 1006999 is 1999 ms after the direct write at 1005000, the last millisecond inside the window.
  // The decision is made for each target: the project file has no direct marker, so its block is
  // written in the same pulse.
  auto got = pulse(1006999);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  Merges want = {{ContextTarget::Live, MergeOutcome::suppressed(1005000)},
                 {ContextTarget::Project, MergeOutcome::written(1006999)}};
  EXPECT_EQ((*got)[0].merges, want);
  EXPECT_NE(err.text().find("PRECEDENCE_SUPPRESS:"), std::string::npos);
  EXPECT_EQ(read_file(live_file()), direct);
  EXPECT_EQ(log("a-quill"), "commune: live (quill)\nseed a-quill");
  // The suppressed words are not kept for another try; the drop is used up all the same.
  EXPECT_FALSE(fs::exists(commune()));
}

TEST_F(Ingest, UnreadableDropsAreSetAsideOnTheSecondLookAndThePulseGoesOn) {
  write_file(home() / "private.md", "<live-context>not for the context</live-context>");
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* error;
  };
  // In UTF-8 the byte 0xe9 opens a character of three bytes, so the first text looks like one cut
  // off in the middle of a write. That is why a single look does not condemn it.
  const Case cases[] = {
      {"not UTF-8", [&] { write_file(commune(), "caf\xe9"); }, "stream did not contain valid UTF-8"},
      // A FIFO is refused at once instead of waiting for a writer.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(commune().c_str(), 0600), 0); }, "not a regular file"},
      // A link is not followed: what it points to is neither read nor merged.
      {"a link", [&] { fs::create_symlink(home() / "private.md", commune()); }, "not a regular file"},
      {"a dangling link", [&] { fs::create_symlink(home() / "nothing-here.md", commune()); },
       "not a regular file"},
  };
  uint64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files set aside stay in the folder from case to case and their names end in the pulse's
    // time, so each case needs times of its own.
    now += 1000;
    c.plant();
    // A good drop that is looked at after the bad one; it must be merged in the same pulse, which
    // shows that the bad one does not stop the pulse.
    write_file(signoff(), "later");
    zor::testing::StderrCapture err;
    // The first look leaves the drop where it is and goes on with the next one.
    auto first = pulse(now);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].kind, DropKind::Signoff);
    EXPECT_TRUE(read_file(live_file()).ends_with("\nlater"));
    // symlink_status looks at the link itself. Plain exists would follow it and call the dangling
    // link missing although the drop is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(commune())));
    EXPECT_EQ(err.text(), "");

    // The second finds it as it was: set aside, once.
    auto second = pulse(now + 10);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second->empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(commune())));
    // The name carries the time of the second look, the pulse that moved the file, not the time of
    // the first.
    const fs::path aside = drops() / fmt::format("quill-commune.md.unreadable-{}", now + 10);
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
    EXPECT_EQ(err.text(),
              fmt::format("DROP_SET_ASIDE: {} -> {}: {}\n", commune().string(), aside.string(), c.error));
    // Out of ingest's way: the next pulse finds nothing.
    auto next = pulse(now + 20);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->empty());
  }
  // Only the link was moved. The file it points to keeps its place and its text, and nothing of it
  // was merged.
  EXPECT_EQ(read_file(home() / "private.md"), "<live-context>not for the context</live-context>");
}

TEST_F(Ingest, DropCaughtMidCharacterIsTakenOnceComplete) {
  // The agent writes its drop in place and the pulse comes between the two bytes of 'é'.
  write_file(commune(), "<live-context>caf\xc3");
  zor::testing::StderrCapture err;
  // Nobody holds the file open any more, so the lease cannot tell that more is coming; the
  // unfinished character alone keeps the drop back.
  auto early = pulse(kNow);
  ASSERT_TRUE(early) << early.error().message();
  EXPECT_TRUE(early->empty());
  EXPECT_TRUE(fs::exists(commune()));
  {
    std::ofstream rest(commune(), std::ios::app | std::ios::binary);
    rest << "\xa9</live-context>";
  }
  // A drop that has become valid is merged at once and needs no second equal look. The marker
  // carries this pulse's time, 1000000 + 1000.
  auto done = pulse(kNow + 1000);
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(read_file(live_file()), "<!-- zor:source=llm zor:routed_at_ms=1001000 -->\ncaf\xc3\xa9");
  EXPECT_FALSE(fs::exists(commune()));
  EXPECT_EQ(err.text(), "");
  for (const auto& entry : fs::directory_iterator(drops())) ADD_FAILURE() << "left: " << entry.path();
}

TEST_F(Ingest, DropChangedBetweenLooksIsLookedAtAgain) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The cases change size, times and file identity in turn, and the text stays invalid throughout,
  // so the drop can only be left alone or set aside. A change must make the next look count as a
  // first one.
  const Case cases[] = {
      {"grown", [&] { std::ofstream(commune(), std::ios::app | std::ios::binary) << "\xe9"; }},
      // Same size, rewritten in place: only the times tell.
      {"rewritten",
       [&] {
         write_file(commune(), "caf\xe8");
         // Two writes close together can end up with the same time stamp, so the time is moved on
         // purpose. It goes backwards: a different time must count, not only a later one.
         fs::last_write_time(commune(), fs::last_write_time(commune()) - std::chrono::hours(1));
       }},
      {"replaced", [&] {
         write_file(home() / "new.md", "caf\xe9");
         fs::rename(home() / "new.md", commune());
       }},
  };
  uint64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += 1000;
    write_file(commune(), "caf\xe9");
    zor::testing::StderrCapture err;
    ASSERT_TRUE(pulse(now));
    c.change();
    ASSERT_TRUE(pulse(now + 10));
    EXPECT_TRUE(fs::exists(commune())) << "changed since the first look";
    EXPECT_EQ(err.text(), "");
    // Unchanged from that look on, it is set aside by the next.
    ASSERT_TRUE(pulse(now + 20));
    EXPECT_FALSE(fs::exists(commune()));
    EXPECT_TRUE(fs::exists(drops() / fmt::format("quill-commune.md.unreadable-{}", now + 20)));
    EXPECT_NE(err.text().find("DROP_SET_ASIDE: "), std::string::npos);
  }
}

// An agent writes its drop in place and a pulse comes while the first part is on disk, at a plain
// ASCII boundary or inside a character.
TEST_F(Ingest, DropStillBeingWrittenIsLeftUntilItsWriterIsDone) {
  // HeldOpen keeps a descriptor open for writing. WriteLease holds a read-only descriptor, so
  // there the lease is the only sign of a writer.
  enum class Writer { HeldOpen, WriteLease };
  struct Case {
    const char* what;
    Writer writer;
    std::string first, second, merged;
  };
  const Case cases[] = {
      {"held open for writing", Writer::HeldOpen, "<live-context>first half, ", "second half</live-context>",
       "first half, second half"},
      {"held open inside a character", Writer::HeldOpen, "<live-context>caf\xc3", "\xa9</live-context>",
       "caf\xc3\xa9"},
      // A process with a write lease may write the file through any descriptor.
      {"under a write lease", Writer::WriteLease, "<live-context>first half, ", "second half</live-context>",
       "first half, second half"},
  };
  uint64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += 1000;
    UniqueFd writer;
    if (c.writer == Writer::HeldOpen) {
      writer = UniqueFd(::open(commune().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(writer.valid()) << std::strerror(errno);
      ASSERT_TRUE(write_all_fd(writer.get(), c.first));
    } else {
      write_file(commune(), c.first);
      // A write lease is granted only while the file is not open elsewhere, so the first part is
      // written and closed before this descriptor is opened.
      writer = UniqueFd(::open(commune().c_str(), O_RDONLY | O_CLOEXEC));
      // The pulse's open breaks the lease, which the kernel tells its holder with this signal.
      ASSERT_EQ(::fcntl(writer.get(), F_SETSIG, SIGURG), 0);
      // SIGURG is ignored by default, while the usual SIGIO would end the test process when the
      // pulse breaks the lease.
      ASSERT_EQ(::fcntl(writer.get(), F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    }
    zor::testing::StderrCapture err;
    // Unchanged from one look to the next, it is still neither taken nor set aside.
    for (uint64_t look : {0, 10}) {
      // Two equal looks would set aside the case with half a character, or take the others where
      // leases are missing. A drop that is busy must not be judged by its looks at all.
      auto got = pulse(now + look);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->empty());
      ASSERT_TRUE(fs::exists(commune()));
    }
    if (c.writer == Writer::HeldOpen) {
      ASSERT_TRUE(write_all_fd(writer.get(), c.second));
      writer.reset();
    } else {
      // The lease goes first, so that the open of the append has no lease to wait for.
      writer.reset();
      std::ofstream(commune(), std::ios::app | std::ios::binary) << c.second;
    }
    auto done = pulse(now + 20);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->size(), 1u);
    EXPECT_EQ(read_file(live_file()),
              fmt::format("<!-- zor:source=llm zor:routed_at_ms={} -->\n{}", now + 20, c.merged));
    EXPECT_FALSE(fs::exists(commune()));
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(Ingest, WriterThatOpensTheDropDuringThePulseKeepsItForTheNext) {
  const std::string first = "<live-context>first half, ";
  const std::string second = "second half</live-context>";
  auto open_writer = [&] { return UniqueFd(::open(commune().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); };

  // While the drop is read: the writer's open waits for the pulse's lease to go.
  {
    write_file(commune(), first);
    // Lets the loop below end even if the writer's open gets through without the lease being seen
    // to break.
    std::atomic<bool> opened{false};
    std::optional<zor::testing::JoiningThread> writer;
    const Ops& real = system_ops();
    Ops ops;
    ops.read_lease = [&](int leased) {
      const int err = real.read_lease(leased);
      // Starts the writer at the first lease that is granted, the one under which the drop is
      // read; later leases pass straight through.
      if (err != 0 || writer) return err;
      writer.emplace([&] {
        UniqueFd fd = open_writer();
        opened = true;
        EXPECT_TRUE(write_all_fd(fd.get(), second));
      });
      while (::fcntl(leased, F_GETLEASE) == F_RDLCK && !opened) std::this_thread::yield();
      return err;
    };
    {
      // Ends before the join and the next pulse, so that the next pulse runs with the real steps.
      ScopedOps scoped(ops);
      auto got = pulse(kNow);
      ASSERT_TRUE(got) << got.error().message();
      // The writer's open came during the read, so the text read may be half of a drop: nothing is
      // merged or reported.
      EXPECT_TRUE(got->empty());
    }
    ASSERT_TRUE(writer);
    // The second half must be written and the descriptor closed before the next pulse, or its
    // lease would be refused too.
    writer->join();
    auto next = pulse(kNow + 10);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->size(), 1u);
    EXPECT_TRUE(read_file(live_file()).ends_with("\nfirst half, second half"));
    EXPECT_FALSE(fs::exists(commune()));
  }

  // While the drop is merged: the merged text is reported, and the drop kept for the writer.
  {
    write_file(commune(), first);
    UniqueFd writer;
    const atomic::Ops& real = atomic::system_ops();
    atomic::Ops ops = real;
    // Replacing the context file ends in this rename, after the drop was read and before it is
    // removed, so the writer opens the drop in that gap. The open runs on the pulse's own thread:
    // if a lease were still held here, it would wait for the very thread it blocks.
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      if (!writer.valid()) writer = open_writer();
      return real.rename(from, to);
    };
    {
      atomic::ScopedOps scoped(ops);
      auto got = pulse(kNow + 20);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), 1u);
    }
    ASSERT_TRUE(writer.valid());
    // The writer still has the file open, so the removal gets no lease and leaves the drop in
    // place, although its first half is merged already.
    EXPECT_TRUE(fs::exists(commune()));
    ASSERT_TRUE(write_all_fd(writer.get(), second));
    writer.reset();
    auto next = pulse(kNow + 30);
    ASSERT_TRUE(next) << next.error().message();
    // The grown drop is merged again as a whole and replaces the first half. Ten milliseconds
    // after an llm write nothing suppresses it.
    EXPECT_EQ(next->size(), 1u);
    EXPECT_TRUE(read_file(live_file()).ends_with("\nfirst half, second half"));
    EXPECT_FALSE(fs::exists(commune()));
  }
}

TEST_F(Ingest, WriterWhoseOpenMeetsTheRemovalKeepsItsWordsForTheNextPulse) {
  struct Case {
    const char* what;
    int flags;
    std::string merged;
  };
  // Appending keeps the first brief in the file. Truncating empties it as soon as the open goes
  // through, so the next pulse finds the second words alone.
  const Case cases[] = {
      {"appending", O_APPEND, "first brief, second words"},
      {"truncating", O_TRUNC, ", second words"},
  };
  uint64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += 1000;
    write_file(commune(), "first brief");
    zor::testing::StderrCapture err;
    {
      ScopedOps scoped(writer_meets_removal(c.flags, ", second words"));
      auto got = pulse(now);
      ASSERT_TRUE(got) << got.error().message();
      // The first brief was merged and is reported, even though the removal then had to give way
      // to the writer.
      EXPECT_EQ(got->size(), 1u);
    }
    join_writer();
    auto next = pulse(now + 10);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->size(), 1u);
    EXPECT_EQ(read_file(live_file()),
              fmt::format("<!-- zor:source=llm zor:routed_at_ms={} -->\n{}", now + 10, c.merged));
    EXPECT_FALSE(fs::exists(commune()));
    // Neither the drop's own name nor a taken one may remain once the writer's words are merged.
    EXPECT_EQ(files_left(), 0u);
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(Ingest, DropPutBackForAWriterMergesOnlyTheBlocksThatChanged) {
  struct Case {
    const char* what;
    std::string words;
    bool project;  // the words add a project block, merged in the next pulse
  };
  const Case cases[] = {
      {"a writer that writes nothing", "", false},
      {"a writer that appends a project block", "<project-context>plan</project-context>", true},
  };
  uint64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case leaves a direct edit at now + 10. Ten seconds on, it is 9990 ms old and cannot
    // suppress the first merge of the next case.
    now += 10000;
    write_file(commune(), "<live-context>first brief</live-context>");
    {
      ScopedOps scoped(writer_meets_removal(O_APPEND, c.words));
      auto got = pulse(now);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), 1u);
    }
    join_writer();
    // Back under its own name even for the writer that writes nothing: when its open arrives, the
    // pulse cannot know whether words will follow.
    ASSERT_TRUE(fs::exists(commune()));

    // An edit to the context between the two pulses, outside the merge window of the next.
    const std::string edit = fmt::format("<!-- zor:source=direct zor:routed_at_ms={} -->\nby hand", now + 10);
    write_file(live_file(), edit);
    const std::string live_log = log("a-quill");
    // Exactly one window after the edit, the first moment at which an llm write would go through.
    // If the edit survives, the live block was left out because it had been merged before, not
    // because it was suppressed.
    const uint64_t later = now + 10 + kWindow;
    auto next = pulse(later);
    ASSERT_TRUE(next) << next.error().message();
    Merges merges;
    if (c.project) merges.emplace_back(ContextTarget::Project, MergeOutcome::written(later));
    // With no new words the list of merges is empty, but the drop is still reported and removed.
    std::vector<IngestedDrop> want = {{DropKind::Commune, commune(), merges}};
    EXPECT_EQ(*next, want);
    EXPECT_EQ(read_file(live_file()), edit);
    EXPECT_EQ(log("a-quill"), live_log) << "no second commit of the words merged already";
    if (c.project) {
      EXPECT_TRUE(read_file(project_file()).ends_with("\nplan"));
    }
    EXPECT_EQ(files_left(), 0u);
  }
}

// A kill between the move of a drop to its taken name and its removal: the pulse ends right there,
// its lease goes with it, and a writer whose open waited in that lease writes into the moved file.
TEST_F(Ingest, DropMovedAsideByAKilledPulseIsMergedByTheFirstPulseAfterTheRestart) {
  struct Case {
    const char* what;
    std::optional<int> writer;  // the flags of a writer whose open waits in the removal's lease
    std::string merged;
  };
  const Case cases[] = {
      {"no writer", std::nullopt, "first brief"},
      {"a writer appending", O_APPEND, "first brief, second words"},
      {"a writer truncating", O_TRUNC, ", second words"},
  };
  uint64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += 1000;
    write_file(commune(), "first brief");
    // A taken name is the drop's name and the pulse's time, so the step below can recognise the
    // move it has to break.
    const fs::path taken = drops() / fmt::format("quill-commune.md.taken-{}", now);
    // Steps left unset in Ops run as the real ones, so without a writer only the rename is
    // changed.
    Ops ops = c.writer ? writer_meets_removal(*c.writer, ", second words") : Ops{};
    ops.rename_noreplace = [&](const fs::path& from, const fs::path& to) {
      const int err = system_ops().rename_noreplace(from, to);
      // The move is really made and then reported as failed. The pulse stops with the file already
      // under its taken name, which is the state a kill would leave.
      return err == 0 && to == taken ? EIO : err;
    };
    {
      ScopedOps scoped(ops);
      // Each pulse gets a fresh memory, as after a restart: no looks and no merged texts are
      // known, so the second pulse must find the file by its taken name alone.
      DropLooks killed;
      auto got = ingest_drops(drops(), "quill", "tool", now, kWindow, killed);
      ASSERT_FALSE(got);
    }
    if (c.writer) join_writer();
    ASSERT_TRUE(fs::exists(taken));
    ASSERT_FALSE(fs::exists(commune()));

    DropLooks restarted;
    auto got = ingest_drops(drops(), "quill", "tool", now + 10, kWindow, restarted);
    ASSERT_TRUE(got) << got.error().message();
    // The report names the taken path, where the text was found. With no memory of merged texts,
    // the live block is written whatever the killed pulse had merged.
    std::vector<IngestedDrop> want = {
        {DropKind::Commune, taken, {{ContextTarget::Live, MergeOutcome::written(now + 10)}}}};
    EXPECT_EQ(*got, want);
    EXPECT_EQ(read_file(live_file()),
              fmt::format("<!-- zor:source=llm zor:routed_at_ms={} -->\n{}", now + 10, c.merged));
    EXPECT_EQ(files_left(), 0u);
  }
}

TEST_F(Ingest, NewerDropMadeBetweenTheRenamesLeavesTheFirstWritersWordsForTheNextPulse) {
  write_file(commune(), "first brief");
  Ops ops = writer_meets_removal(O_APPEND, ", second words");
  fs::path taken;
  ops.rename_noreplace = [&](const fs::path& from, const fs::path& to) {
    const int err = system_ops().rename_noreplace(from, to);
    // Acts on the first move alone, the one that frees the drop's name. The new drop takes that
    // name, and since the rename does not replace, the older file cannot be put back for its
    // waiting writer and stays under the taken name.
    if (err == 0 && taken.empty()) {
      taken = to;
      write_file(commune(), "newer brief");
    }
    return err;
  };
  zor::testing::StderrCapture err;
  {
    ScopedOps scoped(ops);
    auto got = pulse(kNow);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 1u);
  }
  join_writer();
  EXPECT_EQ(read_file(taken), "first brief, second words");
  EXPECT_EQ(read_file(commune()), "newer brief");

  // The older file first, so the context ends with the newest words.
  auto next = pulse(kNow + 10);
  ASSERT_TRUE(next) << next.error().message();
  const Merges live = {{ContextTarget::Live, MergeOutcome::written(kNow + 10)}};
  std::vector<IngestedDrop> want = {{DropKind::Commune, taken, live}, {DropKind::Commune, commune(), live}};
  EXPECT_EQ(*next, want);
  EXPECT_TRUE(read_file(live_file()).ends_with("\nnewer brief"));
  // One commit before the tip: the older file was merged and committed by itself, so its text
  // stays in the history although the newer brief has replaced it.
  EXPECT_TRUE(show("a-quill~1:live-context.md").ends_with("\nfirst brief, second words"));
  // Three merges in all, newest first: one in the first pulse and two in the second, above the
  // seed commit.
  EXPECT_EQ(log("a-quill"), "commune: live (quill)\ncommune: live (quill)\ncommune: live (quill)\nseed a-quill");
  EXPECT_EQ(files_left(), 0u);
  EXPECT_EQ(err.text(), "");
}

// Where the one limit of the removal stands: an open that found the drop's name before the pulse
// moved it, and reaches the file only after the removal.
TEST_F(Ingest, OpenThatReachesTheDropAfterItsRemovalWritesIntoTheRemovedFile) {
  write_file(commune(), "first brief");
  // The lookup of the name done, what that open reaches next is this file, wherever it has gone.
  UniqueFd found(::open(commune().c_str(), O_PATH | O_CLOEXEC));
  // O_PATH refers to the file without opening it for reading or writing, so it stands in no
  // lease's way and the pulse can remove the drop as usual.
  ASSERT_TRUE(found.valid()) << std::strerror(errno);
  auto got = pulse(kNow);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 1u);

  // Opening through /proc leads to the file itself and not to its old name, so it succeeds
  // although the name is gone.
  UniqueFd writer(::open(fmt::format("/proc/self/fd/{}", found.get()).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer.valid()) << std::strerror(errno);
  ASSERT_TRUE(write_all_fd(writer.get(), ", second words"));
  // What tells the writer: the file it wrote has no name left.
  struct stat st;
  ASSERT_EQ(::fstat(writer.get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  writer.reset();
  auto next = pulse(kNow + 10);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(next->empty());
  EXPECT_EQ(files_left(), 0u);
  EXPECT_TRUE(read_file(live_file()).ends_with("\nfirst brief"));
}

// What a kill or an earlier pulse leaves under taken names, planted: only the names the pulse gives.
TEST_F(Ingest, FilesLeftUnderTheAgentsTakenNamesAreTakenOldestFirst) {
  auto taken = [&](const std::string& name, const std::string& text) {
    write_file(drops() / name, text);
    return drops() / name;
  };
  // Planted out of order, and with times that only sort rightly as numbers: as text, 999999 would
  // come after 1000000. The ending -1 marks a second name for the same millisecond, so it falls
  // between 1000000 and 1000001.
  const fs::path t1 = taken("quill-commune.md.taken-999999", "first");
  const fs::path t3 = taken("quill-commune.md.taken-1000001", "third");
  const fs::path t2 = taken("quill-commune.md.taken-1000000-1", "second");
  const fs::path s1 = taken("quill-signoff.md.taken-5", "<project-context>plan</project-context>");
  write_file(commune(), "newest");
  // Near misses that must be neither merged nor removed: a leading zero, a counter of 0, no time,
  // an added ending, another agent's name, a set-aside file and two counters.
  const std::vector<std::string> others = {
      "quill-commune.md.taken-01",     "quill-commune.md.taken-5-0",  "quill-commune.md.taken-",
      "quill-commune.md.taken-5.bak",  "xquill-commune.md.taken-5",   "quill-commune.md.unreadable-5",
      "quill-commune.md.taken-5-1-1",
  };
  for (const std::string& name : others) write_file(drops() / name, "not quill's");

  auto got = pulse(kNow);
  ASSERT_TRUE(got) << got.error().message();
  const Merges live = {{ContextTarget::Live, MergeOutcome::written(kNow)}};
  // Kind goes before age: the signoff file has the oldest time of all, 5, and still comes after
  // the commune files. The drop under its own name is the newest of its kind.
  std::vector<IngestedDrop> want = {
      {DropKind::Commune, t1, live},
      {DropKind::Commune, t2, live},
      {DropKind::Commune, t3, live},
      {DropKind::Commune, commune(), live},
      {DropKind::Signoff, s1, {{ContextTarget::Project, MergeOutcome::written(kNow)}}},
  };
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(read_file(live_file()).ends_with("\nnewest"));
  EXPECT_TRUE(read_file(project_file()).ends_with("\nplan"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(drops())) left.push_back(entry.path().filename());
  // The order of a directory listing is not fixed, so both lists are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> sorted = others;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(left, sorted);
}

TEST_F(Ingest, WithoutALeaseADropIsTakenOnceALaterPulseFindsItUnchanged) {
  struct Case {
    const char* what;
    int error;
  };
  const Case cases[] = {{"a file system without leases", EINVAL}, {"a file of another user", EACCES}};
  uint64_t now = kNow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += 1000;
    // Each lease request fails with the case's error, for reading and for removal, so whether the
    // drop is taken rests on comparing looks alone.
    ScopedOps scoped(Ops{[&](int) { return c.error; }});
    write_file(commune(), "whole brief");
    auto first = pulse(now);
    ASSERT_TRUE(first) << first.error().message();
    // There is no earlier look to compare with, and without a lease nothing shows whether the
    // writer is done, so even a complete drop waits.
    EXPECT_TRUE(first->empty());
    auto second = pulse(now + 10);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->size(), 1u);
    EXPECT_TRUE(read_file(live_file()).ends_with("\nwhole brief"));
    EXPECT_FALSE(fs::exists(commune()));

    // Grown between two looks: taken by the look after, whole.
    write_file(commune(), "<live-context>first half, ");
    ASSERT_TRUE(pulse(now + 20));
    std::ofstream(commune(), std::ios::app | std::ios::binary) << "second half</live-context>";
    // The look at now + 20 saw the first half and this one sees a larger file, so it counts as a
    // new first look; the one at now + 40 finds no change and takes the drop.
    auto grown = pulse(now + 30);
    ASSERT_TRUE(grown);
    EXPECT_TRUE(grown->empty());
    auto settled = pulse(now + 40);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->size(), 1u);
    EXPECT_TRUE(read_file(live_file()).ends_with("\nfirst half, second half"));
  }
}

TEST_F(Ingest, UnreadableDropsOfManyAgentsAreAllSetAside) {
  // More agents in one process than the memory of looks ever held before.
  constexpr int kAgents = 300;
  auto agent = [](int i) { return fmt::format("agent{}", i); };
  for (int i = 0; i < kAgents; ++i) write_file(drops() / drop_file_name(DropKind::Commune, agent(i)), "\xff");
  zor::testing::StderrCapture err;
  // All agents get their first look before any gets its second, so 300 looks must be remembered at
  // once. A memory that dropped the older ones would leave some of the drops in place.
  for (uint64_t round : {0, 1}) {
    for (int i = 0; i < kAgents; ++i) {
      auto got = ingest_drops(drops(), agent(i), "tool", kNow + round, kWindow);
      ASSERT_TRUE(got) << got.error().message();
    }
  }
  for (int i = 0; i < kAgents; ++i) {
    EXPECT_FALSE(fs::exists(drops() / drop_file_name(DropKind::Commune, agent(i)))) << agent(i);
  }
  size_t lines = 0;
  for (size_t at = 0; (at = err.text().find("DROP_SET_ASIDE: ", at)) != std::string::npos; ++at) ++lines;
  // One message for each agent: no drop was passed over and none was reported twice.
  EXPECT_EQ(lines, size_t{kAgents});
}

TEST(DropLooks, AFullMemoryForgetsItsOldestLookOnly) {
  // Everything but the size is zero, so the size alone decides whether a file counts as changed.
  auto file = [](off_t size) {
    struct stat st {};
    st.st_size = size;
    return st;
  };
  DropLooks looks(2);
  EXPECT_FALSE(looks.unchanged_since_last("a", file(1)));
  EXPECT_FALSE(looks.unchanged_since_last("b", file(1)));
  // A changed file's look is the newest one.
  EXPECT_FALSE(looks.unchanged_since_last("a", file(2)));
  // There is room for two. The renewed look at a is newer than that at b, so c pushes out b, and a
  // and c remain.
  EXPECT_FALSE(looks.unchanged_since_last("c", file(1)));
  EXPECT_TRUE(looks.unchanged_since_last("a", file(2)));
  EXPECT_TRUE(looks.unchanged_since_last("c", file(1)));
  // Asking also records: b comes back in and pushes out a, the older of the two, which is why c is
  // still known on the next line.
  EXPECT_FALSE(looks.unchanged_since_last("b", file(1))) << "the oldest look, forgotten";
  EXPECT_TRUE(looks.unchanged_since_last("c", file(1)));
  looks.forget("c");
  // forget("c") freed a place, so recording c anew pushes nothing out and b is still known.
  EXPECT_FALSE(looks.unchanged_since_last("c", file(1)));
  EXPECT_TRUE(looks.unchanged_since_last("b", file(1)));
}

TEST(DropLooks, AMergedTextIsHeldForTheSameFileOnlyAndNoMoreThanTheLimit) {
  // Only the inode number is set, so it alone tells one file at a path from another.
  auto file = [](ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    return st;
  };
  DropLooks looks(2);
  looks.note_merged("a", file(1), "a1");
  looks.note_merged("b", file(1), "b1");
  // A full memory of merged texts turns a new path away and keeps the old ones, unlike the looks
  // above, where the oldest gives way.
  looks.note_merged("c", file(1), "c1");
  EXPECT_EQ(looks.merged_from("c", file(1)), std::nullopt) << "the memory was full";
  // A path already held can be given a new text even while the memory is full.
  looks.note_merged("a", file(1), "a2");
  EXPECT_EQ(looks.merged_from("a", file(1)), "a2");
  // Asking with another file's stat drops the entry, so the next line finds nothing even for the
  // right file. That frees the place which c then takes.
  EXPECT_EQ(looks.merged_from("b", file(2)), std::nullopt) << "another file at the path";
  EXPECT_EQ(looks.merged_from("b", file(1)), std::nullopt) << "forgotten with it";
  looks.note_merged("c", file(1), "c1");
  EXPECT_EQ(looks.merged_from("c", file(1)), "c1");
  looks.forget_merged("c");
  EXPECT_EQ(looks.merged_from("c", file(1)), std::nullopt);
}

TEST_F(Ingest, SetAsideNameFitsForTheLongestAgentName) {
  // 244 bytes of two-byte characters: "<agent>-commune.md" is 255 bytes, the longest file name.
  std::string agent;
  while (agent.size() < 244) agent += "\xc3\xa9";
  fs::path commune_drop = drops() / drop_file_name(DropKind::Commune, agent);
  fs::path signoff_drop = drops() / drop_file_name(DropKind::Signoff, agent);
  // With no byte to spare, any ending such as ".unreadable-" and the time would make the name too
  // long, so the agent's part has to shrink.
  ASSERT_EQ(commune_drop.filename().native().size(), 255u);
  auto look = [&](uint64_t now) {
    auto got = ingest_drops(drops(), agent, "tool", now, kWindow);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
  };
  // A drop of one kind, set aside twice at the same time: the second name is taken, so the next
  // one, longer, must fit as well.
  auto set_aside = [&](const fs::path& drop, uint64_t now) {
    write_file(drop, "\xff");
    look(now);
    // The first look leaves the drop and the second moves it, so the time in the names is kNow +
    // 10.
    look(now + 10);
    EXPECT_FALSE(fs::exists(drop));
  };
  set_aside(commune_drop, kNow);
  set_aside(signoff_drop, kNow);
  set_aside(commune_drop, kNow);

  const std::string ms = std::to_string(kNow + 10);
  std::vector<std::string> names, tails;
  for (const auto& entry : fs::directory_iterator(drops())) {
    names.push_back(entry.path().filename());
    // The agent's name contains no hyphen, so the first one marks where its part ends. Comparing
    // the rest whole shows that kind, time and counter were not cut.
    tails.push_back(names.back().substr(names.back().find('-')));
  }
  std::sort(tails.begin(), tails.end());
  EXPECT_EQ(tails, (std::vector<std::string>{"-commune.md.unreadable-" + ms, "-commune.md.unreadable-" + ms + "-1",
                                             "-signoff.md.unreadable-" + ms}));
  for (const std::string& name : names) {
    EXPECT_LE(name.size(), 255u) << name;
    // The agent's part is cut short on a character boundary.
    EXPECT_TRUE(env::is_utf8(name)) << name;
    EXPECT_TRUE(agent.starts_with(name.substr(0, name.find('-')))) << name;
  }
}

TEST_F(Ingest, FailedDropStaysForTheNextPulse) {
  // An agent name the context store refuses: the store's invalid-input error, the drop kept.
  fs::path dotted = drops() / "qu.ill-commune.md";
  write_file(dotted, "text");
  auto refused = ingest_drops(drops(), "qu.ill", "tool", kNow, kWindow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoKind::InvalidInput);
  EXPECT_TRUE(fs::exists(dotted));

  // A name that is not one path component is refused before anything outside is read, also
  // where the drop's file name alone would pass.
  write_file(home() / "outside-commune.md", "secret");
  write_file(drops() / "-commune.md", "text");
  write_file(drops() / ".-commune.md", "text");
  write_file(drops() / "..-commune.md", "text");
  for (const char* agent : {"../outside", "", ".", ".."}) {
    auto escaped = ingest_drops(drops(), agent, "tool", kNow, kWindow);
    ASSERT_FALSE(escaped) << agent;
    // A refused name must be an error; an empty list would look like an agent without drops.
    EXPECT_EQ(escaped.error().kind(), IoKind::InvalidInput) << agent;
  }
  EXPECT_TRUE(fs::exists(home() / "outside-commune.md"));
  for (const char* left : {"-commune.md", ".-commune.md", "..-commune.md"})
    EXPECT_TRUE(fs::exists(drops() / left)) << left;
}

TEST_F(Ingest, NewerDropWrittenDuringTheMergeSurvives) {
  write_file(commune(), "old brief");
  // The agent rewrites its drop while the context file is being replaced.
  const atomic::Ops& real = atomic::system_ops();
  atomic::Ops ops = real;
  bool rewrote = false;
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    // A pulse may rename more than one file, so the flag keeps the rewrite to the first.
    if (!rewrote) {
      rewrote = true;
      // The new text is longer, so its size gives the change away even if both writes carry the
      // same time stamp.
      write_file(commune(), "new brief, longer");
    }
    return real.rename(from, to);
  };
  {
    atomic::ScopedOps scoped(ops);
    auto got = pulse(kNow);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
  }
  ASSERT_TRUE(rewrote);
  // The old brief was merged, but the file at the name is no longer what was read, so the pulse
  // must not remove it.
  EXPECT_EQ(read_file(commune()), "new brief, longer");

  auto next = pulse(kNow + 1000);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_TRUE(read_file(live_file()).ends_with("\nnew brief, longer"));
  EXPECT_FALSE(fs::exists(commune()));
}

TEST_F(Ingest, MoreDoneIsTakenOnce) {
  EXPECT_FALSE(take_more_done("quill"));
  fs::path marker = *perch::more_done_path("quill");
  fs::create_directories(marker.parent_path());
  write_file(marker, "");
  // Taking the marker also removes it, so one marker is answered with true once.
  EXPECT_TRUE(take_more_done("quill"));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(take_more_done("quill"));

  fs::path nested = *perch::more_done_path("quill-psyche", "quill");
  fs::create_directories(nested.parent_path());
  write_file(nested, "");
  // The marker lies in the nested perch, and asking for the parent must not find or use it up; the
  // next line shows that it is still there.
  EXPECT_FALSE(take_more_done("quill"));
  EXPECT_TRUE(take_more_done("quill-psyche", "quill"));
  // A name that is not one path component gives false, the same answer as no marker.
  EXPECT_FALSE(take_more_done("../x"));
}

}  // namespace
}  // namespace zor::ingest

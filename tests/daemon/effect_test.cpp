#include "daemon/core/effect.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace zor::effect {
namespace {

namespace fs = std::filesystem;
using zor::testing::read_file;
using zor::testing::TempDir;
using zor::testing::write_file;

class Journal : public ::testing::Test {
 protected:
  fs::path path() const { return dir_.path() / "home" / "daemon-effects.log"; }
  std::shared_ptr<EffectJournal> open_ok() {
    auto j = EffectJournal::open(path());
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : nullptr;
  }
  // Runs key (scope, op) and counts the calls of its effect in calls_.
  IoResult<bool> run(EffectJournal& j, uint64_t scope, uint64_t op, EffectKind kind) {
    return j.run(scope, op, kind, [&]() -> IoResult<void> {
      ++calls_;
      return {};
    });
  }
  void seed(std::string_view text) {
    fs::create_directories(path().parent_path());
    write_file(path(), text);
  }

  TempDir dir_;
  int calls_ = 0;
};

TEST_F(Journal, ReplaysFixtureFiles) {
  struct Case {
    std::string file;
    Key key;
    bool done;
    bool pending;
  };
  std::vector<Case> cases = {
      {"PENDING 0 7 net-dial\n", {0, 7}, false, true},
      {"DONE 0 7\n", {0, 7}, true, false},
      {"PENDING 0 7 net-dial\nDONE 0 7\n", {0, 7}, true, false},
      {"DONE 0 7\nPENDING 0 7 net-dial\n", {0, 7}, true, false},
      {"  DONE\t0    7  \n", {0, 7}, true, false},
      {"\tPENDING  3\t8\n", {3, 8}, false, true},
      {"done 0 7\n", {0, 7}, false, false},
      {"DONE 7\n", {0, 7}, false, false},
      {"DONE x 7\n", {0, 7}, false, false},
      {"DONE 0 -7\n", {0, 7}, false, false},
      {"DONE 0 18446744073709551616\n", {0, 0}, false, false},
      {"DONE 18446744073709551615 1\n", {18446744073709551615u, 1}, true, false},
      {"\n\nnoise\nDONE 0 7 extra words\n", {0, 7}, true, false},
      // A last line without its line feed is a torn write.
      {"DONE 0 1", {0, 1}, false, false},
      {"PENDING 0 1 net-dial\nDONE 0 1", {0, 1}, false, true},
  };
  for (const auto& c : cases) {
    seed(c.file);
    auto j = open_ok();
    ASSERT_TRUE(j);
    EXPECT_EQ(j->is_done(c.key), c.done) << c.file;
    EXPECT_EQ(j->is_pending(c.key), c.pending) << c.file;
  }
}

TEST_F(Journal, OpenCreatesFolderAndFileAndRefusesNonText) {
  auto j = open_ok();
  ASSERT_TRUE(j);
  EXPECT_TRUE(fs::exists(path()));
  EXPECT_EQ(read_file(path()), "");
  EXPECT_FALSE(j->is_done({0, 1}));

  seed("DONE 0 1\n\xff\xfe\n");
  auto bad = EffectJournal::open(path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), IoKind::InvalidData);
}

TEST_F(Journal, TornLineIsClosedAndNeverCountsLater) {
  // While another journal holds the file it is not compacted, so the closed fragment stays in it.
  seed("PENDING 0 17 net-send\n");
  auto holder = open_ok();
  ASSERT_TRUE(holder);
  {
    std::ofstream torn(path(), std::ios::app | std::ios::binary);
    torn << "DONE 0 1";
  }
  for (int i = 0; i < 2; ++i) {
    auto j = open_ok();
    ASSERT_TRUE(j);
    EXPECT_FALSE(j->is_done({0, 1}));
    EXPECT_TRUE(j->is_pending({0, 17}));
  }
  EXPECT_EQ(read_file(path()), "PENDING 0 17 net-send\nDONE 0 1#\n");
  // Appends after the repair stay whole lines of their own.
  auto j = open_ok();
  ASSERT_TRUE(run(*j, 0, 1, EffectKind::NetSend));
  EXPECT_EQ(read_file(path()), "PENDING 0 17 net-send\nDONE 0 1#\nPENDING 0 1 net-send\nDONE 0 1\n");

  // Alone with the file, an opener drops the fragment with the rest of what replay does not need.
  holder.reset();
  j.reset();
  seed("PENDING 0 17 net-send\nDONE 0 1");
  auto alone = open_ok();
  EXPECT_FALSE(alone->is_done({0, 1}));
  EXPECT_EQ(read_file(path()), "PENDING 0 17 net-send\n");
}

TEST_F(Journal, OpenCompactsToWhatReplayNeeds) {
  // Complete pairs keep their DONE line, repeats and failed attempts of a done key go, a key left
  // pending keeps one PENDING line, and noise goes; the kept lines stay as they were, in order.
  seed(
      "PENDING 0 1 net-dial\nDONE 0 1\n"
      "PENDING 0 2 net-send\nPENDING 0 2 net-send\nDONE  0\t2 extra\nDONE 0 2\n"
      "PENDING 0 3 net-dial\n# note\n\nDONE 0 x\nPENDING 0 3 net-dial\n"
      "DONE 0 4\nPENDING 0 4 net-send\n");
  auto j = open_ok();
  ASSERT_TRUE(j);
  const std::string compact = "DONE 0 1\nDONE  0\t2 extra\nPENDING 0 3 net-dial\nDONE 0 4\n";
  EXPECT_EQ(read_file(path()), compact);
  for (Key k : {Key{0, 1}, Key{0, 2}, Key{0, 4}}) EXPECT_TRUE(j->is_done(k)) << k.op_id;
  EXPECT_TRUE(j->is_pending({0, 3}));
  EXPECT_FALSE(j->is_done({0, 3}));
  EXPECT_TRUE(*run(*j, 0, 2, EffectKind::NetSend));
  EXPECT_EQ(calls_, 0);

  // A compact file is left as it is.
  j.reset();
  auto again = open_ok();
  EXPECT_EQ(read_file(path()), compact);
}

TEST_F(Journal, CompactionNeverCutsOffAJournalThatHoldsTheFile) {
  seed("PENDING 0 1 net-send\nDONE 0 1\n");
  auto first = open_ok();
  ASSERT_TRUE(first);
  ASSERT_FALSE(*run(*first, 0, 2, EffectKind::NetSend));
  // This file could be compacted, but the first journal still appends to it: a second opener that
  // put a new file in its place would leave the first one writing into a file nobody reads.
  auto second = open_ok();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_done({0, 2}));
  ASSERT_FALSE(*run(*first, 0, 3, EffectKind::NetSend));
  second.reset();
  first.reset();
  auto third = open_ok();
  for (uint64_t op : {1, 2, 3}) EXPECT_TRUE(third->is_done({0, op})) << op;
}

TEST_F(Journal, LineTornByAFailedAppendCannotSwallowTheNext) {
  auto j = open_ok();
  ASSERT_TRUE(j);
  ASSERT_TRUE(run(*j, 0, 1, EffectKind::NetSend));
  const auto size = fs::file_size(path());

  // A file-size limit stops the next PENDING line part way, as a full disk would.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = size + 5;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto failed = run(*j, 0, 6, EffectKind::NetSend);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &saved, nullptr), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls_, 1);

  ASSERT_TRUE(run(*j, 0, 5, EffectKind::NetSend));
  auto reopened = open_ok();
  EXPECT_TRUE(reopened->is_done({0, 5}));
  EXPECT_FALSE(reopened->is_pending({0, 6}));
}

TEST_F(Journal, DurableRunWritesTwoLinesAndSkipsRepeats) {
  auto j = open_ok();
  ASSERT_TRUE(j);
  auto first = run(*j, 0, 42, EffectKind::NetSend);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_EQ(read_file(path()), "PENDING 0 42 net-send\nDONE 0 42\n");
  // One key space for every network kind.
  auto again = run(*j, 0, 42, EffectKind::NetDial);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(read_file(path()), "PENDING 0 42 net-send\nDONE 0 42\n");

  // A completed durable key survives a reopen.
  auto reopened = open_ok();
  EXPECT_TRUE(*run(*reopened, 0, 42, EffectKind::NetSend));
  EXPECT_EQ(calls_, 1);

  // A key only pending after a replay runs again, with a fresh PENDING line.
  seed("PENDING 0 7 net-dial\n");
  auto pending = open_ok();
  EXPECT_FALSE(*run(*pending, 0, 7, EffectKind::NetDial));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(read_file(path()), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST_F(Journal, SessionInputIsRememberedInMemoryOnly) {
  auto j = open_ok();
  EXPECT_FALSE(*run(*j, 3, 1, EffectKind::Pty));
  EXPECT_TRUE(*run(*j, 3, 1, EffectKind::Pty));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(read_file(path()), "");
  auto reopened = open_ok();
  EXPECT_FALSE(*run(*reopened, 3, 1, EffectKind::Pty));
  EXPECT_EQ(calls_, 2);
}

TEST_F(Journal, FailedEffectStaysPendingAndRunsAgain) {
  auto j = open_ok();
  auto failed = j->run(0, 5, EffectKind::NetDial, [] { return IoResult<void>(tl::unexpected(IoError(IoKind::TimedOut, "peer slow"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "peer slow");
  EXPECT_TRUE(j->is_pending({0, 5}));
  EXPECT_FALSE(*run(*j, 0, 5, EffectKind::NetDial));
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(read_file(path()), "PENDING 0 5 net-dial\nPENDING 0 5 net-dial\nDONE 0 5\n");
}

TEST_F(Journal, PendingLineIsOnDiskBeforeTheEffect) {
  auto j = open_ok();
  std::string seen;
  ASSERT_TRUE(j->run(0, 9, EffectKind::NetDial, [&]() -> IoResult<void> {
    seen = read_file(path());
    return {};
  }));
  EXPECT_EQ(seen, "PENDING 0 9 net-dial\n");
}

TEST_F(Journal, ConcurrentRunsOfOneKeyPerformItOnce) {
  auto j = open_ok();
  std::atomic<int> performed{0};
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto r = j->run(0, 77, EffectKind::NetSend, [&]() -> IoResult<void> {
        ++performed;
        // Long enough that the other runs arrive while this one is in progress.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return {};
      });
      ASSERT_TRUE(r);
      if (!*r) ++fresh;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(performed.load(), 1);
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(read_file(path()), "PENDING 0 77 net-send\nDONE 0 77\n");
}

TEST_F(Journal, ConcurrentRunsOfManyKeysEachFindTheirLinesWritten) {
  auto j = open_ok();
  ASSERT_TRUE(j);
  constexpr uint64_t kThreads = 8, kRuns = 25;
  std::atomic<int> misplaced{0};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kRuns; ++i) {
        const uint64_t op = t * 1000 + i;
        auto r = j->run(0, op, EffectKind::NetSend, [&]() -> IoResult<void> {
          if (read_file(path()).find(fmt::format("PENDING 0 {} net-send\n", op)) == std::string::npos) ++misplaced;
          return {};
        });
        if (!r || *r) ++misplaced;
        if (read_file(path()).find(fmt::format("DONE 0 {}\n", op)) == std::string::npos) ++misplaced;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(misplaced.load(), 0);

  // Whole lines only, two per key, and the PENDING line first.
  std::map<uint64_t, std::string> seen;
  std::istringstream lines(read_file(path()));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string record;
    uint64_t scope = 0, op = 0;
    words >> record >> scope >> op;
    std::string whole = record == "PENDING" ? fmt::format("PENDING 0 {} net-send", op) : fmt::format("DONE 0 {}", op);
    seen[op] += line == whole ? record.substr(0, 1) : "?";
  }
  EXPECT_EQ(seen.size(), kThreads * kRuns);
  for (const auto& [op, marks] : seen) EXPECT_EQ(marks, "PD") << op;
  auto reopened = open_ok();
  for (uint64_t t = 0; t < kThreads; ++t)
    for (uint64_t i = 0; i < kRuns; ++i) EXPECT_TRUE(reopened->is_done({0, t * 1000 + i}));
}

TEST_F(Journal, ProcessKilledMidEffectLeavesTheKeyToRetry) {
  fs::create_directories(path().parent_path());
  auto pipe = process::make_pipe();
  ASSERT_TRUE(pipe);
  auto child = process::spawn({.program = ZOR_TEST_HELPER,
                               .args = {"effect-hang", path().string()},
                               .out = process::Stdio::fd(pipe->second.get())});
  ASSERT_TRUE(child) << child.error().message();
  pipe->second.reset();
  char buf[16] = {};
  ASSERT_GT(::read(pipe->first.get(), buf, sizeof buf), 0);  // "running": PENDING is written
  ASSERT_TRUE(child->kill(SIGKILL));
  EXPECT_EQ(child->wait()->signal, SIGKILL);

  auto j = open_ok();
  EXPECT_TRUE(j->is_pending({0, 9}));
  EXPECT_FALSE(j->is_done({0, 9}));
  EXPECT_FALSE(*run(*j, 0, 9, EffectKind::NetDial));
  EXPECT_EQ(calls_, 1);
}

TEST(EffectKind, NamesAndDurability) {
  EXPECT_EQ(name(EffectKind::Pty), "pty");
  EXPECT_EQ(name(EffectKind::Spool), "spool");
  EXPECT_EQ(name(EffectKind::Registry), "registry");
  EXPECT_EQ(name(EffectKind::NetDial), "net-dial");
  EXPECT_EQ(name(EffectKind::NetSend), "net-send");
  EXPECT_FALSE(is_durable(EffectKind::Pty));
  EXPECT_TRUE(is_durable(EffectKind::Spool));
}

}  // namespace
}  // namespace zor::effect

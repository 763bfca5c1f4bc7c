/*
 * Checks that the epoch counter gives out rising numbers without repeats, across counter objects
 * and across processes. The value lives as decimal text in a file: load reads it, and bump stores
 * and returns the next one. The tests cover a first use, odd file contents, failed and overflowing
 * bumps, and several processes bumping at once.
 */
#include "store/epoch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>
#include <sstream>

#include "store/atomic.hpp"
#include "store/child.hpp"
#include "store/perch.hpp"
#include "support/support.hpp"

namespace zor::epoch {
namespace {

using zor::testing::Child;
using zor::testing::read_file;
using zor::testing::TempHome;
using zor::testing::write_file;

class Epoch : public TempHome {};

TEST_F(Epoch, FreshCounterCreatesItsFolderAndFile) {
  EpochCounter c = EpochCounter::load();
  EXPECT_EQ(c.current(), 0u);
  ASSERT_EQ(c.bump().value(), 1u);
  EXPECT_EQ(read_file(perch::epoch_path()), "1");
  struct stat st;
  ASSERT_EQ(::stat(perch::identity_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((perch::identity_dir() / ".epoch.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(EpochCounter::load().current(), 1u);
}

TEST_F(Epoch, FileTexts) {
  // Surrounding whitespace and a single plus sign are accepted. Other text counts as 0, and so
  // does 18446744073709551616, one more than UINT64_MAX.
  const std::pair<std::string, uint64_t> cases[] = {
      {"7\n", 7}, {"  7 ", 7}, {"+7", 7},   {"18446744073709551615", UINT64_MAX},
      {"-1", 0},  {"7x", 0},   {"", 0},     {"18446744073709551616", 0},
      {"++7", 0}, {"\xff", 0}, {"0x10", 0},
  };
  fs::create_directories(perch::identity_dir());
  for (const auto& [text, want] : cases) {
    write_file(perch::epoch_path(), text);
    EXPECT_EQ(EpochCounter::load().current(), want) << text;
  }
}

TEST_F(Epoch, BumpNeverGoesBackOrOverflows) {
  EpochCounter stale = EpochCounter::load();
  EpochCounter fresh = EpochCounter::load();
  ASSERT_EQ(fresh.bump().value(), 1u);
  ASSERT_EQ(fresh.bump().value(), 2u);
  // Opened before the two bumps above, it still continues after them.
  EXPECT_EQ(stale.bump().value(), 3u);

  {
    // With the rename failing, the new value cannot replace the file, so both the object and the
    // file must stay at 3.
    atomic::ScopedOps fail(
        {.rename = [](const auto&, const auto&) -> IoResult<void> { return errno_fail(EIO); }});
    EXPECT_FALSE(stale.bump());
  }
  EXPECT_EQ(stale.current(), 3u);
  EXPECT_EQ(read_file(perch::epoch_path()), "3");

  // At the largest value a bump must fail and leave the file alone; wrapping round to 0 would hand
  // out old numbers again.
  write_file(perch::epoch_path(), "18446744073709551615");
  auto r = EpochCounter::load().bump();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "epoch counter overflowed u64 — unreachable in any real lifetime");
  EXPECT_EQ(read_file(perch::epoch_path()), "18446744073709551615");
}

TEST_F(Epoch, ConcurrentProcessesNeverRepeatAValue) {
  std::vector<std::unique_ptr<Child>> children;
  // All four children are started before any output is read, so their bumps can overlap.
  for (int i = 0; i < 4; ++i) {
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"files-epoch-bump", perch::epoch_path().string(), "50"}));
  }
  std::set<uint64_t> all;
  for (auto& c : children) {
    std::istringstream lines(c->read_all());
    uint64_t v, last = 0;
    while (lines >> v) {
      EXPECT_GT(v, last);
      last = v;
      EXPECT_TRUE(all.insert(v).second) << v << " handed out twice";
    }
    // Waited for only after its output has been read to the end, so a child cannot hang on a full
    // pipe.
    int status = c->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Four children times 50 bumps give 200 distinct values above 0; with 200 also the largest, they
  // are exactly 1 to 200, without gaps.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.rbegin(), 200u);
  EXPECT_EQ(EpochCounter::load().current(), 200u);
}

}  // namespace
}  // namespace zor::epoch

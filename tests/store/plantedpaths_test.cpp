// The store's state files, markers, logs and lock files refuse a link or a FIFO planted at their
// names: the link's target stays as it was and nothing waits on the FIFO.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "store/epoch.hpp"
#include "store/history.hpp"
#include "store/info.hpp"
#include "store/spool.hpp"
#include "support/support.hpp"

namespace zor {
namespace {

namespace fs = std::filesystem;
using zor::testing::read_file;
using zor::testing::TempDir;
using zor::testing::write_file;

TEST(PlantedPaths, ALinkAtAStateFileNameIsNotFollowed) {
  struct Case {
    std::string planted;  // relative to the folder
    std::function<void(const fs::path& dir)> run;
  };
  const std::vector<Case> cases = {
      {std::string(spool::kMarkerFile), [](const fs::path& d) { (void)spool::enqueue(d, "a", "b"); }},
      {"log.md", [](const fs::path& d) { EXPECT_FALSE(store::history::append_line(d, "log.md", "line")); }},
      {".epoch.lock", [](const fs::path& d) { EXPECT_FALSE(epoch::EpochCounter::open(d / "epoch").bump()); }},
      {".info.lock",
       [](const fs::path& d) {
         ASSERT_TRUE(info::write_info(d, info::InfoJson::make("a", "s", 1, "1", "running")));
         EXPECT_FALSE(info::set_status(d, "busy"));
       }},
      {"info.json.tmp",
       [](const fs::path& d) { EXPECT_FALSE(info::write_info(d, info::InfoJson::make("a", "s", 1, "1", "x"))); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    write_file(victim, "untouched");
    fs::create_symlink(victim, dir.path() / c.planted);
    c.run(dir.path());
    EXPECT_EQ(read_file(victim), "untouched") << c.planted;
  }
}

TEST(PlantedPaths, AFifoAtATemporaryNameFailsTheWriteAtOnce) {
  TempDir dir;
  const fs::path fifo = dir.path() / "info.json.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto write = std::async(std::launch::async, [&] {
    return info::write_info(dir.path(), info::InfoJson::make("a", "s", 1, "1", "x")).has_value();
  });
  if (write.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Let the stuck writer go before failing, so the test can end.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    write.wait();
    FAIL() << "the write waited for a reader of the FIFO";
  }
  EXPECT_FALSE(write.get());
  EXPECT_FALSE(fs::exists(dir.path() / "info.json"));
}

}  // namespace
}  // namespace zor

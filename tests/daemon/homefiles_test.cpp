// The folders the daemon makes under its home are owner-only under any umask, and its journal
// and markers refuse a link planted at their names.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/effect.hpp"
#include "daemon/start/machineid.hpp"
#include "daemon/host/resting.hpp"
#include "store/perch.hpp"
#include "support/support.hpp"

namespace zor {
namespace {

namespace fs = std::filesystem;
using zor::testing::read_file;
using zor::testing::ScopedUmask;
using zor::testing::TempDir;
using zor::testing::write_file;

struct Creator {
  std::string what;
  std::function<void()> run;
};

const std::vector<Creator> kCreators = {
    {"effect journal", [] { ASSERT_TRUE(effect::EffectJournal::open(perch::home_dir() / "daemon-effects.log")); }},
    {"machine id", [] { ASSERT_TRUE(machineid::machine_id_file()); }},
    {"advertise-now", [] { resting::touch_advertise_now(); }},
    {"rest marker", [] { ASSERT_TRUE(resting::touch_marker(perch::home_dir() / "rest" / "deep" / "marker")); }},
};

TEST(HomeFiles, EveryFolderMadeUnderTheHomeIsOwnerOnlyUnderUmaskZero) {
  for (const auto& c : kCreators) {
    TempDir tmp;
    zor::testing::ScopedEnv env;
    env.set("ZOR_HOME", (tmp.path() / "home").string());
    {
      ScopedUmask open_to_all(0);
      c.run();
    }
    size_t folders = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      if (!e.is_directory()) continue;
      ++folders;
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what << ": " << e.path();
    }
    EXPECT_GE(folders, 1u) << c.what;
  }
}

TEST(HomeFiles, ALinkAtTheJournalOrAMarkerIsRefusedAndItsTargetUntouched) {
  TempDir tmp;
  zor::testing::ScopedEnv env;
  env.set("ZOR_HOME", tmp.path().string());
  fs::create_directories(perch::identity_dir());
  const fs::path victim = tmp.path() / "victim";
  write_file(victim, "untouched\n");

  fs::create_symlink(victim, perch::home_dir() / "daemon-effects.log");
  EXPECT_FALSE(effect::EffectJournal::open(perch::home_dir() / "daemon-effects.log"));
  fs::create_symlink(victim, perch::identity_dir() / "advertise-now");
  resting::touch_advertise_now();
  EXPECT_EQ(read_file(victim), "untouched\n");
}

}  // namespace
}  // namespace zor

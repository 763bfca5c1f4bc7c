// The folders and files the daemon makes under its home are owner-only under any umask, and its
// journal and markers refuse a link planted at their names.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/core/broker.hpp"
#include "daemon/core/effect.hpp"
#include "daemon/start/machineid.hpp"
#include "daemon/host/resting.hpp"
#include "platform/dirs.hpp"
#include "store/history.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "store/spool.hpp"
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

// The paths are worked out when an entry runs, not when the list is built, so each run follows the
// ZOR_HOME set for it. A failed ASSERT leaves only its own lambda; the test goes on to scan what
// was made.
const std::vector<Creator> kCreators = {
    {"effect journal", [] { ASSERT_TRUE(effect::EffectJournal::open(perch::home_dir() / "daemon-effects.log")); }},
    {"machine id", [] { ASSERT_TRUE(machineid::machine_id_file()); }},
    {"advertise-now", [] { resting::touch_advertise_now(); }},
    {"rest marker", [] { ASSERT_TRUE(resting::touch_marker(perch::home_dir() / "rest" / "deep" / "marker")); }},
    {"agent record and its lock",
     [] {
       const auto dir = perch::home_dir() / "owlery" / "a1";
       ASSERT_TRUE(dirs::create_all(dir));
       ASSERT_TRUE(info::write_info(dir, info::InfoJson::make("a1", "epoch-ms:1", 1, "1", "psyche")));
       ASSERT_TRUE(info::set_status(dir, "online"));
     }},
    {"history log", [] { ASSERT_TRUE(store::history::append_line(perch::home_dir() / "history", "log.md", "line")); }},
    {"spool store", [] { ASSERT_TRUE(spool::enqueue(perch::home_dir() / "spool", "peer", "hello")); }},
    // The second broker on the same home opens the journal and the socket's lock file the first made.
    {"broker bound twice",
     [] {
       // The pid keeps test processes running at the same time off each other's socket name.
       const std::string name = fmt::format("zor-homefiles-{}.sock", ::getpid());
       for (int i = 0; i < 2; ++i) {
         auto bound = broker::Broker::bind(name);
         ASSERT_TRUE(bound) << "bind " << i << ": " << bound.error().message();
       }
     }},
};

TEST(HomeFiles, EveryFolderAndFileMadeUnderTheHomeIsOwnerOnlyUnderAnyUmask) {
  // Mask 0000 removes nothing, so a mode asked for too widely shows. 0277 takes the owner's write
  // bit, turning 0700 into 0500 and 0600 into 0400, and 0777 takes everything, so modes left to
  // the umask come out too narrow.
  for (mode_t mask : {0000, 0277, 0777}) {
    for (const auto& c : kCreators) {
      TempDir tmp;
      zor::testing::ScopedEnv env;
      env.set("ZOR_HOME", (tmp.path() / "home").string());
      {
        // The mask covers only the creator. The temporary folder is made before it and the scan
        // runs after it is restored, so neither is affected.
        ScopedUmask u(mask);
        c.run();
      }
      size_t folders = 0, files = 0;
      for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
        struct stat st {};
        // lstat looks at the entry itself, so a link would be judged by its own mode and not by
        // its target's.
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
          ++folders;
          // The 07777 mask takes in the setuid, setgid and sticky bits, which must be clear as
          // well.
          EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what << " umask " << mask << ": " << e.path();
        } else {
          ++files;
          EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what << " umask " << mask << ": " << e.path();
        }
      }
      // Without these two counts a creator that made nothing would pass.
      EXPECT_GE(folders, 1u) << c.what;
      EXPECT_GE(files, 1u) << c.what;
    }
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
  // This call gives no result to check, so the comparison below stands for it and for the journal:
  // both links point at the same file.
  resting::touch_advertise_now();
  EXPECT_EQ(read_file(victim), "untouched\n");
}

}  // namespace
}  // namespace zor

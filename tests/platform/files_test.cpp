// Folder creation under any umask, and the opening of state files past planted links and FIFOs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/dirs.hpp"
#include "platform/regfile.hpp"
#include "support/support.hpp"

namespace zor {
namespace {

namespace fs = std::filesystem;
using zor::testing::read_file;
using zor::testing::ScopedUmask;
using zor::testing::TempDir;
using zor::testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Dirs, NewFoldersAreExactlyTheModeWhateverTheUmask) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "old");
  ::chmod((tmp.path() / "old").c_str(), 0755);
  for (mode_t mask : {0000, 0022, 0177, 0277, 0777}) {
    ScopedUmask u(mask);
    const fs::path top = tmp.path() / "old" / ("new" + std::to_string(mask));
    ASSERT_TRUE(dirs::create_all(top / "a" / "b"));
    for (const fs::path& p : {top, top / "a", top / "a" / "b"}) EXPECT_EQ(mode_of(p), 0700u) << p << " umask " << mask;
  }
  EXPECT_EQ(mode_of(tmp.path() / "old"), 0755u) << "a folder that was there keeps its mode";
}

TEST(RegFile, RefusesWhatIsNotARegularFileWithoutFollowingOrWaiting) {
  TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  write_file(victim, "untouched");
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(victim, link);
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = tmp.path() / "folder";
  fs::create_directory(folder);

  struct Case {
    fs::path path;
    int flags;
  };
  for (const Case& c : {Case{link, O_WRONLY | O_CREAT | O_TRUNC}, Case{link, O_RDWR | O_APPEND | O_CREAT},
                        Case{fifo, O_WRONLY | O_CREAT | O_TRUNC}, Case{fifo, O_RDWR | O_CREAT},
                        Case{folder, O_RDONLY}}) {
    auto fd = regfile::open(c.path, c.flags);
    EXPECT_FALSE(fd) << c.path << " flags " << c.flags;
  }
  EXPECT_EQ(read_file(victim), "untouched");

  // A regular file is opened blocking unless asked otherwise, and created owner-only.
  const fs::path made = tmp.path() / "made";
  auto fd = regfile::open(made, O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(mode_of(made), 0600u);
}

// Whoever opens a file to create it says what its mode is: the umask takes nothing from a new
// file, and one an earlier run left with another mode gets the mode back.
TEST(RegFile, AFileOpenedToBeCreatedHasExactlyItsModeWhateverTheUmask) {
  TempDir tmp;
  const fs::path left = tmp.path() / "left";
  write_file(left, "kept");
  ASSERT_EQ(::chmod(left.c_str(), 0644), 0);
  for (mode_t mask : {0000, 0022, 0277, 0777}) {
    ScopedUmask u(mask);
    const fs::path made = tmp.path() / ("made" + std::to_string(mask));
    ASSERT_TRUE(regfile::open(made, O_RDWR | O_CREAT)) << "umask " << mask;
    EXPECT_EQ(mode_of(made), 0600u) << "umask " << mask;
  }
  ASSERT_TRUE(regfile::open(left, O_WRONLY | O_APPEND | O_CREAT));
  EXPECT_EQ(mode_of(left), 0600u);
  EXPECT_EQ(read_file(left), "kept");
  // Opened without O_CREAT, a file keeps whatever mode it has.
  ASSERT_EQ(::chmod(left.c_str(), 0640), 0);
  ASSERT_TRUE(regfile::open(left, O_RDONLY));
  EXPECT_EQ(mode_of(left), 0640u);
}

}  // namespace
}  // namespace zor

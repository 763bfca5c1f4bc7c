#include "daemon/start/machineid.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace zor::machineid {
namespace {

using zor::testing::read_file;
using zor::testing::write_file;

class MachineId : public zor::testing::TempHome {
 protected:
  std::filesystem::path id_file() const { return home() / "identity" / "machine-id"; }
  std::filesystem::path src(const char* name, const std::string& text) {
    auto p = home() / name;
    write_file(p, text);
    return p;
  }
};

TEST_F(MachineId, HashVectorsAndTrimming) {
  EXPECT_EQ(hash_machine_guid("abc"), "3b6859d50749a34441b529a2cb282da07935b393173aeb8ddb192a6d8d22c04f");
  EXPECT_EQ(hash_machine_guid("  abc\n"), hash_machine_guid("abc"));
}

TEST_F(MachineId, GuidSourceWinsAndTheFileIsNotTouched) {
  auto guid = src("mid", "0123456789abcdef0123456789ABCDEF\n");
  auto id = machine_id({home() / "absent", src("bad", "uninitialized\n"), guid});
  EXPECT_EQ(id, "b9a1f6c083789e5b0bf4198b9147f869c057cd2b9d3571e7a3ba4d63dfb61fca");
  EXPECT_FALSE(std::filesystem::exists(id_file()));
}

TEST_F(MachineId, FileIsCreatedOnceAndStable) {
  auto first = machine_id({home() / "absent"});
  ASSERT_TRUE(first);
  std::string text = read_file(id_file());
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*first, hash_machine_guid(text));
  EXPECT_EQ(machine_id({home() / "absent"}), first);
  struct stat st {};
  ASSERT_EQ(::stat(id_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MachineId, BlankOrNonUtf8FileIsReplacedPaddedIdIsKept) {
  std::filesystem::create_directories(id_file().parent_path());
  for (const char* bad : {"  \n\t", "\xff\xfe"}) {
    write_file(id_file(), bad);
    auto fresh = machine_id_file();
    ASSERT_TRUE(fresh) << bad;
    EXPECT_EQ(read_file(id_file()), *fresh);
  }
  write_file(id_file(), "  my-id \n");
  EXPECT_EQ(machine_id_file(), "my-id");
  EXPECT_EQ(read_file(id_file()), "  my-id \n");
}

TEST_F(MachineId, UnreadableFileIsNotReplaced) {
  std::filesystem::create_directories(id_file());  // a directory where the file should be
  EXPECT_FALSE(machine_id({home() / "absent"}));
  EXPECT_TRUE(std::filesystem::is_directory(id_file()));
}

}  // namespace
}  // namespace zor::machineid

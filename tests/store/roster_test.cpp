/*
 * Checks the roster of known machines, its JSON file and the rules for merging entries. The Roster
 * tests work in a temporary home and follow the file through load and save: unreadable content
 * loads as an empty store, and the next save sets the damaged file aside before writing. The
 * RosterMerge tests work in memory only, where public key and subnet together identify a member
 * and the lease epoch decides which version wins. The last test covers the machine's default
 * label.
 */
#include "store/roster.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "store/perch.hpp"
#include "support/support.hpp"

namespace zor::roster {
namespace {

using zor::testing::read_file;
using zor::testing::StderrCapture;
using zor::testing::TempHome;
using zor::testing::write_file;

class Roster : public TempHome {};

// Machine id, address and last-seen time are fixed, so entries differ only in identity, epoch and
// label.
RosterEntry entry(std::string pubkey, std::string subnet, uint64_t epoch, std::string label = "box") {
  return {std::move(pubkey), std::move(subnet), std::move(label), "mid", std::nullopt, "1700000000", epoch};
}

const char* kEntryText =
    R"({"pubkey_hex":"ab","subnet":"home","label":"box","machine_id":"m","last_seen":"5","lease_epoch":3})";

// One bad item spoils the whole file. The texts cover a missing label, a repeated key at either
// level, a negative and a fractional epoch, and invalid UTF-8 in a tombstone. Loading reports no
// error, so callers see the same empty store as for an absent file.
TEST_F(Roster, UnreadableFilesLoadEmpty) {
  fs::path path = perch::roster_path();
  EXPECT_EQ(RosterStore::load(), RosterStore{});
  const std::string damaged[] = {
      "",
      "not json",
      R"({"members":[{"pubkey_hex":"ab","subnet":"home","machine_id":"m","last_seen":"5","lease_epoch":3}]})",
      R"({"members":[{"pubkey_hex":"ab","subnet":"home","label":"a","label":"b","machine_id":"m","last_seen":"5","lease_epoch":3}]})",
      R"({"members":[{"pubkey_hex":"ab","subnet":"home","label":"a","machine_id":"m","last_seen":"5","lease_epoch":-1}]})",
      R"({"members":[{"pubkey_hex":"ab","subnet":"home","label":"a","machine_id":"m","last_seen":"5","lease_epoch":1.5}]})",
      R"({"members":[],"members":[]})",
      "{\"members\":[],\"tombstones\":[{\"pubkey_hex\":\"\xff\",\"subnet\":\"s\",\"stamp\":\"x\"}]}",
  };
  fs::create_directories(path.parent_path());
  for (const auto& text : damaged) {
    write_file(path, text);
    EXPECT_EQ(RosterStore::load(), RosterStore{}) << text;
  }
  write_file(path, "{}");
  EXPECT_EQ(RosterStore::load(), RosterStore{});
  // There is no "tombstones" key here and the member still loads, so that list may be left out. A
  // missing address reads as nullopt.
  write_file(path, std::string(R"({"members":[)") + kEntryText + "]}");
  RosterStore loaded = RosterStore::load();
  ASSERT_EQ(loaded.members.size(), 1u);
  EXPECT_EQ(loaded.members[0], (RosterEntry{"ab", "home", "box", "m", std::nullopt, "5", 3}));
}

TEST_F(Roster, SavedFileBytes) {
  // Saves into a home with no roster yet. Both lists are written even when empty, and folder and
  // file are open to their owner only.
  ASSERT_TRUE(RosterStore{}.save());
  EXPECT_EQ(read_file(perch::roster_path()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  struct stat st;
  ASSERT_EQ(::stat(perch::identity_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(perch::roster_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A null address and an unknown key are gone after the next save.
  write_file(
      perch::roster_path(),
      R"({"x":1,"members":[{"pubkey_hex":"ab","subnet":"home","label":"box","machine_id":"m","address":null,"last_seen":"5","lease_epoch":3,"extra":true}],"tombstones":[{"pubkey_hex":"cd","subnet":"home","stamp":"s1"}]})");
  RosterStore s = RosterStore::load();
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_FALSE(s.members[0].address);
  s.members.push_back(entry("ef", "work", 9));
  // The address is free-form JSON: its keys stay in the order they came, "id" before "addrs", and
  // it is indented along with the rest.
  s.members.back().address = fields::Json::parse(R"({"id":"ef","addrs":[{"Relay":"r"}]})");
  ASSERT_TRUE(s.save());
  EXPECT_EQ(read_file(perch::roster_path()), R"({
  "members": [
    {
      "pubkey_hex": "ab",
      "subnet": "home",
      "label": "box",
      "machine_id": "m",
      "last_seen": "5",
      "lease_epoch": 3
    },
    {
      "pubkey_hex": "ef",
      "subnet": "work",
      "label": "box",
      "machine_id": "mid",
      "address": {
        "id": "ef",
        "addrs": [
          {
            "Relay": "r"
          }
        ]
      },
      "last_seen": "1700000000",
      "lease_epoch": 9
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "cd",
      "subnet": "home",
      "stamp": "s1"
    }
  ]
})");
  EXPECT_EQ(RosterStore::load(), s);
}

// An incoming entry replaces the stored one only if its epoch is higher. Against 5, both 5 and 4
// are kept out and 6 gets in. The replacement takes the old position, so "bb" stays at index 1.
// Keys compare by exact case, so "AA" is another member, and so is "aa" in another subnet.
TEST(RosterMerge, LeaseEpochDecides) {
  RosterStore s;
  EXPECT_EQ(s.merge_entry(entry("aa", "home", 5)), MergeOutcome::Added);
  EXPECT_EQ(s.merge_entry(entry("bb", "home", 1)), MergeOutcome::Added);
  EXPECT_EQ(s.merge_entry(entry("aa", "home", 5, "other label")), MergeOutcome::Kept);
  EXPECT_EQ(s.merge_entry(entry("aa", "home", 4, "older")), MergeOutcome::Kept);
  EXPECT_EQ(s.members[0].label, "box");
  EXPECT_EQ(s.merge_entry(entry("aa", "home", 6, "newer")), MergeOutcome::Replaced);
  EXPECT_EQ(s.members[0].label, "newer");
  EXPECT_EQ(s.members[1].pubkey_hex, "bb");
  EXPECT_EQ(s.merge_entry(entry("AA", "home", 1)), MergeOutcome::Added);
  EXPECT_EQ(s.merge_entry(entry("aa", "work", 1)), MergeOutcome::Added);
  // A tombstone does not stop a merge.
  s.tombstone("home", "cc", "t");
  EXPECT_EQ(s.merge_entry(entry("cc", "home", 1)), MergeOutcome::Added);

  // Of two stored items with one identity only the first is compared and replaced.
  RosterStore twice;
  // Epoch 3 would beat the second item's 1, but it is compared with the first item's 5 and so is
  // kept out.
  twice.members = {entry("aa", "home", 5, "first"), entry("aa", "home", 1, "second")};
  EXPECT_EQ(twice.merge_entry(entry("aa", "home", 3)), MergeOutcome::Kept);
  twice.record_member("home", "aa", "recorded", "m", std::nullopt, "1", 0);
  EXPECT_EQ(twice.members[0].label, "recorded");
  EXPECT_EQ(twice.members[1].label, "second");
}

TEST(RosterMerge, RecordMemberAndTombstones) {
  RosterStore s;
  s.members = {entry("aa", "home", 9)};
  s.members[0].address = fields::Json::object();
  // Unlike merge_entry, record_member does not compare epochs: 2 overwrites 9, and the stored
  // address is cleared because none is given.
  s.record_member("home", "aa", "lbl", "mid2", std::nullopt, "77", 2);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0], (RosterEntry{"aa", "home", "lbl", "mid2", std::nullopt, "77", 2}));
  s.record_member("work", "aa", "lbl", "mid2", std::nullopt, "77", 2);
  EXPECT_EQ(s.members.size(), 2u);

  // The result tells whether the member was already tombstoned. A repeat keeps the first stamp,
  // and the member itself stays in the list.
  EXPECT_FALSE(s.tombstone("home", "aa", "first"));
  EXPECT_TRUE(s.tombstone("home", "aa", "second"));
  EXPECT_TRUE(s.is_tombstoned("home", "aa"));
  EXPECT_FALSE(s.is_tombstoned("work", "aa"));
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0].stamp, "first");
  EXPECT_EQ(s.members.size(), 2u);
}

TEST_F(Roster, DamagedFileIsKeptAsideOnSave) {
  fs::path path = perch::roster_path();
  fs::create_directories(path.parent_path());
  // Cut off in the middle of a string, as a write that stopped halfway would leave it.
  const std::string damaged = R"({"members":[{"pubkey_hex":"ab", "seed": "cut off)";
  write_file(path, damaged);
  RosterStore s = RosterStore::load();
  EXPECT_EQ(s, RosterStore{});
  s.members.push_back(entry("aa", "home", 1));
  // Capturing starts before the save, because the notice about the kept file is written to stderr
  // during it.
  StderrCapture err;
  ASSERT_TRUE(s.save());

  std::vector<fs::path> kept;
  // The end of the copy's name is not known in advance, so the folder is searched by prefix;
  // exactly one copy may exist.
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    if (e.path().filename().native().starts_with("roster.json.corrupt-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), damaged);
  EXPECT_EQ(err.text(), "STORE_CORRUPT_KEPT:" + path.string() + " -> " + kept[0].string() + "\n");
  EXPECT_EQ(RosterStore::load(), s);

  // A readable file, or none at all, is simply replaced.
  ASSERT_TRUE(s.save());
  fs::remove(path);
  ASSERT_TRUE(s.save());
  // The whole captured text is compared again: the two later saves must have added no further
  // notice.
  EXPECT_EQ(err.text(), "STORE_CORRUPT_KEPT:" + path.string() + " -> " + kept[0].string() + "\n");
}

// Once COMPUTERNAME is set, it alone decides: a blank or non-UTF-8 value gives no label at all
// instead of falling back to the host name. Only an unset variable leads to the host name.
TEST_F(Roster, DefaultLabel) {
  env().set("COMPUTERNAME", "  build-box\t");
  EXPECT_EQ(default_label(), "build-box");
  env().set("COMPUTERNAME", " \xe3\x80\x80 ");  // blanks only, U+3000 among them
  EXPECT_EQ(default_label(), std::nullopt);
  env().set("COMPUTERNAME", "\xff");
  EXPECT_EQ(default_label(), std::nullopt);
  env().unset("COMPUTERNAME");
  // Zero-filled and one byte longer than the size passed to gethostname, so the text is terminated
  // even if the name fills it.
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, HOST_NAME_MAX), 0);
  std::string want = host;
  EXPECT_EQ(default_label(), want.empty() ? std::nullopt : std::optional<std::string>(want));
}

}  // namespace
}  // namespace zor::roster

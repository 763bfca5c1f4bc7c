/*
 * Tests two JSON stores: one keeps an address value for each peer id, the other decides whether an
 * agent is hidden in a subnet. The first is driven through update(), which loads the file,
 * compares the entry and rewrites only on a change. The second is parsed from text or loaded from
 * a home without a file, then queried.
 */
#include "store/peeraddrs.hpp"

#include <gtest/gtest.h>

#include "store/perch.hpp"
#include "store/visibility.hpp"
#include "support/support.hpp"

namespace zor::peeraddrs {
namespace {

using fields::Json;
using zor::testing::read_file;
using zor::testing::StderrCapture;
using zor::testing::TempHome;
using zor::testing::write_file;

class PeerAddrs : public TempHome {};

TEST_F(PeerAddrs, UpdateWritesSortedEntriesOnlyWhenChanged) {
  fs::path path = PeerAddrStore::path();
  EXPECT_EQ(path, home() / "identity" / "peer-addrs.json");
  // "ff" is stored before "0a" to show that ids are sorted in the file, while the members inside
  // an entry keep their order.
  ASSERT_TRUE(PeerAddrStore::update(path, "ff", Json::parse(R"({"id":"ff","addrs":[{"Ip":"10.0.0.2:7"}]})")));
  ASSERT_TRUE(PeerAddrStore::update(path, "0a", Json::parse(R"({"id":"0a","addrs":[]})")));
  const std::string want = R"({
  "addrs": {
    "0a": {
      "id": "0a",
      "addrs": []
    },
    "ff": {
      "id": "ff",
      "addrs": [
        {
          "Ip": "10.0.0.2:7"
        }
      ]
    }
  }
})";
  EXPECT_EQ(read_file(path), want);

  // The same value with its members in another order is no change: the file is not rewritten.
  write_file(path,
             "{\"addrs\":{\"ff\":{\"addrs\":[{\"Ip\":\"10.0.0.2:7\"}],\"id\":\"ff\"},\"0a\":{\"id\":\"0a\","
             "\"addrs\":[]}},\"x\":1}");
  // Any rewrite would indent the text and drop "x", so identical bytes prove that nothing was
  // written.
  const std::string compact = read_file(path);
  ASSERT_TRUE(PeerAddrStore::update(path, "ff", Json::parse(R"({"id":"ff","addrs":[{"Ip":"10.0.0.2:7"}]})")));
  EXPECT_EQ(read_file(path), compact);

  // A new value replaces its entry, keeps the others, and drops the unknown top-level key.
  ASSERT_TRUE(PeerAddrStore::update(path, "ff", Json::parse(R"({"id":"ff","addrs":[]})")));
  PeerAddrStore s = PeerAddrStore::load_from(path);
  ASSERT_EQ(s.addrs.size(), 2u);
  EXPECT_EQ(s.addrs["ff"], Json::parse(R"({"id":"ff","addrs":[]})"));
  EXPECT_EQ(read_file(path).find("\"x\""), std::string::npos);
}

TEST_F(PeerAddrs, DamagedFileCountsAsEmptyAndIsKept) {
  fs::path path = PeerAddrStore::path();
  fs::create_directories(path.parent_path());
  for (const char* bad : {"[1]", R"({"addrs":[]})", R"({"addrs":{},"addrs":{}})", "{\"addrs\":{}} x"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // A repeated id inside "addrs" takes its last value, unlike a repeated top-level "addrs", which
  // is refused above.
  EXPECT_EQ(parse(R"({"addrs":{"k":1,"k":2}})")->addrs.at("k"), Json(2));
  write_file(path, "{\"addrs\":");
  // The capture has to start before the update, which prints the notice on finding the cut-off
  // file.
  StderrCapture err;
  ASSERT_TRUE(PeerAddrStore::update(path, "aa", Json(1)));
  EXPECT_EQ(read_file(path), "{\n  \"addrs\": {\n    \"aa\": 1\n  }\n}");
  EXPECT_NE(err.text().find("STORE_CORRUPT_KEPT:" + path.string() + " -> "), std::string::npos);
}

TEST(Visibility, OverrideThenNewEndpointRuleThenDefault) {
  auto s = visibility::parse(R"({
    "default_hide": {"quill": true, "sage": false},
    "overrides": {"quill": {"home": false}, "sage": {"work": true}},
    "sync_subnets": {"quill": ["home"]}
  })");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->is_hidden("quill", "home", true));  // override false beats the subnet rule
  EXPECT_TRUE(s->is_hidden("sage", "work", false));   // override true beats default false
  EXPECT_TRUE(s->is_hidden("sage", "home", true));    // other subnet: falls to the subnet rule
  EXPECT_FALSE(s->is_hidden("sage", "home", false));
  EXPECT_TRUE(s->is_hidden("quill", "work", false));  // then to the default
  EXPECT_FALSE(s->is_hidden("nobody", "home", false));
  EXPECT_EQ(s->override_for("sage", "work"), true);
  EXPECT_EQ(s->override_for("sage", "home"), std::nullopt);

  // Without a file the store loads empty, and the new-endpoint rule still hides the agent when the
  // last argument is true.
  visibility::VisibilityStore none = visibility::VisibilityStore::load();
  EXPECT_TRUE(none.is_hidden("quill", "home", true));
  EXPECT_FALSE(none.is_hidden("quill", "home", false));
  // One override that is not a boolean refuses the whole text, while an unknown key is ignored.
  EXPECT_FALSE(visibility::parse(R"({"overrides":{"quill":{"home":1}}})"));
  EXPECT_TRUE(visibility::parse(R"({"other":5})"));
}

}  // namespace
}  // namespace zor::peeraddrs

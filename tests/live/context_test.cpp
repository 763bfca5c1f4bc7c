/*
 * Merges briefs into a context file and checks the marker line that the merge puts on top: source,
 * time and, on a machine with a node key, the node and a version vector. The fixture plants node
 * key, epoch counter and context file as plain files in a temporary home, the tests call
 * merge_into_context or merge_with_vector, and the result is read back as text or through
 * read_context. The epoch file is shared between context files, so the tests watch it too: a
 * suppressed write must not raise it, while a write that fails later already has.
 */
#include "live/context.hpp"

#include <gtest/gtest.h>

#include "proto/identity.hpp"
#include "store/perch.hpp"
#include "support/support.hpp"

namespace zor::context {
namespace {

using zor::testing::read_file;
using zor::testing::StderrCapture;
using zor::testing::TempHome;
using zor::testing::write_file;

class Context : public TempHome {
 protected:
  fs::path file() const { return home() / "live-context.md"; }

  // Gives this machine a node key; its node id.
  std::string install_key() {
    // The file holds the seed and the returned id comes from the public key, so both must be taken
    // from the same generated pair.
    identity::SigningKey key = identity::signing_key_generate();
    fs::create_directories(perch::identity_dir());
    write_file(perch::node_key_path(), identity::hex_encode(key.seed()));
    return identity::node_id_hex(key.public_key());
  }

  void seed_direct(uint64_t at_ms) {
    // The marker has neither node nor vector; with at_ms a test places its next write inside or
    // outside the merge window.
    write_file(file(), "<!-- zor:source=direct zor:routed_at_ms=" + std::to_string(at_ms) + " -->\nby hand");
  }
};

TEST_F(Context, WriteWithoutNodeKeyStampsOnlySourceAndTime) {
  auto out = merge_into_context(file(), "first brief", ProvenanceSource::Llm, 1000000, 2000);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, MergeOutcome::written(1000000));
  EXPECT_EQ(read_file(file()), "<!-- zor:source=llm zor:routed_at_ms=1000000 -->\nfirst brief");
  // Without a node there is no entry to count for, so the epoch file is not even created.
  EXPECT_FALSE(fs::exists(perch::epoch_path()));
}

TEST_F(Context, WriteWithNodeKeyRaisesTheEpochIntoTheVector) {
  std::string node = install_key();
  // Starting from 4, the write must take 5 and leave the same number in the vector and in the
  // counter file.
  write_file(perch::epoch_path(), "4");
  ASSERT_TRUE(merge_into_context(file(), "one", ProvenanceSource::Llm, 1000000, 2000));
  EXPECT_EQ(read_file(file()), "<!-- zor:source=llm zor:routed_at_ms=1000000 zor:node=" + node +
                                   " zor:vector=" + node + ":5 -->\none");
  EXPECT_EQ(read_file(perch::epoch_path()), "5");

  // The epoch counter is the machine's, so a second file's write goes on from it.
  fs::path other = home() / "project-context.md";
  ASSERT_TRUE(merge_into_context(other, "two", ProvenanceSource::Llm, 1000001, 2000));
  auto marker = read_context(other);
  ASSERT_TRUE(marker);
  // The new file has no older vector to carry, so it holds this machine's entry alone: 5 went to
  // the first write, 6 to this one.
  EXPECT_EQ(marker->vector, (VersionVector{{node, 6}}));
}

TEST_F(Context, CarriesTheOldVectorAndFoldsInTheIncomingOne) {
  std::string node = install_key();
  write_file(file(), "<!-- zor:source=llm zor:routed_at_ms=5 zor:vector=aa:3,zz:1 -->\nold body\n");
  auto out = merge_with_vector(file(), "new body", ProvenanceSource::Llm, 15, 2000,
                               VersionVector{{"aa", 1}, {"bb", 7}});
  ASSERT_TRUE(out) << out.error().message();
  auto marker = read_context(file());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->routed_at_ms, 15u);
  EXPECT_EQ(marker->node, node);
  // Each node keeps its higher count: aa is max(3, 1) = 3, bb comes from the incoming vector, zz
  // from the old one. This machine enters at 1 because no epoch file existed.
  EXPECT_EQ(marker->vector, (VersionVector{{"aa", 3}, {"bb", 7}, {"zz", 1}, {node, 1}}));
  EXPECT_TRUE(read_file(file()).ends_with("\nnew body"));
}

TEST(ContextWindow, PrecedenceDecision) {
  auto marker = [](ProvenanceSource s, uint64_t at) { return ProvenanceMarker{s, at, std::nullopt, {}}; };
  struct Case {
    const char* what;
    std::optional<ProvenanceMarker> previous;
    ProvenanceSource source;
    uint64_t now, window;
    // On a hit the time is that of the earlier direct write, otherwise it is the new write's own
    // now.
    WindowHit want;
  };
  // The window is half open: 1001999 is 1999 ms after 1000000 and hits, 1002000 is exactly 2000 ms
  // after it and does not. A direct write stamped 5000 ms ahead of now hits as well; a plain
  // unsigned now - at would wrap to a huge age and miss it. Window 0 gives no hit even at equal
  // times.
  const Case cases[] = {
      {"llm 1999 ms after direct",
       marker(ProvenanceSource::Direct, 1000000),
       ProvenanceSource::Llm,
       1001999,
       2000,
       {true, 1000000}},
      {"llm 2000 ms after direct",
       marker(ProvenanceSource::Direct, 1000000),
       ProvenanceSource::Llm,
       1002000,
       2000,
       {false, 1002000}},
      {"direct later than now",
       marker(ProvenanceSource::Direct, 1005000),
       ProvenanceSource::Llm,
       1000000,
       2000,
       {true, 1005000}},
      {"previous llm",
       marker(ProvenanceSource::Llm, 999990),
       ProvenanceSource::Llm,
       1000000,
       2000,
       {false, 1000000}},
      {"new direct",
       marker(ProvenanceSource::Direct, 1000000),
       ProvenanceSource::Direct,
       1000001,
       2000,
       {false, 1000001}},
      {"window 0",
       marker(ProvenanceSource::Direct, 1000000),
       ProvenanceSource::Llm,
       1000000,
       0,
       {false, 1000000}},
      {"no previous", std::nullopt, ProvenanceSource::Llm, 7, 2000, {false, 7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_window_hit(c.previous, c.source, c.now, c.window), c.want) << c.what;
  }
}

TEST_F(Context, LlmWriteInsideTheWindowIsSuppressed) {
  install_key();
  seed_direct(1000000);
  std::string before = read_file(file());
  StderrCapture err;
  auto out = merge_into_context(file(), "late", ProvenanceSource::Llm, 1001999, 2000);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, MergeOutcome::suppressed(1000000));
  EXPECT_EQ(err.text(), "PRECEDENCE_SUPPRESS:" + file().string() +
                            " (llm write within 2000ms of direct write @ 1000000)\n");
  EXPECT_EQ(read_file(file()), before);
  // A key is installed, so a missing epoch file shows that suppression is decided before the
  // counter is raised.
  EXPECT_FALSE(fs::exists(perch::epoch_path()));

  auto later = merge_into_context(file(), "later", ProvenanceSource::Llm, 1002000, 2000);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, MergeOutcome::written(1002000));
  EXPECT_TRUE(read_file(file()).ends_with("\nlater"));
}

TEST_F(Context, OnlyTheFirstLineCountsAsProvenance) {
  write_file(file(), "# notes\n<!-- zor:source=direct zor:routed_at_ms=999 -->\n");
  EXPECT_FALSE(read_context(file()));
  EXPECT_FALSE(read_context(home() / "missing.md"));
  write_file(file(), std::string("<!-- zor:source=direct zor:routed_at_ms=999 -->\n\xff"));
  EXPECT_FALSE(read_context(file())) << "a file that is not UTF-8 has no marker";

  write_file(file(), "# notes\n");
  // A first line that is no marker protects nothing: the whole old text is replaced.
  ASSERT_TRUE(merge_into_context(file(), "x", ProvenanceSource::Llm, 1000, 2000));
  EXPECT_EQ(read_file(file()), "<!-- zor:source=llm zor:routed_at_ms=1000 -->\nx");

  // A body that starts with a direct line of its own does not make the next write a direct one.
  std::string body = "<!-- zor:source=direct zor:routed_at_ms=2000 -->\nquoted";
  // The write puts its llm marker above the body, so the quoted direct line moves to line two. If
  // it still counted, the write at 2001 would be suppressed, being 1 ms after 2000.
  ASSERT_TRUE(merge_into_context(file(), body, ProvenanceSource::Llm, 2000, 2000));
  auto marker = read_context(file());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->source, ProvenanceSource::Llm);
  auto next = merge_into_context(file(), "y", ProvenanceSource::Llm, 2001, 2000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, MergeOutcome::Written);
}

TEST_F(Context, FailuresLeaveTheFileAsItWas) {
  install_key();
  seed_direct(1);
  std::string before = read_file(file());

  // The counter cannot be replaced: nothing is written.
  fs::create_directories(perch::epoch_path());
  // 10000 lies well past the window of the direct write at 1, so suppression cannot be what keeps
  // the file unchanged.
  auto no_epoch = merge_into_context(file(), "x", ProvenanceSource::Llm, 10000, 2000);
  EXPECT_FALSE(no_epoch);
  EXPECT_EQ(read_file(file()), before);
  fs::remove(perch::epoch_path());

  // The file's folder is missing: an error, and the counter stays raised.
  auto no_dir =
      merge_into_context(home() / "gone" / "live-context.md", "x", ProvenanceSource::Llm, 10000, 2000);
  EXPECT_FALSE(no_dir);
  EXPECT_FALSE(fs::exists(home() / "gone"));
  // The counter is raised before the file is written. The lost write leaves a gap in the numbers,
  // not a number used twice.
  EXPECT_EQ(read_file(perch::epoch_path()), "1");
}

}  // namespace
}  // namespace zor::context

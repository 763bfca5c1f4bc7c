/*
 * Checks how a psyche is started for an owner: the prompt text it gets, the directory it runs in
 * and the record left in its perch. The prompt table needs no process, while the fixture tests
 * call spawn_psyche with a real /bin/sh child under the temporary home. That child reports through
 * a file named seen, so its view is compared separately from the returned value and the stored
 * record.
 */
#include "live/psyche.hpp"

#include <gtest/gtest.h>

#include "live_support.hpp"
#include "store/info.hpp"

namespace zor::psyche {
namespace {

using zor::testing::read_file;
using zor::testing::role;
using zor::testing::sh_script;
using zor::testing::wait_for_file;

TEST(RevivalPrompt, Table) {
  struct Case {
    std::optional<std::string> event;
    std::string tail;
  };
  // An absent event and a blank one give the same "(none)" line, and U+3000 counts as blank. In
  // the last row trailing blank lines collapse to one newline, but the two leading spaces stay.
  const std::vector<Case> cases = {
      {"pulse", "incoming event:\npulse\n"},
      {std::nullopt, "incoming event: (none)\n"},
      {" \t\n\u3000", "incoming event: (none)\n"},
      {"  lead\nsecond line\n\n \n", "incoming event:\n  lead\nsecond line\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(revival_prompt("epoch-ms:42", c.event), "PSYCHE REVIVAL\ntime: epoch-ms:42\n" + c.tail)
        << c.event.value_or("(none)");
  }
}

class PsycheTest : public zor::testing::TempHome {
 protected:
  fs::path psyche_dir() const { return home() / "owlery" / "quill" / "nested" / "quill-psyche"; }

  // A psyche_init role that reports where it ran and what it was given in <home>/seen.
  runtime::AdapterRuntime runtime_with_reporter() {
    manifest::Manifest m;
    // The report is written to "$out.tmp" and then renamed, so wait_for_file can't see seen while
    // it is half written.
    std::string body =
        "out=\"$1\"; shift\n"
        "{ pwd; printf '%s\\n' \"$@\"; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
    // Quotes keep the multi-line prompt as one argument; split, printf would put each word on its
    // own line. The cwd is a template too, which the pwd line checks.
    m.session.psyche_init =
        role(sh_script(home(), "psyche.sh", body,
                       "\"" + (home() / "seen").string() + "\" {id} {psyche_dir} \"{psyche_prompt}\""),
             "{psyche_dir}");
    return runtime::AdapterRuntime(std::move(m));
  }
};

TEST_F(PsycheTest, SpawnsInItsOwnPerchAndBindsIt) {
  auto rt = runtime_with_reporter();
  auto r = spawn_psyche(rt, "quill", {{"id", "quill"}, {"session_id", "sid-1"}}, "pulse", "epoch-ms:7");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "quill-psyche");
  EXPECT_EQ(r->perch_dir, psyche_dir());
  EXPECT_GT(r->pid, 0u);

  ASSERT_TRUE(wait_for_file(home() / "seen"));
  // The caller passes id "quill", yet {id} arrives as "quill-psyche". The text ends in two
  // newlines: one closes the prompt, the other comes from printf.
  EXPECT_EQ(read_file(home() / "seen"), psyche_dir().string() + "\nquill-psyche\n" + psyche_dir().string() +
                                            "\nPSYCHE REVIVAL\ntime: epoch-ms:7\nincoming event:\npulse\n\n");

  auto record = info::read_info(psyche_dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, info::InfoJson::make("quill-psyche", "epoch-ms:7", r->pid, "sid-1", "psyche"));
  EXPECT_EQ(record->status, std::nullopt);
}

TEST_F(PsycheTest, RespawnReplacesTheRecordAndSessionIdMayBeAbsent) {
  auto rt = runtime_with_reporter();
  auto first = spawn_psyche(rt, "quill", {{"id", "quill"}, {"session_id", "sid-1"}}, std::nullopt, "t1");
  ASSERT_TRUE(first) << first.error().message();
  auto second = spawn_psyche(rt, "quill", {{"id", "quill"}}, std::nullopt, "t2");
  ASSERT_TRUE(second) << second.error().message();
  auto record = info::read_info(psyche_dir());
  ASSERT_TRUE(record);
  // Time and pid come from the second spawn, and the missing session_id is stored as "" rather
  // than keeping "sid-1".
  EXPECT_EQ(*record, info::InfoJson::make("quill-psyche", "t2", second->pid, "", "psyche"));
}

TEST_F(PsycheTest, MissingRoleLeavesTheDirectoryButNoRecord) {
  runtime::AdapterRuntime rt{manifest::Manifest{}};
  auto r = spawn_psyche(rt, "quill", {{"id", "quill"}}, "pulse", "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PsycheError::Kind::Spawn);
  EXPECT_EQ(r.error().message(), "psyche spawn failed: manifest declares no [session.psyche_init] role");
  // The perch is made before the role is looked up, so the directory outlives this failure.
  EXPECT_TRUE(fs::is_directory(psyche_dir()));
  EXPECT_FALSE(fs::exists(psyche_dir() / "info.json"));
}

TEST_F(PsycheTest, BindFailures) {
  auto rt = runtime_with_reporter();

  // The perch cannot be made: nothing starts.
  zor::testing::write_file(home() / "owlery", "not a folder");
  auto unmade = spawn_psyche(rt, "quill", {}, std::nullopt, "t");
  ASSERT_FALSE(unmade);
  EXPECT_EQ(unmade.error().kind(), PsycheError::Kind::Bind);
  EXPECT_TRUE(unmade.error().message().starts_with("binding the psyche perch failed: "))
      << unmade.error().message();

  auto bad_name = spawn_psyche(rt, "../quill", {}, std::nullopt, "t");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind(), PsycheError::Kind::Bind);
  EXPECT_FALSE(fs::exists(home() / "seen"));

  // The record cannot be written: the psyche already runs and keeps running.
  fs::remove(home() / "owlery");
  // A directory holding the temporary name makes the record write fail after the child has
  // started.
  fs::create_directories(psyche_dir() / "info.json.tmp");
  auto unbound = spawn_psyche(rt, "quill", {}, std::nullopt, "t");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().kind(), PsycheError::Kind::Bind);
  // The file was absent after the two earlier failures, so it can only come from this third spawn.
  EXPECT_TRUE(wait_for_file(home() / "seen"));
  EXPECT_FALSE(fs::exists(psyche_dir() / "info.json"));
}

}  // namespace
}  // namespace zor::psyche

/*
 * Runs a manifest's echo role as a real child process and checks the two files that come of it.
 * The history lines go in on standard input, the whole output goes to the agent's drop, and then a
 * one-line summary is added to digest.log as a JSON record. The failure tests pin that order: a
 * failed run leaves neither file, a failed drop leaves no record, and a failed record leaves the
 * drop standing. The roles are sort or small shell scripts, so the expected output is known
 * exactly.
 */
#include "live/echo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "live_support.hpp"
#include "proto/fields.hpp"

namespace zor::echo {
namespace {

using namespace std::chrono_literals;
using zor::testing::put_file;
using zor::testing::read_file;
using zor::testing::role;
using zor::testing::sh_script;

class EchoTest : public zor::testing::TempHome {
 protected:
  fs::path drops() const { return home() / "drops" / "commune"; }
  fs::path digest() const { return home() / "owlery" / "quill" / "digest.log"; }

  // The manifest declares the echo role and nothing else; FailedRunsWriteNothing uses an empty
  // manifest instead to get the error for a missing role.
  runtime::AdapterRuntime runtime_running(std::string command) {
    manifest::Manifest m;
    m.session.echo_commune = role(std::move(command));
    return runtime::AdapterRuntime(std::move(m));
  }
  tl::expected<EchoOutcome, EchoError> echo(const runtime::RoleRunner& rt,
                                            const std::vector<std::string>& lines,
                                            std::string_view agent = "quill") {
    // The agent's name is used twice: as the value of id for the command template and as the stem
    // of the drop's file name.
    return run_echo_commune(rt, agent, {{"id", std::string(agent)}}, lines, drops(), 30s);
  }
  // The records of digest.log, one JSON object per line.
  std::vector<fields::Json> digest_records() const {
    std::vector<fields::Json> out;
    // A missing log reads as empty text and so gives no records, instead of failing in read_file.
    std::string text = fs::exists(digest()) ? read_file(digest()) : "";
    for (auto line : split_records(text)) out.push_back(fields::Json::parse(line));
    return out;
  }
  static std::vector<std::string> split_records(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Collects the pieces that end in a line feed and leaves start just past the last one. For
    // "x\ny" start stops at 2 while the size is 3, so a record without its line feed fails the
    // check below.
    for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
      out.push_back(text.substr(start, lf - start));
    }
    EXPECT_EQ(start, text.size()) << "digest.log must end in a line feed";
    return out;
  }
};

TEST(EchoText, DigestSummaryTable) {
  // These 200 characters take 400 bytes in UTF-8, so the table tells a limit in characters from
  // one in bytes.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\u00e9";
  struct Case {
    std::string output;
    std::string want;
  };
  // White space, U+3000 included, shrinks to single spaces and is trimmed at the ends. Exactly 200
  // characters stay whole; a longer text keeps its first 200 and gains an ellipsis. The last case
  // is 199 letters, a space and "b", 201 in all, so the cut falls behind the space and the space
  // stays.
  const std::vector<Case> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"  one\n\ntwo\u3000three  ", "one two three"},
      {e200, e200},
      {e200 + "\u00e9x", e200 + "\u2026"},
      {std::string(199, 'a') + " b", std::string(199, 'a') + " \u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(digest_summary(c.output), c.want) << c.output;
}

TEST(EchoText, DropContent) {
  EXPECT_EQ(render_commune_drop("echo-commune", ""), "Source: echo-commune\n\n");
  // Only white space at the end is trimmed, then one line feed is added; the indent of the first
  // line stays.
  EXPECT_EQ(render_commune_drop("echo-commune", "  a\nb \n\n"), "Source: echo-commune\n  a\nb\n");
}

TEST_F(EchoTest, EmptyHistoryStillWritesTheDrop) {
  // With no input sort prints nothing and exits with 0, so this is a good run with empty output,
  // not a failure.
  auto rt = runtime_running("sort");
  auto r = echo(rt, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->drop_path, drops() / "quill-commune.md");
  EXPECT_EQ(r->output, "");
  EXPECT_EQ(read_file(r->drop_path), "Source: echo-commune\n\n");
  auto records = digest_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["context_kind"], "echo_mirror");
  EXPECT_EQ(records[0]["body"], "");
  EXPECT_TRUE(std::regex_match(records[0]["ts"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST_F(EchoTest, HistoryGoesInOnStdinAndReplacesAnOldDrop) {
  put_file(drops() / "quill-commune.md", "Source: old\nstale\n");
  auto rt = runtime_running("sort");
  // sort prints only after reaching the end of its input, so the ordered result shows that both
  // lines arrived and that the pipe was closed.
  auto r = echo(rt, {"b", "a"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "a\nb\n");
  EXPECT_EQ(read_file(drops() / "quill-commune.md"), "Source: echo-commune\na\nb\n");
  auto records = digest_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["body"], "a b");

  // A second echo appends a second record.
  ASSERT_TRUE(echo(rt, {"c"}));
  EXPECT_EQ(digest_records().size(), 2u);
}

TEST_F(EchoTest, LongOutputIsKeptInTheDropAndCutInTheDigest) {
  // 25 lines of ten characters each.
  auto rt = runtime_running(sh_script(home(), "long.sh",
                                      "i=0\nwhile [ $i -lt 25 ]; do echo abcdefghi; i=$((i+1)); done\n"
                                      "printf '\\n\\n  '\n"));
  auto r = echo(rt, {});
  ASSERT_TRUE(r) << r.error().message();
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += "abcdefghi\n";
  EXPECT_EQ(read_file(r->drop_path), "Source: echo-commune\n" + lines);
  std::string joined;
  // Twenty copies of nine letters and a space are exactly 200 characters. The joined output is 25
  // * 10 - 1 = 249 long, so it is cut there and the space stays before the ellipsis.
  for (int i = 0; i < 20; ++i) joined += "abcdefghi ";
  auto records = digest_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["body"], joined.substr(0, 200) + "\u2026");
}

TEST_F(EchoTest, FailedRunsWriteNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  // An exit code shows as Some(2), a death by signal as None. The message carries the trimmed
  // standard error; the "out" printed on standard output must not appear in it.
  const std::vector<Case> cases = {
      {"exit2.sh", "echo out\nprintf '\\n  bad thing\\n\\n' >&2\nexit 2\n",
       "echo-commune exited Some(2): bad thing"},
      {"killed.sh", "kill -9 $$\n", "echo-commune exited None: "},
  };
  for (const auto& c : cases) {
    auto rt = runtime_running(sh_script(home(), c.name, c.body));
    auto r = echo(rt, {"x"});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), EchoError::Kind::Exited);
    EXPECT_EQ(r.error().message(), c.message);
  }
  runtime::AdapterRuntime none{manifest::Manifest{}};
  auto r = echo(none, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EchoError::Kind::Spawn);
  EXPECT_EQ(r.error().message(),
            "echo-commune spawn failed: manifest declares no [session.echo_commune] role");
  // Checked after all three failures, so it covers the two failed runs and the missing role
  // together.
  EXPECT_FALSE(fs::exists(drops()));
  EXPECT_FALSE(fs::exists(digest()));
}

TEST_F(EchoTest, DropWriteFailures) {
  auto rt = runtime_running("sort");
  // A plain file in place of the drops folder makes drops/commune impossible to create, although
  // the command itself succeeds.
  put_file(home() / "drops", "not a folder");
  auto blocked = echo(rt, {"x"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), EchoError::Kind::WriteDrop);
  EXPECT_TRUE(blocked.error().message().starts_with("writing the commune drop-file failed: "))
      << blocked.error().message();
  EXPECT_FALSE(fs::exists(digest()));

  // A name that is not one path component never leaves the commune folder.
  fs::remove(home() / "drops");
  // Joined to the folder, this name would lead to drops/quill-commune.md, one level up; that is
  // the path checked below.
  auto escape = echo(rt, {"x"}, "../quill");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind(), EchoError::Kind::WriteDrop);
  EXPECT_FALSE(fs::exists(home() / "drops" / "quill-commune.md"));
}

TEST_F(EchoTest, DigestFailureDoesNotFailTheEcho) {
  // digest.log cannot be made below a plain file. The drop lies in another folder and is written
  // first, so the echo still succeeds.
  put_file(home() / "owlery" / "quill", "a file where the perch should be");
  auto rt = runtime_running("sort");
  auto r = echo(rt, {"x"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read_file(r->drop_path), "Source: echo-commune\nx\n");
}

}  // namespace
}  // namespace zor::echo

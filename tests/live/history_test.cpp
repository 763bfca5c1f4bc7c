/*
 * Checks the three ways an agent's history becomes a list of lines: reading the log in its perch,
 * running a fetcher command, or finding a file by a template and passing it through a normalising
 * command. fetch_history chooses by strategy and fills templates from the given variables, and the
 * resulting text is split by the rules in SplitTable. The failures are told apart by kind: a
 * missing setting, an input or output error, a command that failed, or a runtime that could not
 * start or finish it.
 */
#include "live/history.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "live_support.hpp"

namespace zor::live::history {
namespace {

using namespace std::chrono_literals;
using manifest::HistoryStrategy;
using zor::testing::put_file;
using zor::testing::sh_script;

class HistoryTest : public zor::testing::TempHome {
 protected:
  // id is the one key with a value; tests that need a template to fail name another key.
  runtime::TemplateVars vars_{{"id", "quill"}};

  tl::expected<Lines, HistoryError> fetch(const manifest::History& h, std::chrono::nanoseconds bound = 30s) {
    // No parent is passed, so the perch is looked for at the top of the owlery; the nested case
    // calls fetch_history itself.
    return fetch_history(h, vars_, "quill", std::nullopt, bound);
  }
  manifest::History fetcher(std::string cmd) {
    manifest::History h;
    h.strategy = HistoryStrategy::Fetcher;
    h.fetcher = std::move(cmd);
    return h;
  }
};

TEST(HistoryLines, SplitTable) {
  struct Case {
    std::string text;
    Lines want;
  };
  // White space at the end of a line is cut, Unicode spaces included, and lines left empty are
  // dropped, while an indent stays. The byte 0xff passes through: splitting does not check or
  // repair UTF-8.
  const std::vector<Case> cases = {
      {"a\n  \nb  \r\n c", {"a", "b", " c"}},
      {"", {}},
      {"\n\r\n\n", {}},
      {"x\ry\n", {"x\ry"}},  // only a CR before the LF is part of the line break
      {"one\u3000\u00a0\ntwo\t", {"one", "two"}},
      {"\xff  \n", {"\xff"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.want) << c.text;
}

TEST_F(HistoryTest, NativeReadsThePerchLog) {
  manifest::History h;
  h.strategy = HistoryStrategy::Native;
  // A perch without a log means no history yet, not an error.
  auto none = fetch(h);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  put_file(home() / "owlery" / "quill" / "history.log", "a\n  \nb  \r\n c");
  auto lines = fetch(h);
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (Lines{"a", "b", " c"}));

  // A psyche's perch is found under the parent that is passed.
  put_file(home() / "owlery" / "owl" / "nested" / "quill-psyche" / "history.log", "nested\n");
  auto nested = fetch_history(h, vars_, "quill-psyche", "owl", 30s);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, Lines{"nested"});

  // One stray byte costs only itself.
  put_file(home() / "owlery" / "quill" / "history.log", "bad \xff\xfe bytes\nnext\n");
  auto bad = fetch(h);
  ASSERT_TRUE(bad);
  // The bytes 0xff and 0xfe each become one U+FFFD; the text around them and the next line are
  // kept.
  EXPECT_EQ(*bad, (Lines{"bad \uFFFD\uFFFD bytes", "next"}));

  // A name with a separator must be refused. Reading it as a missing log would give an empty
  // history and hide the mistake.
  auto escape = fetch_history(h, vars_, "../quill", std::nullopt, 30s);
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind(), HistoryError::Kind::Io);
}

TEST_F(HistoryTest, MissingKeysAreReportedBeforeAnythingRuns) {
  const fs::path marker = home() / "ran";
  // The command leaves a file behind when it runs, so the missing file at the end shows that no
  // case started it.
  const std::string touch = sh_script(home(), "touch.sh", "touch \"$1\"\n", "\"" + marker.string() + "\"");
  struct Case {
    manifest::History h;
    std::string key;
  };
  // The fields are strategy, fetcher, locate template and normalize command. The commands a case
  // does not test are set to the touching script, so running one by mistake would leave a trace.
  manifest::History no_fetcher{HistoryStrategy::Fetcher, std::nullopt, touch, touch};
  manifest::History no_locate{HistoryStrategy::LocateNormalize, touch, std::nullopt, touch};
  // The locate template names a key without a value: filling it would fail, so it is not filled.
  manifest::History no_normalize{HistoryStrategy::LocateNormalize, touch, "{nokey}", std::nullopt};
  const std::vector<Case> cases = {
      {no_fetcher, "fetcher"}, {no_locate, "locate_template"}, {no_normalize, "normalize_command"}};
  for (const auto& c : cases) {
    auto r = fetch(c.h);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().kind(), HistoryError::Kind::NotConfigured);
    EXPECT_EQ(r.error().text(), c.key);
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(HistoryTest, FetcherOutputBecomesLines) {
  // Standard input is empty: cat adds nothing.
  auto r =
      fetch(fetcher(sh_script(home(), "f.sh", "cat\nprintf 'first %s\\n\\n  second  \\n' \"$1\"\n", "{id}")));
  ASSERT_TRUE(r) << r.error().runtime_error()->message();
  // The variable was filled in and reached the script as $1; the blank line is gone and only the
  // spaces at the end of "  second  " are cut.
  EXPECT_EQ(*r, (Lines{"first quill", "  second"}));

  auto empty = fetch(fetcher(sh_script(home(), "e.sh", "exit 0\n")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(HistoryTest, FetcherFailures) {
  auto failed = fetch(fetcher(sh_script(home(), "x.sh", "echo ignored\necho 'it broke' >&2\nexit 3\n")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HistoryError::Kind::CommandFailed);
  EXPECT_EQ(failed.error().code(), 3);
  // The error text is standard error as it came, line feed included, without the "ignored" from
  // standard output.
  EXPECT_EQ(failed.error().text(), "it broke\n");

  auto killed = fetch(fetcher(sh_script(home(), "k.sh", "kill -9 $$\n")));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().kind(), HistoryError::Kind::CommandFailed);
  // A process ended by a signal has no exit code, so code() is empty.
  EXPECT_EQ(killed.error().code(), std::nullopt);

  // session_id has no value, so filling the template fails and the error is the runtime's, not
  // that of a failed command.
  auto missing = fetch(fetcher("/bin/echo {session_id}"));
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), HistoryError::Kind::Runtime);
  EXPECT_EQ(missing.error().runtime_error()->kind(), runtime::RuntimeError::Kind::MissingKey);

  // exec puts sleep in the shell's own process, so no grandchild is left holding the output pipes
  // for 30 seconds.
  auto slow = fetch(fetcher(sh_script(home(), "s.sh", "exec sleep 30\n")), 200ms);
  ASSERT_FALSE(slow);
  ASSERT_EQ(slow.error().kind(), HistoryError::Kind::Runtime);
  EXPECT_EQ(slow.error().runtime_error()->kind(), runtime::RuntimeError::Kind::Timeout);
}

TEST_F(HistoryTest, LocatedFileIsNormalised) {
  put_file(home() / "logs" / "quill.txt", "b\nc\n\na\n");
  manifest::History h{HistoryStrategy::LocateNormalize, std::nullopt, (home() / "logs" / "{id}.txt").string(),
                      sh_script(home(), "n.sh", "sort -r\necho \"by $1\"\n", "{id}")};
  auto r = fetch(h);
  ASSERT_TRUE(r);
  // sort -r gives c, b, a and the blank line, which is dropped; the script's own line follows.
  EXPECT_EQ(*r, (Lines{"c", "b", "a", "by quill"}));

  // Unlike the native log, a located file that is missing is an error.
  h.locate_template = (home() / "logs" / "{id}.missing").string();
  auto missing = fetch(h);
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), HistoryError::Kind::Io);
  EXPECT_EQ(missing.error().io_error()->kind(), IoKind::NotFound);

  h.locate_template = (home() / "logs" / "{id}.txt").string();
  // The script reads all its input before it fails, so no broken pipe gets mixed up with the exit
  // code being tested.
  h.normalize_command = sh_script(home(), "bad.sh", "cat >/dev/null\nexit 5\n");
  auto failed = fetch(h);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), HistoryError::Kind::CommandFailed);
  EXPECT_EQ(failed.error().code(), 5);
}

}  // namespace
}  // namespace zor::live::history

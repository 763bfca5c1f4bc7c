/*
 * Tests both directions of the link to a translation binary, from single values up to live child
 * processes. Key names become terminal bytes and JSON lines become KeyCmd values, which
 * read_key_cmds passes from a pipe into a channel. In the other direction, Init, Input and Event
 * records become JSON lines that send writes to the child. The BinaryTest cases run scripted
 * helpers to check delivery, full pipes and the way terminate ends a child.
 */
#include "daemon/core/translation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "daemon/tb_support.hpp"
#include <fmt/format.h>

namespace zor::translation {
namespace {

using namespace std::chrono_literals;
using zor::testing::StderrCapture;

// Keeps a missing result ("none") apart from an empty byte string (""). Reading each byte as
// unsigned char makes 0xc3 print as c3.
std::string hex(const std::optional<std::string>& b) {
  if (!b) return "none";
  std::string out;
  for (unsigned char c : *b) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

TEST(KeyBytes, NamesControlsAndSingleCharacters) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Enter", "0d"}, {" ENTER ", "0d"}, {"cr", "0d"}, {"Return", "0d"}, {"LF", "0a"}, {"newline", "0a"},
      {"tab", "09"}, {"Esc", "1b"}, {"BS", "7f"}, {"space", "20"}, {"up", "1b 5b 41"}, {"left", "1b 5b 44"},
      {"home", "1b 5b 48"}, {"end", "1b 5b 46"}, {"PgUp", "1b 5b 35 7e"}, {"PgDn", "1b 5b 36 7e"},
      {"del", "1b 5b 33 7e"}, {"Insert", "1b 5b 32 7e"},
      // Control combinations never fall through to the single-character rule.
      {"ctrl+c", "03"}, {"CTRL+C", "03"}, {"c-c", "03"}, {"C-C", "03"}, {"ctrl+a", "01"}, {"ctrl+z", "1a"},
      {"ctrl+space", "00"}, {"c-space", "00"}, {"ctrl+@", "00"}, {"ctrl+[", "1b"}, {"ctrl+\\", "1c"},
      {"ctrl+]", "1d"}, {"ctrl+^", "1e"}, {"ctrl+_", "1f"}, {"ctrl+?", "7f"}, {"ctrl+1", "none"},
      {"ctrl+", "none"}, {"ctrl+ab", "none"}, {"ctrl+ c", "none"}, {"c-", "none"},
      // "ctrl+" wins over "c-" only by being tried first; "c-" alone on a name starting "c-".
      {"c-[", "1b"},
      {"c", "63"}, {"A", "41"}, {"?", "3f"}, {"\xc3\xa9", "c3 a9"}, {"\xe2\x82\xac", "e2 82 ac"},
      {"\xf0\x9f\x98\x80", "f0 9f 98 80"}, {"", "none"}, {"   ", "none"}, {"f1", "none"}, {"ab", "none"},
      // Unicode white space is trimmed too (U+3000 ideographic space).
      {"\xe3\x80\x80tab\xe3\x80\x80", "09"},
  };
  // Names are trimmed and matched without regard to case. A control letter keeps its low five
  // bits, so ctrl+c is 0x63 & 0x1f = 03, while ctrl+? is the exception at 7f. Blank input trims to
  // nothing, which is why the space key needs its name. A single character may take up to four
  // UTF-8 bytes.
  for (const auto& c : cases) EXPECT_EQ(hex(key_bytes(c.name)), c.want) << "name '" << c.name << "'";
}

std::string describe(const tl::expected<KeyCmd, std::string>& got) {
  if (!got) return "error: " + got.error();
  // Each alternative needs its own branch, as the lambda has no fallback return. decay_t strips
  // the const reference so that is_same_v can match.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, KeyCmd::Key>) return "key " + v.key;
        if constexpr (std::is_same_v<V, KeyCmd::Text>) return "text " + v.text;
        if constexpr (std::is_same_v<V, KeyCmd::Delay>) return "delay " + std::to_string(v.delay_ms);
        if constexpr (std::is_same_v<V, KeyCmd::Commit>) return std::string("commit ") + (v.commit ? "true" : "false");
      },
      got->cmd);
}

TEST(KeyCmdParse, VariantOrderDuplicatesAndTypes) {
  // Valid JSON that fits no variant gives this one text, whatever the cause: wrong type, wrong
  // case of a field name, or not an object.
  const std::string none = "error: data did not match any variant of untagged enum KeyCmd";
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"key":"tab","text":"x"})", "key tab"},
      {R"({"text":"x","commit":true})", "text x"},
      {R"({"commit":false})", "commit false"},
      {R"({"delay_ms":250})", "delay 250"},
      {R"({"delay_ms":-1})", none},
      {R"({"delay_ms":1.5})", none},
      {R"({"delay_ms":18446744073709551615})", "delay 18446744073709551615"},
      {R"({})", none},
      {R"([])", none},
      {R"(["tab"])", none},
      {R"("tab")", none},
      {R"(5)", none},
      // A variant's own field given twice fails that variant; the next one may still read.
      {R"({"key":"a","key":"b"})", none},
      {R"({"key":"a","key":"b","text":"t"})", "text t"},
      {R"({"key":"a","text":"t","text":"u"})", "key a"},
      {R"({"key":5,"text":"t"})", "text t"},
      {R"({"commit":"yes"})", none},
      {R"({"Key":"tab"})", none},
  };
  // Key is tried before text, and text before commit. A variant that fails on a wrong type or a
  // repeated field lets a later one match, so a numeric key beside a good text reads as text.
  // Repeats of a field that the matching variant doesn't use are ignored.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_key_cmd(c.line)), c.want) << c.line;
  // Malformed JSON fails before any variant is tried, so it reports the parser's error instead of
  // the text above.
  auto bad = parse_key_cmd("not json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("syntax error"), std::string::npos) << bad.error();
}

TEST(ToBinaryRecords, CompactTaggedLines) {
  EXPECT_EQ(to_json_text(Input{}), R"({"type":"input"})");
  EXPECT_EQ(to_json_text(Init{"agent-1", "box"}), R"({"type":"init","endpoint_id":"agent-1","node":"box"})");
  // Empty fields are written out, not left off.
  EXPECT_EQ(to_json_text(Init{"", ""}), R"({"type":"init","endpoint_id":"","node":""})");
  // Only the quote, the backslash and control characters are escaped; other text stays UTF-8.
  EXPECT_EQ(to_json_text(Event{"a\"b\\c\n\x01/\xc3\xa9\xef\xbf\xbd"}),
            "{\"type\":\"event\",\"envelope\":\"a\\\"b\\\\c\\n\\u0001/\xc3\xa9\xef\xbf\xbd\"}");
}

// Feeds text to read_key_cmds over a pipe and collects what it sends until it ends.
std::vector<std::string> read_commands(const std::string& text) {
  auto pipe = process::make_pipe();
  EXPECT_TRUE(pipe);
  // The sender moves into the reader thread, so the channel ends when that thread does and the
  // recv loop below can stop. Nothing is received before both joins, so the commands wait in the
  // channel until then.
  auto [tx, rx] = channel::make<KeyCmd>();
  std::thread reader(read_key_cmds, std::move(pipe->first), std::move(tx));
  // The lambda owns the write end, which closes when this thread finishes. Without that close the
  // reader would see no end of input and its join would hang.
  std::thread writer([w = std::move(pipe->second), text]() mutable {
    (void)!::write(w.get(), text.data(), text.size());
  });
  writer.join();
  reader.join();
  std::vector<std::string> out;
  while (auto c = rx.recv()) out.push_back(describe(*c));
  return out;
}

TEST(ReadKeyCmds, BlankBadAndCrlfLines) {
  StderrCapture err;
  auto got = read_commands("\n   \n{\"key\":\"tab\"}\r\n not json \n{\"text\":\"a b\"}\n{\"commit\":true}");
  // Blank lines are skipped, the carriage return is accepted, a bad line doesn't stop the reader,
  // and the last command counts even without a newline.
  EXPECT_EQ(got, (std::vector<std::string>{"key tab", "text a b", "commit true"}));
  std::string text = err.text();
  // Equal first and last positions mean the marker appears no more than once, so blank lines
  // aren't reported. The next check shows that the bad line is logged trimmed.
  EXPECT_EQ(text.find("TRANSLATION_BIN_BAD_LINE: "), text.rfind("TRANSLATION_BIN_BAD_LINE: ")) << text;
  EXPECT_NE(text.find(": not json\n"), std::string::npos) << text;
}

TEST(ReadKeyCmds, InvalidUtf8EndsTheReaderQuietly) {
  StderrCapture err;
  // Unlike a bad JSON line, invalid UTF-8 ends the reading: the commit after it must not arrive,
  // and nothing is logged.
  auto got = read_commands("{\"key\":\"tab\"}\n\xff\xfe\n{\"commit\":true}\n");
  EXPECT_EQ(got, (std::vector<std::string>{"key tab"}));
  EXPECT_EQ(err.text(), "");
}

class BinaryTest : public ::testing::Test {
 protected:
  // Writes the script for a helper mode and spawns it. Without rx_out the receiver dies on return,
  // so only tests that read commands pass one. A failed spawn is recorded and gives null, which
  // callers must check before use.
  std::shared_ptr<TranslationBinary> start(const std::string& mode, CmdReceiver* rx_out = nullptr) {
    auto [tx, rx] = channel::make<KeyCmd>();
    auto b = spawn_binary(tasks_, tb::script(dir_.path(), mode, log()), std::move(tx));
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    if (rx_out) *rx_out = std::move(rx);
    return b ? *b : nullptr;
  }
  std::string log() const { return (dir_.path() / "received.log").string(); }
  zor::testing::TempDir dir_;
  // Declared after dir_ so that it is destroyed first, while the script and log directory still
  // exists.
  tasks::TaskGroup tasks_;
};

TEST_F(BinaryTest, ChildExitingAtEndOfInputIsReapedWithoutKill) {
  auto b = start("tb-silent");
  ASSERT_TRUE(b);
  ASSERT_TRUE(send(*b, Init{"ep", "box"}));
  ASSERT_EQ(tb::wait_for_lines(log(), 1).size(), 1u);  // running and reading before its input closes
  // A grace no loaded machine's exit takes: a kill would show it was not waited for.
  terminate(*b, 120s);
  // A status must be there as soon as terminate returns, so terminate itself waits for the child
  // and reaps it.
  auto st = b->reaped_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(tb::wait_for_lines(log(), 1), (std::vector<std::string>{R"({"type":"init","endpoint_id":"ep","node":"box"})"}));
  terminate(*b);  // a second call does nothing
  // A record sent after terminate is dropped and the send still succeeds.
  EXPECT_TRUE(send(*b, Input{}));
  EXPECT_TRUE(send(*b, Event{"late"}, 10ms));
}

TEST_F(BinaryTest, ChildIgnoringClosedInputIsKilledAfterTheGrace) {
  auto b = start("tb-stubborn");
  ASSERT_TRUE(b);
  ASSERT_TRUE(send(*b, Input{}));
  // The logged record proves that the helper has started and read its input before that input is
  // closed.
  ASSERT_EQ(tb::wait_for_lines(log(), 1).size(), 1u);
  terminate(*b);
  auto st = b->reaped_status();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

TEST_F(BinaryTest, NoticesToABinaryThatNeverReadsAreDroppedNotBlocked) {
  auto b = start("tb-deaf");
  ASSERT_TRUE(b);
  // 64 KiB of pipe holds about 4000 notices; the rest meet a full pipe and are dropped.
  size_t dropped = 0;
  // A notice is at least 16 bytes, so 10000 of them need 160000 bytes, more than twice what the
  // pipe holds. A full pipe must give WouldBlock for each dropped notice.
  for (int i = 0; i < 10000; ++i) {
    auto r = send(*b, Input{});
    if (!r) {
      EXPECT_EQ(r.error().kind(), IoKind::WouldBlock);
      ++dropped;
    }
  }
  EXPECT_GT(dropped, 0u);
  // The pipe is still full, since the child reads nothing. With a time limit, send waits for room
  // first and then reports TimedOut instead of WouldBlock.
  auto r = send(*b, Event{std::string(100, 'x')}, 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::TimedOut);
  terminate(*b);
  EXPECT_EQ(b->reaped_status()->signal, SIGKILL);
}

TEST_F(BinaryTest, CommandsArriveFromTheChild) {
  CmdReceiver rx;
  auto b = start("tb-commit", &rx);
  ASSERT_TRUE(b);
  // The helper answers an event with its text and then a commit. The two-byte character checks
  // that UTF-8 survives both directions.
  ASSERT_TRUE(send(*b, Event{"h\xc3\xa9llo"}));
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "text h\xc3\xa9llo");
  auto second = rx.recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(describe(*second), "commit true");
  terminate(*b);
  EXPECT_FALSE(rx.recv());  // the reader ends with the child's output
}

TEST(SpawnBinary, MissingProgramFails) {
  auto [tx, rx] = channel::make<KeyCmd>();
  tasks::TaskGroup tasks;
  // A missing program must fail in the spawn call itself, not show up later as a child that
  // exited.
  auto b = spawn_binary(tasks, "zor-no-such-translation-binary", std::move(tx));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), IoKind::NotFound);
}

}  // namespace
}  // namespace zor::translation

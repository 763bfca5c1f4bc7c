/*
 * Checks that the output reader finds cursor position queries (ESC [ 6 n) in a child's output,
 * answers them and hands the output on unchanged. The scanner is tried alone first, then
 * pump_output runs on the test thread with a scripted stream, and last a real reader thread serves
 * real children. In the scripted tests the writer and the chunk callback can append to one Log, so
 * the order of answers and chunks can be compared exactly.
 */
#include "term/reader.hpp"

#include <signal.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture.hpp"

namespace zor::reader {
namespace {

using namespace std::string_literals;

// The result is a view into s, so the string must outlive its use.
std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

TEST(CursorScanner, CountsQueriesAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<uint64_t> counts;
  };
  const std::string q = "\x1b[6n";
  // A broken match starts over: after "ESC [ 6 x" a later "6n" counts nothing, while an ESC in the
  // middle of a match begins a new one, so "ESC [ 6 ESC [ 6 n" counts one.
  std::vector<Case> cases = {
      {{"ab" + q + "cd"}, {1}},
      {{q + q}, {2}},
      {{"x\x1b[", "6n"}, {0, 1}},
      {{"\x1b", "[", "6", "n"}, {0, 0, 0, 1}},
      {{"\x1b\x1b[6n"}, {1}},
      {{"\x1b[6\x1b[6n"}, {1}},
      {{"\x1b[6x", "6n"}, {0, 0}},
      {{"\x1b[5n\x1b[6N"}, {0}},
      {{"", q}, {0, 1}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Carries a partial match from chunk to chunk and starts at 0 for each case. With "x ESC ["
    // and then "6n", the first call counts 0 and the second 1.
    uint8_t matched = 0;
    for (size_t k = 0; k < cases[i].chunks.size(); ++k) {
      EXPECT_EQ(count_cursor_queries(matched, bytes(cases[i].chunks[k])), cases[i].counts[k])
          << "case " << i << " chunk " << k;
    }
  }
}

// A scripted stream, and a writer that records into the log the callback also writes to, so the
// order of answers and chunks shows.
struct Log {
  std::vector<std::string> events;
};

// Gives one scripted result per read, a text or an error; once the script is used up it returns 0
// bytes, the end of the stream.
class ScriptedStream : public ByteReader {
 public:
  explicit ScriptedStream(std::deque<IoResult<std::string>> reads) : reads_(std::move(reads)) {}
  IoResult<size_t> read(std::span<std::byte> buf) override {
    if (reads_.empty()) return size_t{0};
    auto next = std::move(reads_.front());
    reads_.pop_front();
    if (!next) return io_fail(next.error());
    // A scripted text is copied whole in one read, so it must fit the caller's buffer.
    std::memcpy(buf.data(), next->data(), next->size());
    return next->size();
  }

 private:
  std::deque<IoResult<std::string>> reads_;
};

// Takes the whole buffer on each write, so one write call makes one event. The log is held by
// reference and must outlive the writer.
class RecordingWriter : public ByteWriter {
 public:
  explicit RecordingWriter(Log& log) : log_(log) {}
  IoResult<size_t> write(std::span<const std::byte> buf) override {
    log_.events.push_back("write " + std::string(reinterpret_cast<const char*>(buf.data()), buf.size()));
    return buf.size();
  }
  IoResult<void> flush() override {
    log_.events.push_back("flush");
    return {};
  }

 private:
  Log& log_;
};

TEST(PumpOutput, AnswersBeforeHandingOnAndRetriesInterruptions) {
  Log log;
  const std::string q = "\x1b[6n", a = "\x1b[1;1R";
  std::deque<IoResult<std::string>> reads;
  reads.push_back("one" + q);
  reads.push_back(tl::unexpected(IoError(IoKind::Interrupted, "interrupted")));
  reads.push_back(q + "two" + q);
  reads.push_back("x\x1b[");
  reads.push_back("6n");
  reads.push_back("last");
  ScriptedStream stream(std::move(reads));
  pty::WriterSlot writer(std::make_unique<RecordingWriter>(log));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> queries{0}, bytes_read{0};
  pump_output(stream, stop, writer, queries,
              [&](std::span<const std::byte> c) {
                log.events.push_back("chunk " + std::string(reinterpret_cast<const char*>(c.data()), c.size()));
              },
              bytes_read);
  // Each query gets its own write, and a single flush follows the answers for one chunk, before
  // that chunk is handed on. The interrupted read leaves no event. The half query in "x ESC ["
  // goes out unanswered, and the answer comes ahead of the "6n" that completes it.
  std::vector<std::string> want = {
      "write " + a, "flush", "chunk one" + q,                                 //
      "write " + a, "write " + a, "flush", "chunk " + q + "two" + q,          //
      "chunk x\x1b[",                                                         //
      "write " + a, "flush", "chunk 6n",                                      //
      "chunk last",
  };
  EXPECT_EQ(log.events, want);
  EXPECT_EQ(queries.load(), 4u);
  // The sizes of the five texts read; the first is 3 + 4 bytes, the second 4 + 3 + 4. The
  // interrupted read adds nothing.
  EXPECT_EQ(bytes_read.load(), 7u + 11u + 3u + 2u + 4u);
}

TEST(PumpOutput, EndsOnReadErrorAndOnStop) {
  Log log;
  std::deque<IoResult<std::string>> reads;
  reads.push_back("a"s);
  reads.push_back(tl::unexpected(IoError(IoKind::Other, "boom")));
  reads.push_back("never"s);
  ScriptedStream stream(std::move(reads));
  pty::WriterSlot writer(std::make_unique<RecordingWriter>(log));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> queries{0}, bytes_read{0};
  auto record = [&](std::span<const std::byte> c) {
    log.events.push_back(std::string(reinterpret_cast<const char*>(c.data()), c.size()));
  };
  pump_output(stream, stop, writer, queries, record, bytes_read);
  EXPECT_EQ(log.events, std::vector<std::string>{"a"});

  // The entry "never" is still in the script, so it would show up in the log if the pump handed it
  // on in spite of the flag.
  stop = true;
  pump_output(stream, stop, writer, queries, record, bytes_read);
  EXPECT_EQ(log.events, std::vector<std::string>{"a"});
}

TEST(OutputReader, ChildReadsTheAnswerToItsQuery) {
  auto s = pty::PtySurface::open({.program = ZOR_TEST_HELPER, .args = {"cpr"}}, pty::pty_size(24, 80));
  ASSERT_TRUE(s) << s.error().message();
  zor::testing::OutputCapture out;
  out.attach(**s);
  // The child prints what it received in hex: ESC [ 1 ; 1 R, the same answer as in the scripted
  // test.
  EXPECT_TRUE(out.wait_for("answer 1b5b313b3152")) << out.text();
  EXPECT_EQ((*s)->wait()->code, 0);
  EXPECT_TRUE(out.wait_released());
  EXPECT_EQ(out.handle().cursor_queries->load(), 1u);
  // Equal only once the reader has ended, hence the wait for its release first.
  EXPECT_EQ(out.handle().bytes_read->load(), out.text().size());
  // The query stays in the output.
  EXPECT_EQ(out.text().rfind("\x1b[6n", 0), 0u);

  tasks::TaskGroup tasks;
  // attach already took this surface's reader, so a second one is refused, also in another task
  // group.
  auto again = spawn_output_reader(tasks, **s, [](std::span<const std::byte>) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the surface reader was already taken");
}

TEST(OutputReader, AChildThatStopsReadingStillGetsItsAnswerAndItsOutputFlows) {
  // The child reads no input until its output is out; the input written meanwhile fills the
  // terminal, and the query comes while that write is stuck. Then it reads the input and shows
  // what follows it.
  constexpr size_t kInput = size_t{1} << 20;
  // The last head reads the input plus the 6 bytes of the answer ESC [ 1 ; 1 R. tr then deletes
  // each x, so what is left of it is the answer, printed right before INPUT_DONE.
  const std::string script = fmt::format(
      "stty raw -echo; printf READY; sleep 1; printf '\033[6n'; yes | head -n 100000; printf OUTPUT_DONE; "
      "head -c {} | tr -d x; printf INPUT_DONE",
      kInput + 6);
  auto s = pty::PtySurface::open({.program = "/bin/sh", .args = {"-c", script}}, pty::pty_size(24, 80));
  ASSERT_TRUE(s) << s.error().message();
  zor::testing::OutputCapture out;
  out.attach(**s);
  ASSERT_TRUE(out.wait_for("READY"));
  const std::string input(kInput, 'x');
  // Written from a thread of its own, because the write blocks once the terminal is full and the
  // test must meanwhile watch the output.
  std::thread typist([&] { EXPECT_TRUE((*s)->write(std::as_bytes(std::span(input)))); });

  const bool flowed = out.wait_for("OUTPUT_DONE", std::chrono::seconds(20));
  EXPECT_TRUE(flowed) << "output stopped after " << out.text().size() << " bytes";
  // The answer comes after the input chunk that was under way, not inside it.
  EXPECT_TRUE(flowed && out.wait_for("\x1b[1;1RINPUT_DONE")) << [&] {
    const std::string t = out.text();
    return t.substr(t.size() > 64 ? t.size() - 64 : 0);
  }();
  // The whole session shares one process group; ending it frees a stuck write.
  ::kill(-static_cast<pid_t>((*s)->pid().value()), SIGKILL);
  typist.join();
  (void)(*s)->wait();
  // The query is counted once, although its answer had to wait behind the input.
  EXPECT_EQ(out.handle().cursor_queries->load(), 1u);
}

}  // namespace
}  // namespace zor::reader

#include "daemon/base/connwriter.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "proto/base64.hpp"
#include "support/helpers.hpp"
#include "support/memstream.hpp"

namespace zor::broker {
namespace {

// An error text is cut only when the whole frame would pass the frame limit, and then to what the
// frame still holds, whatever the text's characters cost once escaped.
TEST(ConnWriter, AnErrorTextIsCutOnlyWhenItsFrameWouldNotFit) {
  struct Case {
    std::string name;
    std::string text;
    bool cut;
  };
  const size_t limit = frame::kMaxFrame;
  const std::vector<Case> cases = {
      {"well over the old cut, within the frame", "bad kill payload: " + std::string(100 << 10, 'x'), false},
      {"over the frame", "bad kill payload: " + std::string(limit + 4096, 'x') + "\xC3\xA9", true},
      {"escapes over the frame", "bad kill payload: " + std::string(limit / 5, '\x01'), true},
      {"two-byte characters over the frame",
       "bad kill payload: " + std::string(limit, 'x') + "\xC3\xA9\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* out = new zor::testing::MemWriter;
    ConnWriter writer(std::unique_ptr<ByteWriter>(out), [] {});
    send_error(writer, c.text);
    ASSERT_FALSE(writer.broken());

    zor::testing::MemReader in(out->data);
    auto env = codec::read_frame(in);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->kind, "error");
    const std::string got = env->payload["message"].get<std::string>();
    if (!c.cut) {
      EXPECT_EQ(got, c.text);
      continue;
    }
    // Cut close to the limit, at a character boundary, with the ellipsis after it.
    EXPECT_GT(out->data.size(), limit - 64);
    EXPECT_EQ(got.rfind("bad kill payload: ", 0), 0u);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.substr(got.size() - 3), "…");
    EXPECT_EQ(c.text.compare(0, got.size() - 3, got, 0, got.size() - 3), 0);
  }
}

// A reply too large for one frame is answered in its place with an error that says so, and the
// writer stays whole for what follows.
TEST(ConnWriter, AnEnvelopePastTheFrameLimitIsAnsweredWithAnErrorNamingTheCause) {
  auto* out = new zor::testing::MemWriter;
  ConnWriter writer(std::unique_ptr<ByteWriter>(out), [] {});
  send_envelope(writer, frame::Envelope::make("sessions-reply", fields::Json{{"pad", std::string(frame::kMaxFrame, 'x')}}));
  send_envelope(writer, frame::Envelope::make("pong", nullptr));
  ASSERT_FALSE(writer.broken());

  zor::testing::MemReader in(out->data);
  auto env = codec::read_frame(in);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->kind, "error");
  const std::string text = env->payload["message"].get<std::string>();
  EXPECT_EQ(text.rfind("sessions-reply not sent: frame too large: ", 0), 0u) << text;
  EXPECT_NE(text.find("(the limit is 16777216 bytes)"), std::string::npos) << text;
  auto next = codec::read_frame(in);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "pong");
}

// A frame written without waiting that the socket takes only in part is finished before anything
// else goes out, whoever writes next; meanwhile nothing more is written without waiting.
TEST(ConnWriter, AFrameCutShortIsFinishedBeforeAnyOtherWrite) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FdStream ours{UniqueFd(fds[0])};
  FdStream theirs{UniqueFd(fds[1])};
  auto writer = ConnWriter::over_socket(ours, std::chrono::milliseconds(5000)).value();

  const std::string small_data = "first";
  const std::string big_data(size_t{4} << 20, 'b');  // far more than a socket buffer holds
  auto small = std::make_shared<const std::string>(msg::output_frame(1, 0, small_data));
  auto big = std::make_shared<const std::string>(msg::output_frame(1, 1, big_data));
  auto sent = [&](std::vector<FrameBytes> frames) {
    const ConnWriter::Now now = writer->try_send_now(frames);
    return std::make_pair(now.whole, now.part);
  };
  EXPECT_EQ(sent({small, big, small}), std::make_pair(size_t{1}, true));
  EXPECT_EQ(sent({small}), std::make_pair(size_t{0}, false));
  // An ordinary write from another thread waits for the reader and goes after the owed rest.
  zor::testing::JoiningThread later([&] { EXPECT_TRUE(writer->send(msg::size_event(1, 24, 80))); },
                                    [&] { theirs.shutdown(); });

  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    auto env = codec::read_frame(theirs);
    ASSERT_TRUE(env) << env.error().message();
    got.emplace_back(env->kind, env->payload.value("data_b64", ""));
  }
  later.join();
  EXPECT_EQ(got[0], std::make_pair(std::string("output"), base64::encode(small_data)));
  EXPECT_EQ(got[1], std::make_pair(std::string("output"), base64::encode(big_data)));
  EXPECT_EQ(got[2].first, "size");
  EXPECT_FALSE(writer->broken());
}

// A write to a socket lasts while its client takes bytes, however slowly and in however small
// reads: one that takes 1 KiB in each 4 s of the writer's clock, less than any send the socket is
// handed, keeps it going for as long as it reads, and so does one that takes 16 KiB (the socket's
// unit). One that stops is given up on once it has taken nothing for the bound, and the socket then
// holds whole frames only, whatever their sizes: small frames before large ones, and frames of up to
// the 160 KiB that are whole whatever the client does: its stream ends between two frames.
TEST(ConnWriter, AWriteLastsWhileTheClientTakesBytesAndEndsBetweenFramesOnceItStops) {
  struct Case {
    const char* what;
    size_t (*frame_size)(uint64_t i);  // the data of frame i
    size_t take;                       // bytes the client reads per step
  };
  auto many_sizes = [](uint64_t i) -> size_t { return 100 + i * 7919 % 9000; };
  // Output chunks of 8 KiB between keystroke echoes: a send holds many small frames and begins a
  // large one.
  auto echoes_then_a_chunk = [](uint64_t i) -> size_t { return i % 9 == 8 ? 8192 : 30 + i % 50; };
  // Large replies of 70,000-120,000 bytes of data, as framed up to about 160,000 bytes.
  auto large_replies = [](uint64_t i) -> size_t { return 70000 + i * 7919 % 50000; };
  const Case cases[] = {
      {"frames of many sizes, 16 KiB a step", many_sizes, 16384},
      {"frames of many sizes, 1 KiB a step", many_sizes, 1024},
      {"small frames then a chunk", echoes_then_a_chunk, 1024},
      {"large replies", large_replies, 16384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FdStream ours{UniqueFd(fds[0])}, theirs{UniqueFd(fds[1])};
    zor::testing::StepClock clock;
    auto writer = ConnWriter::over_socket(ours, std::chrono::milliseconds(5000), clock.fn()).value();

    // Frames far more than the socket holds, few of them a multiple of the socket's unit.
    std::vector<FrameBytes> frames;
    std::vector<size_t> ends;  // the stream's length after each frame
    for (uint64_t i = 0; ends.empty() || ends.back() < (size_t{3} << 20); ++i) {
      frames.push_back(std::make_shared<const std::string>(
          msg::output_frame(1, i, std::string(c.frame_size(i), static_cast<char>('a' + i % 26)))));
      ASSERT_LE(frames.back()->size(), size_t{160} << 10);
      ends.push_back((ends.empty() ? 0 : ends.back()) + frames.back()->size());
    }
    std::atomic<int> wrote{-1};  // -1 while the write goes on
    zor::testing::JoiningThread writing([&] { wrote = writer->send_frames(frames) ? 1 : 0; },
                                        [&] { theirs.shutdown(); });

    std::string got;
    auto take = [&](size_t n) {
      std::string buf(n, '\0');
      ASSERT_TRUE(read_exact(theirs, std::as_writable_bytes(std::span(buf))));
      got += buf;
    };
    constexpr int kSteps = 40;
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE(step);
      ASSERT_NO_FATAL_FAILURE(take(c.take));
      clock.advance(std::chrono::milliseconds(4000));
      // Twice, so the writer has judged the new time once and come back.
      ASSERT_TRUE(clock.wait_looks(2, std::chrono::milliseconds(30000))) << "the writer stopped looking";
      ASSERT_EQ(wrote.load(), -1) << "given up on while its client was taking bytes";
    }

    clock.advance(std::chrono::milliseconds(5000));
    writing.join();
    EXPECT_EQ(wrote.load(), 0);
    EXPECT_TRUE(writer->broken());
    for (std::byte b[4096];;) {
      auto n = theirs.read(b);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(b), *n);
    }
    EXPECT_GT(got.size(), kSteps * c.take);
    EXPECT_LT(got.size(), ends.back());
    const auto end = std::find(ends.begin(), ends.end(), got.size());
    ASSERT_NE(end, ends.end()) << "the stream ended inside a frame, after " << got.size() << " bytes";
    for (size_t i = 0, at = 0; i <= static_cast<size_t>(end - ends.begin()); at = ends[i++]) {
      ASSERT_EQ(got.compare(at, frames[i]->size(), *frames[i]), 0) << "frame " << i;
    }
  }
}

// Requests of every size around the reader's own buffer, sent back to back, come out whole and in
// order: small ones through the read-ahead, large ones straight into their own body, and a frame
// whose head was read ahead has its rest read after it.
TEST(ConnReader, FramesOfEverySizeAroundItsBufferComeOutWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FdStream ours{UniqueFd(fds[0])}, theirs{UniqueFd(fds[1])};
  const size_t k = ConnReader::kReadAhead;
  const std::vector<size_t> sizes = {1, 3, k - 40, k, k + 1, 3, 2 * k + 7, 1, size_t{1} << 20, 5, k - 1};
  auto body = [&](size_t i) { return std::string(sizes[i], static_cast<char>('a' + i)); };
  zor::testing::JoiningThread client([&] {
    for (size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_TRUE(codec::write_frame(theirs, frame::Envelope::make("input", fields::Json{{"n", i}, {"d", body(i)}})));
    }
  }, [&] { ours.shutdown(); });
  ConnReader reader(ours);
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    auto e = codec::read_frame(reader);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload.at("n").get<size_t>(), i);
    EXPECT_EQ(e->payload.at("d").get<std::string>(), body(i));
  }
  client.join();
  theirs = FdStream();
  EXPECT_FALSE(codec::read_frame(reader));
}

}  // namespace
}  // namespace zor::broker

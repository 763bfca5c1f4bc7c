#include "daemon/base/connwriter.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/peerunread.hpp"
#include "proto/base64.hpp"
#include "support/helpers.hpp"
#include "support/memstream.hpp"

namespace zor::broker {
namespace {

// What a socket holds unread by the kernel's count, overhead and all.
size_t socket_holds(int fd) {
  int n = 0;
  EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &n), 0);
  return static_cast<size_t>(n);
}

// Waits until a writer waits for room: its socket holds the same while it looks at its clock again
// and again, which it does once per send while it still sends.
void wait_until_waiting(const zor::testing::StepClock& clock, int fd) {
  for (int looks = 4;; looks += 4) {
    const size_t before = socket_holds(fd);
    ASSERT_TRUE(clock.wait_looks(looks, std::chrono::milliseconds(30000))) << "the writer stopped looking";
    if (socket_holds(fd) == before) return;
  }
}

// After a move of the clock: waits until the writer has looked at it twice (judged the new time once
// and come back), or its write has ended; false when neither came.
bool looked_or_ended(const zor::testing::StepClock& clock, const std::atomic<int>& wrote) {
  for (int i = 0; i < 3000; ++i) {
    if (clock.wait_looks(2, std::chrono::milliseconds(10)) || wrote.load() != -1) return true;
  }
  return false;
}

// Frames of many sizes, far more than a socket holds, few of them a multiple of its unit; ends holds
// the stream's length after each.
std::vector<FrameBytes> many_frames(std::vector<size_t>& ends) {
  std::vector<FrameBytes> frames;
  for (uint64_t i = 0; ends.empty() || ends.back() < (size_t{3} << 20); ++i) {
    frames.push_back(std::make_shared<const std::string>(
        msg::output_frame(1, i, std::string(100 + i * 7919 % 9000, static_cast<char>('a' + i % 26)))));
    ends.push_back((ends.empty() ? 0 : ends.back()) + frames.back()->size());
  }
  return frames;
}

// Reads the rest of the client's stream to its end onto got, and checks it ended between two of
// the frames, each whole and in order.
void expect_ended_between_frames(FdStream& theirs, std::string& got, const std::vector<FrameBytes>& frames,
                                 const std::vector<size_t>& ends) {
  for (std::byte b[4096];;) {
    auto n = theirs.read(b);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(b), *n);
  }
  const auto end = std::find(ends.begin(), ends.end(), got.size());
  ASSERT_NE(end, ends.end()) << "the stream ended inside a frame, after " << got.size() << " bytes";
  for (size_t i = 0, at = 0; i <= static_cast<size_t>(end - ends.begin()); at = ends[i++]) {
    ASSERT_EQ(got.compare(at, frames[i]->size(), *frames[i]), 0) << "frame " << i;
  }
}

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

    // Stopped: a second at a time, so each second's look is made, until the writer gives up. The
    // last bytes were taken 4 s before the first of these seconds, at a time of the clock the writer
    // may have looked at them already or only at the next one (its own count is asked at most once a
    // second), so it gives up 5 s after the one or the other: at the first second at the earliest,
    // and no later than 5 s after the clock it last judged at, with a look's slack.
    int seconds = 0;
    while (wrote.load() == -1 && seconds < 30) {
      clock.advance(std::chrono::milliseconds(1000));
      ++seconds;
      ASSERT_TRUE(looked_or_ended(clock, wrote)) << "the writer stopped looking";
    }
    writing.join();
    EXPECT_LE(seconds, 7);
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

// A write of many_frames from a thread of its own to a client the test paces, by a clock of the
// test's, until the client has read enough or the writer gives up.
class PacedWrite {
 public:
  // With look_for, the far end's count is looked at through what it gives for the writer's socket.
  explicit PacedWrite(const std::function<PeerLook(int fd)>& look_for = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = FdStream{UniqueFd(fds[0])};
    theirs_ = FdStream{UniqueFd(fds[1])};
    writer_ = ConnWriter::over_socket(ours_, std::chrono::milliseconds(5000), clock_.fn(),
                                      look_for ? look_for(ours_.fd()) : PeerLook{})
                  .value();
    frames_ = many_frames(ends_);
    // Its stop ends a write the test left going: the client's end shut, the write fails.
    writing_.emplace([this] { wrote_ = writer_->send_frames(frames_) ? 1 : 0; }, [this] { theirs_.shutdown(); });
  }

  // Waits until the socket is full and the write waits for room.
  void wait_until_it_waits() { wait_until_waiting(clock_, ours_.fd()); }
  // The client reads n bytes.
  void take(size_t n) {
    std::string buf(n, '\0');
    ASSERT_TRUE(read_exact(theirs_, std::as_writable_bytes(std::span(buf))));
    got_ += buf;
  }
  // Moves the clock on and waits until the writer has judged the new time.
  void step(std::chrono::milliseconds by) {
    clock_.advance(by);
    ASSERT_TRUE(looked_or_ended(clock_, wrote_)) << "the writer stopped looking";
  }
  bool going() const { return wrote_.load() == -1; }
  // Waits for the write that gave up, and checks it failed and the client's stream ended between
  // two frames.
  void expect_given_up() {
    writing_->join();
    EXPECT_EQ(wrote_.load(), 0);
    EXPECT_TRUE(writer_->broken());
    expect_ended_between_frames(theirs_, got_, frames_, ends_);
  }

 private:
  FdStream ours_, theirs_;
  zor::testing::StepClock clock_;
  ConnWriterPtr writer_;
  std::vector<size_t> ends_;
  std::vector<FrameBytes> frames_;
  std::atomic<int> wrote_{-1};  // -1 while the write goes on
  std::string got_;
  std::optional<zor::testing::JoiningThread> writing_;  // last: it stops first
};

// A look at the far end's count that fails (out of descriptors, say) is no news, never bytes taken:
// with every second look failing, a client that stops reading is given up on 5 s after it was
// last seen to read (a look a second, so up to a second after its last byte, and a failed look is
// made again 0.1 s later), and one that reads 1 KiB a second keeps its write however long it goes
// on. The clock moves 0.1 s at a time.
TEST(ConnWriter, AFailedLookAtTheFarEndsCountIsNoNews) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "reads 1 KiB a second" : "stops reading");
    auto looks = std::make_shared<std::atomic<int>>(0);
    PacedWrite w([looks](int fd) -> PeerLook {
      return [looks, peer = peerunread::PeerUnread::of(fd)]() mutable {
        if (++*looks % 2 == 0) {
          return peerunread::Answer{std::nullopt, false, false,
                                    "a look at the kernel's socket diagnostics failed: Too many open files"};
        }
        return peer.unread();
      };
    });
    ASSERT_NO_FATAL_FAILURE(w.wait_until_it_waits());
    ASSERT_NO_FATAL_FAILURE(w.take(1024));
    int tenths = 0;
    for (; w.going() && tenths < 300; ++tenths) {
      if (reads && tenths % 10 == 9) {
        ASSERT_NO_FATAL_FAILURE(w.take(1024));
      }
      ASSERT_NO_FATAL_FAILURE(w.step(std::chrono::milliseconds(100)));
    }
    EXPECT_GT(looks->load(), 8);
    if (reads) {
      EXPECT_TRUE(w.going()) << "given up on after " << tenths << " tenths of a second while its client read";
      continue;
    }
    EXPECT_GE(tenths, 50);
    EXPECT_LE(tenths, 63);
    w.expect_given_up();
  }
}

// Looks at the far end's count that fail for a stretch (1.5 s of every 2.5 s here) hold the floor's
// judgement until one succeeds: the cheap count, which moves once per 16 KiB send read, would find
// a client that reads 1 KiB a second under the floor. So that one keeps its write for a minute,
// and one that takes a byte every 4 s is still let go by the floor, once a look succeeds.
TEST(ConnWriter, TheFloorWaitsThroughAStretchOfFailedLooksForOneThatSucceeds) {
  struct Case {
    const char* what;
    size_t take;  // bytes the client reads
    int every;    // tenths of a second between its reads
    bool kept;
  };
  for (const Case& c : {Case{"1 KiB a second", 1024, 10, true}, Case{"a byte every 4 s", 1, 40, false}}) {
    SCOPED_TRACE(c.what);
    auto failing = std::make_shared<std::atomic<bool>>(false);
    PacedWrite w([failing](int fd) -> PeerLook {
      return [failing, peer = peerunread::PeerUnread::of(fd)]() mutable {
        if (failing->load()) {
          return peerunread::Answer{std::nullopt, false, false,
                                    "a look at the kernel's socket diagnostics failed: No buffer space available"};
        }
        return peer.unread();
      };
    });
    ASSERT_NO_FATAL_FAILURE(w.wait_until_it_waits());
    int tenths = 0;
    for (; w.going() && tenths < 600; ++tenths) {
      failing->store(tenths % 25 >= 10);
      if (tenths % c.every == 0) {
        ASSERT_NO_FATAL_FAILURE(w.take(c.take));
      }
      ASSERT_NO_FATAL_FAILURE(w.step(std::chrono::milliseconds(100)));
    }
    if (c.kept) {
      EXPECT_TRUE(w.going()) << "given up on after " << tenths << " tenths of a second while its client read";
      continue;
    }
    EXPECT_GE(tenths, 100);
    EXPECT_LE(tenths, 250);
    w.expect_given_up();
  }
}

// Where the far end's count is out of reach for good, the writer counts by whole sends alone, and
// the first writer to find that says so once, with the reason; no later one says it again.
TEST(ConnWriter, AFarEndsCountOutOfReachIsSaidOnceWithWhy) {
  constexpr const char* kWhy = "the client's end of the connection is in another network namespace";
  auto looks = std::make_shared<std::atomic<int>>(0);
  auto out_of_reach = [looks](int) -> PeerLook {
    return [looks] {
      ++*looks;
      return peerunread::Answer{std::nullopt, true, false, kWhy};
    };
  };
  zor::testing::StderrCapture err;
  for (int writer = 0; writer < 2; ++writer) {
    PacedWrite w(out_of_reach);
    ASSERT_NO_FATAL_FAILURE(w.wait_until_it_waits());
    for (int second = 0; second < 3; ++second) ASSERT_NO_FATAL_FAILURE(w.step(std::chrono::milliseconds(1000)));
  }
  EXPECT_EQ(looks->load(), 2) << "a writer asked again after the answer that it never could";
  const std::string said = err.text();
  const std::string line = fmt::format(
      "BROKER_COARSE_COUNT: {}: such a client's reads are counted by whole sends of up to 16384 bytes, so it "
      "must take one within every 5000 ms",
      kWhy);
  size_t times = 0;
  for (size_t at = said.find(line); at != std::string::npos; at = said.find(line, at + 1)) ++times;
  EXPECT_EQ(times, 1u) << said;
}

// The floor under the slowest reader: a client whose output waits and that takes less than 1 KiB in
// 10 s of that wait is let go as an idle one is, by 20 s (its stream then ends between two frames),
// though it never goes 5 s without taking a byte; one that reads 256 bytes a second, or 1 KiB every
// 3 s, keeps its write for as long as it reads (a minute here).
TEST(ConnWriter, AClientThatTakesLessThanTheFloorIsLetGoAndOneAboveItKeepsItsWrite) {
  struct Case {
    const char* what;
    size_t take;  // bytes the client reads
    int every;    // seconds between its reads
    bool kept;
  };
  for (const Case& c : {Case{"256 bytes a second", 256, 1, true}, Case{"1 KiB every 3 s", 1024, 3, true},
                        Case{"a byte every 4 s", 1, 4, false}}) {
    SCOPED_TRACE(c.what);
    PacedWrite w;
    ASSERT_NO_FATAL_FAILURE(w.wait_until_it_waits());
    int seconds = 0;
    for (; w.going() && seconds < 60; ++seconds) {
      if (seconds % c.every == 0) {
        ASSERT_NO_FATAL_FAILURE(w.take(c.take));
      }
      ASSERT_NO_FATAL_FAILURE(w.step(std::chrono::milliseconds(1000)));
    }
    if (c.kept) {
      EXPECT_TRUE(w.going()) << "given up on after " << seconds << " s while its client read";
      continue;
    }
    EXPECT_GE(seconds, 10);
    EXPECT_LE(seconds, 20);
    w.expect_given_up();
  }
}

// A frame is begun only once the socket has room for all of it by the kernel's count, which charges
// every send the socket is handed its own overhead: one of six sends and a few bytes more, in a
// socket that has room for its bytes but not for their overhead, waits (and is never begun for a
// client that reads nothing), where one with room for both goes whole. (The kernel takes a send
// while its count is short of the buffer, so a frame begun with room for its bytes alone is cut
// short only when its last send is a small one.)
TEST(ConnWriter, AFrameIsBegunOnlyWithRoomForItsBytesAndTheirOverhead) {
  // The overhead of one 16 KiB send, and what a one-byte send costs, on this kernel.
  size_t per_send = 0, byte_cost = 0;
  {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd a(fds[0]), b(fds[1]);
    const std::string piece(kWritePiece, 'p');
    ASSERT_EQ(::send(a.get(), piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
    per_send = socket_holds(a.get()) - kWritePiece;
    ASSERT_EQ(::send(a.get(), "x", 1, 0), 1);
    byte_cost = socket_holds(a.get()) - kWritePiece - per_send;
  }
  const std::string frame(6 * kWritePiece + 100, 'f');
  // Room for the frame's bytes, and less than the kernel's count of its six whole sends.
  const size_t lowest = frame.size() + byte_cost, highest = 6 * (kWritePiece + per_send) - byte_cost;
  if (lowest >= highest) GTEST_SKIP() << "this kernel's overhead of " << per_send << " bytes a send is too small to tell";
  struct Case {
    const char* what;
    size_t room;
    bool whole;
  };
  for (const Case& c : {Case{"room for its bytes alone", (lowest + highest) / 2, false},
                        Case{"room for its bytes and their overhead", frame.size() + 12 * per_send + 8 * 4096, true}}) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FdStream ours{UniqueFd(fds[0])}, theirs{UniqueFd(fds[1])};
    int buffer = 0;
    socklen_t len = sizeof buffer;
    ASSERT_EQ(::getsockopt(ours.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, &len), 0);
    ASSERT_GT(static_cast<size_t>(buffer), c.room + kWritePiece);
    // The socket filled ahead of the writer until what is left is the case's room, a byte's cost
    // at most more.
    const size_t fill_to = static_cast<size_t>(buffer) - c.room;
    size_t filled = 0;
    const std::string piece(kWritePiece, 'p');
    while (socket_holds(ours.fd()) + kWritePiece + per_send <= fill_to) {
      ASSERT_EQ(::send(ours.fd(), piece.data(), piece.size(), 0), static_cast<ssize_t>(piece.size()));
      filled += piece.size();
    }
    while (socket_holds(ours.fd()) + byte_cost <= fill_to) {
      ASSERT_EQ(::send(ours.fd(), "p", 1, 0), 1);
      ++filled;
    }

    zor::testing::StepClock clock;
    auto writer = ConnWriter::over_socket(ours, std::chrono::milliseconds(5000), clock.fn()).value();
    const std::vector<FrameBytes> frames{std::make_shared<const std::string>(frame)};
    std::atomic<int> wrote{-1};
    zor::testing::JoiningThread writing([&] { wrote = writer->send_frames(frames) ? 1 : 0; },
                                        [&] { theirs.shutdown(); });
    // The client reads nothing: a second at a time, until the writer gives up or the frame went.
    for (int seconds = 0; wrote.load() == -1 && seconds < 30; ++seconds) {
      clock.advance(std::chrono::milliseconds(1000));
      ASSERT_TRUE(looked_or_ended(clock, wrote)) << "the writer stopped looking";
    }
    writing.join();
    EXPECT_EQ(wrote.load(), c.whole ? 1 : 0);
    if (c.whole) writer->close();
    std::string got;
    for (std::byte b[4096];;) {
      auto n = theirs.read(b);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(b), *n);
    }
    ASSERT_GE(got.size(), filled);
    EXPECT_EQ(got.size() - filled, c.whole ? frame.size() : 0) << "the frame was cut short";
  }
}

// A client turned away is told why in an error frame, and its stream then ends (it is not reset),
// whatever it had sent before.
TEST(ConnWriter, AClientTurnedAwayHearsWhyAndThenTheEndOfItsStream) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  FdStream theirs{UniqueFd(fds[1])};
  const std::string request(20000, 'r');  // unread by the broker when it turns the client away
  ASSERT_TRUE(write_all(theirs, std::as_bytes(std::span(request))));
  turn_away(ours.get(), "connection refused: no thread");
  ours.reset();
  auto env = codec::read_frame(theirs);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->kind, "error");
  EXPECT_EQ(msg::read_payload<msg::ErrorEvent>(*env).value().message, "connection refused: no thread");
  std::byte b[16];
  auto n = theirs.read(b);
  ASSERT_TRUE(n) << "the stream was reset: " << n.error().message();
  EXPECT_EQ(*n, 0u);
}

// The writer's lock goes to whoever asked first: a thread that lets go of it and asks again at once
// comes after the one that was waiting (a plain mutex would most often go back to it, which let the
// senders of two busy sessions keep a third session's sender out for as long as they kept writing).
TEST(ConnWriter, ItsLockGoesToTheWriterThatWaitedFirst) {
  TurnLock lock;
  lock.lock();
  std::vector<int> order;
  std::atomic<pid_t> waiter{0};
  std::thread waiting([&] {
    waiter = ::gettid();
    lock.lock();
    order.push_back(2);
    lock.unlock();
  });
  ASSERT_TRUE(zor::testing::eventually([&] { return waiter.load() != 0 && zor::testing::asleep(waiter.load()); },
                                       std::chrono::milliseconds(30000), std::chrono::milliseconds(1)));
  lock.unlock();
  lock.lock();
  order.push_back(1);
  lock.unlock();
  waiting.join();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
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

// The session output path end to end: a child writing flat out into its terminal, clients reading
// it over the broker's socket.
#include <signal.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "daemon/base/trace.hpp"
#include "platform/peerunread.hpp"
#include "platform/process.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace zor::broker::testing {
namespace {

Json sub(uint64_t sid, std::string intent, std::optional<std::string> by = std::nullopt) {
  Json j = {{"session_id", sid}, {"from_seq", 0}, {"intent", intent}};
  if (by) j["by"] = *by;
  return j;
}

// A file of numbered lines, so a lost, doubled or reordered chunk shows in the content.
std::string write_numbered(const std::filesystem::path& path, size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (size_t i = 0; text.size() < bytes; ++i) text += fmt::format("{:015}\n", i);
  text.resize(bytes);
  std::ofstream(path, std::ios::binary) << text;
  return text;
}

// The time rules of a broker whose tests prove what they prove whatever the machine's speed: the
// controller rule's clock stands still, so no controller is ever stale however long a loaded
// machine keeps its reader from reading, and a write to a client is bounded beyond any test's life.
Tuning unhurried(Tuning t = {}) {
  t.clock = [] { return SteadyClock::time_point{}; };
  t.send_timeout = 3600000ms;
  return t;
}

// What one subscriber read of a session up to its last event.
struct Received {
  std::string bytes;
  uint64_t outputs = 0;
  uint64_t first_gap_at = UINT64_MAX;  // the seq expected where a different one came
  uint64_t next_seq = 0;               // one past the last output's
  std::vector<std::string> kinds;      // the kinds other than output, in order
};

// Reads until "exit" or "viewer_evicted"; keep_bytes decodes the output, else only counts it.
Received read_session(Client& c, uint64_t sid, bool keep_bytes, std::chrono::milliseconds wait = 60000ms,
                      uint64_t from_seq = 0) {
  Received r;
  uint64_t want = from_seq;
  while (auto e = c.recv(wait)) {
    if (e->kind != msg::kind::kOutput) {
      r.kinds.push_back(e->kind);
      if (e->kind == msg::kind::kExit || e->kind == msg::kind::kViewerEvicted) break;
      continue;
    }
    auto ev = msg::read_payload<msg::OutputEvent>(*e);
    if (!ev || ev->session_id != sid) continue;
    if (ev->seq != want && r.first_gap_at == UINT64_MAX) r.first_gap_at = want;
    want = ev->seq + 1;
    r.next_seq = want;
    ++r.outputs;
    if (keep_bytes) {
      r.bytes += base64::decode(ev->data_b64).value_or("<bad base64>");
    } else {
      r.bytes.resize(r.bytes.size() + base64::decode(ev->data_b64).value_or("").size());
    }
  }
  return r;
}

// The body length a frame header gives.
uint32_t length_of(const std::array<std::byte, codec::kHeaderSize>& header) {
  return (std::to_integer<uint32_t>(header[0]) << 24) | (std::to_integer<uint32_t>(header[1]) << 16) |
         (std::to_integer<uint32_t>(header[2]) << 8) | std::to_integer<uint32_t>(header[3]);
}

// Takes one frame's body into r without the records layer: the kind and seq are taken from the
// text, and the bytes decoded from the base64 text (keep_bytes) or counted from its length. A
// client this cheap reads faster than one that parses every event, which is what a viewer keeping
// pace with its controller needs, and costs a sanitizer build far less for many MiB. False once the
// frame was the session's last ("exit" or "viewer_evicted").
bool skim_frame(std::string_view body, Received& r, bool keep_bytes) {
  const auto kind_at = body.find(R"("kind":")") + 8;
  const std::string kind(body.substr(kind_at, body.find('"', kind_at) - kind_at));
  if (kind != msg::kind::kOutput) {
    r.kinds.push_back(kind);
    return kind != msg::kind::kExit && kind != msg::kind::kViewerEvicted;
  }
  const uint64_t seq = std::stoull(std::string(body.substr(body.find(R"("seq":)") + 6, 20)));
  if (seq != r.next_seq && r.first_gap_at == UINT64_MAX) r.first_gap_at = r.next_seq;
  r.next_seq = seq + 1;
  ++r.outputs;
  const auto data_at = body.find(R"("data_b64":")") + 12;
  const size_t symbols = body.size() - 3 - data_at;
  if (keep_bytes) {
    r.bytes += base64::decode(body.substr(data_at, symbols)).value_or("<bad base64>");
    return true;
  }
  size_t pads = 0;
  while (pads < 2 && pads < symbols && body[data_at + symbols - 1 - pads] == '=') ++pads;
  r.bytes.resize(r.bytes.size() + symbols / 4 * 3 - pads);
  return true;
}

// As read_session, frame by frame through skim_frame.
Received skim_session(Client& c, bool keep_bytes = false) {
  Received r;
  // What came before or with the subscribe reply was put aside by the client.
  for (auto& e : c.take_backlog()) {
    if (e.kind != msg::kind::kOutput) {
      r.kinds.push_back(e.kind);
      continue;
    }
    r.next_seq = msg::read_payload<msg::OutputEvent>(e).value().seq + 1;
    r.bytes += base64::decode(e.payload.at("data_b64").get<std::string>()).value_or("");
    ++r.outputs;
  }
  std::string body;
  for (;;) {
    pollfd readable{c.stream().fd(), POLLIN, 0};
    if (::poll(&readable, 1, 60000) != 1) break;  // a frame that must come, on a loaded machine
    std::array<std::byte, codec::kHeaderSize> header{};
    if (!read_exact(c.stream(), header)) break;
    body.resize(length_of(header));
    if (!read_exact(c.stream(), std::as_writable_bytes(std::span(body)))) break;
    if (!skim_frame(body, r, keep_bytes)) break;
  }
  return r;
}

// A controller's client that reads its socket a step at a time: a few KiB, then a move of the
// broker's clock, which nobody else moves. So it takes that many bytes per second of the clock
// however fast the machine, and the broker's rules judge it at that pace. It takes frames apart as
// their bytes come, so the end of its stream shows whether it fell between two frames.
class PacedReader {
 public:
  PacedReader(Client& c, zor::testing::StepClock clock, size_t step_bytes, std::chrono::milliseconds step_time,
              uint64_t next_seq)
      : c_(c), clock_(std::move(clock)), step_bytes_(step_bytes), step_time_(step_time) {
    got.next_seq = next_seq;
  }

  // Takes `steps` steps; false when the stream ended, or the session's last event came, first.
  bool read_steps(int steps) {
    for (int i = 0; i < steps; ++i) {
      if (!read_bytes(step_bytes_)) return false;
      clock_.advance(step_time_);
      // The rules look at the clock while output waits for this client; the next step waits for a
      // look, or comes anyway when none comes (nothing waits then).
      (void)clock_.wait_looks(1, 3 * kClockLook);
    }
    return true;
  }
  // Takes one step's bytes without moving the clock: the client took bytes just now.
  bool read_step_now() { return read_bytes(step_bytes_); }
  // Reads to the end of the stream, or to the session's last event, as fast as it comes; true when
  // it ended between two frames.
  bool read_to_end() {
    while (read_bytes(SIZE_MAX)) {
    }
    return pending_.empty();
  }

  Received got;

 private:
  // Reads n bytes as they come; false at the end of the stream or after the session's last event.
  bool read_bytes(size_t n) {
    while (n > 0) {
      if (ended_) return false;
      pollfd readable{c_.stream().fd(), POLLIN, 0};
      if (::poll(&readable, 1, 60000) != 1) return false;  // bytes that must come, on a loaded machine
      char buf[8192];
      const ssize_t r = ::read(c_.stream().fd(), buf, std::min(n, sizeof buf));
      if (r <= 0) return false;
      pending_.append(buf, static_cast<size_t>(r));
      n -= static_cast<size_t>(r);
      while (pending_.size() >= codec::kHeaderSize) {
        std::array<std::byte, codec::kHeaderSize> header{};
        std::memcpy(header.data(), pending_.data(), header.size());
        const size_t whole = codec::kHeaderSize + length_of(header);
        if (pending_.size() < whole) break;
        ended_ = !skim_frame(std::string_view(pending_).substr(codec::kHeaderSize, whole - codec::kHeaderSize),
                             got, true);
        pending_.erase(0, whole);
      }
    }
    return true;
  }

  Client& c_;
  zor::testing::StepClock clock_;
  size_t step_bytes_;
  std::chrono::milliseconds step_time_;
  std::string pending_;  // the bytes of a frame not yet whole
  bool ended_ = false;
};

msg::SpawnReq spawn_req(std::string script, std::string endpoint = "") {
  msg::SpawnReq req;
  req.program = "sh";
  req.args = {"-c", std::move(script)};
  req.rows = 24;
  req.cols = 80;
  req.endpoint = std::move(endpoint);
  return req;
}

class BrokerOutput : public BrokerTest {
 protected:
  // Three times over, a reading controller of a flat-out cat of that many numbered bytes gets
  // them all, with no seq skipped, and then "exit".
  void expect_every_byte_of_a_cat(size_t bytes) {
    const auto file = home() / "big.txt";
    const std::string text = write_numbered(file, bytes);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(fmt::format("run {}", run));
      Client c(name());
      const uint64_t sid = spawn(c, "sh", {"-c", "stty raw -echo; exec cat " + file.string()});
      ASSERT_NE(sid, 0u);
      Received r = skim_session(c, true);
      EXPECT_EQ(r.first_gap_at, UINT64_MAX);
      EXPECT_EQ(r.kinds, (std::vector<std::string>{"exit"}));
      ASSERT_EQ(r.bytes.size(), text.size());
      EXPECT_TRUE(r.bytes == text);
    }
  }

  // A session for a controller that falls behind: its child says R, waits for a line, then writes
  // `text` (that many numbered bytes) and END and lives on. `slow` subscribes as controller "slow"
  // and reads up to the R; the seq after it is `next`.
  uint64_t behind_session(Client& spawner, Client& slow, size_t bytes, std::string& text, uint64_t& next) {
    const auto file = home() / "behind.txt";
    text = write_numbered(file, bytes);
    const uint64_t sid = spawn(
        spawner, "sh", {"-c", "stty raw -echo; printf R; read x; cat " + file.string() + "; printf END; exec sleep 300"});
    EXPECT_NE(sid, 0u);
    slow.send(msg::kind::kSubscribe, sub(sid, "control", "slow"));
    auto role = slow.recv_kind(msg::kind::kSubscribed);
    EXPECT_TRUE(role);
    EXPECT_EQ(role ? role->payload.value("role", "") : "", "controller");
    std::string marker;
    while (marker != "R") {
      auto e = slow.recv_kind(msg::kind::kOutput);
      if (!e) {
        ADD_FAILURE() << "no marker";
        return 0;
      }
      auto ev = msg::read_payload<msg::OutputEvent>(*e).value();
      marker += base64::decode(ev.data_b64).value();
      next = ev.seq + 1;
    }
    return sid;
  }

  // A client that resumes as controller "slow" from `from`, having had `had`, gets the rest of
  // text and the END, in order with no seq skipped.
  void expect_resumed(uint64_t sid, uint64_t from, const std::string& had, const std::string& text) {
    Client again(name());
    again.send(msg::kind::kSubscribe, Json{{"session_id", sid}, {"from_seq", from}, {"intent", "control"}, {"by", "slow"}});
    auto role = again.recv_kind(msg::kind::kSubscribed);
    ASSERT_TRUE(role);
    EXPECT_EQ(role->payload.value("role", ""), "controller");
    std::string rest;
    for (uint64_t want = from; rest.size() < text.size() - had.size() + 3;) {
      auto e = again.recv_kind(msg::kind::kOutput);
      ASSERT_TRUE(e) << "resumed output stopped after " << rest.size() << " bytes";
      auto ev = msg::read_payload<msg::OutputEvent>(*e).value();
      ASSERT_EQ(ev.seq, want++);
      rest += base64::decode(ev.data_b64).value();
    }
    EXPECT_TRUE(had + rest == text + "END");
  }

  // The `by` of the session's controller as the sessions list gives it (null without one).
  Json controller_by(Client& c) {
    c.send(msg::kind::kSessions);
    auto r = c.recv_kind(msg::kind::kSessionsReply);
    return r ? r->payload.at("sessions").at(0).value("controller_by", Json()) : Json("<no answer>");
  }
};

// A controller that reads as fast as it can loses nothing, however fast the child writes: a full
// queue holds the output reader (and so the child) back instead of skipping chunks.
TEST_F(BrokerOutput, AReadingControllerGetsEveryByteOfAFlatOutCat) {
  start(unhurried());
  expect_every_byte_of_a_cat(size_t{16} << 20);
}

// A child that ends leaves output the reader has yet to pass on, and a controller that is behind
// holds the reader back; with nothing else holding the terminal, the exit waits for all of it, not
// for a fixed time. With no time allowed for the drain at all, a flat-out cat's last chunks are
// still on their way when it ends, so nothing but that wait can bring them.
TEST_F(BrokerOutput, TheExitWaitsForTheLastOutputOnceNothingHoldsTheTerminal) {
  Tuning t = unhurried();
  t.reader_end_wait = 0ms;
  start(t);
  expect_every_byte_of_a_cat(size_t{4} << 20);
}

// Output that comes back to back is handed on in batches, but never held once the child stops
// writing: the whole burst arrives while the child still lives, as it ends only when told to once
// the test has all of it.
TEST_F(BrokerOutput, ABurstArrivesWholeWhileTheChildStillLives) {
  start(unhurried());
  const auto file = home() / "burst.txt";
  const std::string text = write_numbered(file, (size_t{1} << 20) + 4096 * 3 + 17);
  Client c(name());
  const uint64_t sid = spawn(c, "sh", {"-c", "stty raw -echo; cat " + file.string() + "; read x; exit 3"});
  ASSERT_NE(sid, 0u);
  std::string got;
  while (got.size() < text.size()) {
    auto e = c.recv();
    ASSERT_TRUE(e) << "held back after " << got.size() << " bytes";
    ASSERT_EQ(e->kind, msg::kind::kOutput);
    got += base64::decode(msg::read_payload<msg::OutputEvent>(*e).value().data_b64).value();
  }
  EXPECT_TRUE(got == text);
  c.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("x\n")}});
  auto exit = c.recv();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->kind, msg::kind::kExit);
  EXPECT_EQ(exit->payload, (Json{{"session_id", sid}, {"code", 3}}));
}

// "spawned" is the spawning client's first frame of the session, even when the child's output
// (or its exit) is ready before the answer is written.
TEST_F(BrokerOutput, SpawnedComesBeforeAnyEventOfItsSession) {
  start();
  Client c(name());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(fmt::format("spawn {}", i));
    c.send_record(msg::kind::kSpawn, spawn_req(i % 2 == 0 ? "head -c 100000 /dev/zero; exit 3" : "exit 3"));
    auto first = c.recv();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->kind, msg::kind::kSpawned);
    const uint64_t sid = msg::read_payload<msg::Spawned>(*first).value().session_id;
    Received r = read_session(c, sid, false);
    EXPECT_EQ(r.first_gap_at, UINT64_MAX);
    EXPECT_EQ(r.kinds, (std::vector<std::string>{"exit"}));
    EXPECT_EQ(r.bytes.size(), i % 2 == 0 ? 100000u : 0u);
  }
}

// Viewers of a flat-out cat that read as fast as they can each get every byte, however far the
// scheduler lets them fall behind the controller, while the ring still holds what they need. The
// ring here holds the whole output, so no viewer may be evicted at all.
TEST_F(BrokerOutput, EightReadingViewersEachGetEveryByteOfAFlatOutCat) {
  start(unhurried(), 65536);
  const auto file = home() / "big.txt";
  const std::string text = write_numbered(file, size_t{16} << 20);
  Client controller(name());
  // The marker says the terminal is raw, so the "go" below is neither echoed nor translated.
  const uint64_t sid =
      spawn(controller, "sh", {"-c", "stty raw -echo; printf R; read x; exec cat " + file.string()});
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 8; ++i) {
    viewers.push_back(std::make_unique<Client>(name()));
    viewers.back()->send(msg::kind::kSubscribe, sub(sid, "viewer"));
    auto reply = viewers.back()->recv_kind(msg::kind::kSubscribed);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->payload.value("role", ""), "viewer");
  }
  std::string marker;
  ASSERT_TRUE(controller.read_output_until(
      sid, [](const std::string& s) { return s == "R"; }, marker));
  controller.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});

  std::vector<Received> seen(viewers.size());
  std::vector<std::thread> readers;
  for (size_t i = 0; i < viewers.size(); ++i) readers.emplace_back([&, i] { seen[i] = skim_session(*viewers[i]); });
  Received ctl = read_session(controller, sid, true, 60000ms, 1);
  for (auto& r : readers) r.join();
  EXPECT_EQ(ctl.first_gap_at, UINT64_MAX);
  EXPECT_TRUE(ctl.bytes == text);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(fmt::format("viewer {}", i));
    EXPECT_EQ(seen[i].first_gap_at, UINT64_MAX);
    EXPECT_EQ(seen[i].kinds, (std::vector<std::string>{"size", "exit"}));
    EXPECT_EQ(seen[i].bytes.size(), marker.size() + text.size());
  }
}

// A viewer that reads nothing until its session has ended, while the ring still holds all it
// needs, then gets every byte in order and the exit; one whose chunks have left the ring by then
// is evicted, and told so after the output it had taken, with no gap before the notice.
struct PausedCase {
  const char* name;
  size_t ring;
  bool evicted;
};

class PausedViewer : public BrokerTest, public ::testing::WithParamInterface<PausedCase> {};

TEST_P(PausedViewer, GetsEveryByteWhileTheRingHoldsItAndIsEvictedOnceNot) {
  const PausedCase c = GetParam();
  start(unhurried(), c.ring);  // the paused viewer's sender waits until the test reads it
  // Twice what a viewer's fixed queue of an older rule held.
  const auto file = home() / "paused.txt";
  const std::string text = write_numbered(file, size_t{8} << 20);
  Client controller(name());
  const uint64_t sid =
      spawn(controller, "sh", {"-c", "stty raw -echo; printf R; read x; cat " + file.string() + "; exit 7"});
  Client paused(name());
  paused.send(msg::kind::kSubscribe, sub(sid, "viewer"));
  ASSERT_TRUE(paused.recv_kind(msg::kind::kSubscribed));
  std::string marker;
  ASSERT_TRUE(controller.read_output_until(
      sid, [](const std::string& s) { return s == "R"; }, marker));
  controller.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});
  Received ctl = read_session(controller, sid, false, 60000ms, 1);
  EXPECT_EQ(ctl.kinds, (std::vector<std::string>{"exit"}));
  ASSERT_EQ(ctl.bytes.size(), text.size());

  Received r = read_session(paused, sid, true, 60000ms);
  EXPECT_EQ(r.first_gap_at, UINT64_MAX);
  if (c.evicted) {
    EXPECT_EQ(r.kinds, (std::vector<std::string>{"size", "viewer_evicted"}));
    EXPECT_LT(r.bytes.size(), marker.size() + text.size());
    EXPECT_TRUE((marker + text).starts_with(r.bytes));
  } else {
    EXPECT_EQ(r.kinds, (std::vector<std::string>{"size", "exit"}));
    EXPECT_TRUE(r.bytes == marker + text);
  }
}

INSTANTIATE_TEST_SUITE_P(Ring, PausedViewer,
                         ::testing::Values(PausedCase{"HoldsItAll", 65536, false}, PausedCase{"Of64", 64, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A controller that the stale rule drops is told: its stream ends once what it was sent is
// written, and a client that was only slow reconnects and replays from the seq after its last,
// losing nothing. The rule's clock moves a second at each look while the test lets it, so the
// controller, which reads nothing, is stale as soon as its queue is full, however fast the machine.
TEST_F(BrokerOutput, AControllerDroppedAsStaleIsToldByItsStreamEndingAndResumesFromItsLastSeq) {
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  auto ticking = std::make_shared<std::atomic<bool>>(true);
  Tuning t = unhurried();
  t.clock = [ticks, ticking] {
    return SteadyClock::time_point{} + std::chrono::seconds(ticking->load() ? ++*ticks : ticks->load());
  };
  start(t);
  Client spawner(name()), slow(name());
  std::string text;
  uint64_t next = 0;
  const uint64_t sid = behind_session(spawner, slow, size_t{2} << 20, text, next);
  ASSERT_FALSE(HasFailure());
  // Any client's input reaches the child; the slow controller reads nothing from here on.
  spawner.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});
  ASSERT_TRUE(eventually([&] { return controller_by(spawner).is_null(); }, 60000ms, 20ms));
  ticking->store(false);

  Received first = read_session(slow, sid, true, kFrameWait, next);
  EXPECT_EQ(first.first_gap_at, UINT64_MAX);
  EXPECT_TRUE(first.kinds.empty());
  EXPECT_TRUE(slow.closed_without_frame());
  EXPECT_TRUE(text.starts_with(first.bytes));

  expect_resumed(sid, first.outputs > 0 ? first.next_seq : next, first.bytes, text);
  spawner.send(msg::kind::kKill, Json{{"session_id", sid}});
}

// A controller whose client reads slowly keeps its place for as long as it reads, however long a
// flood makes it wait: here 16 KiB or 1 KiB in each 4 s of the rule's clock (an older broker
// dropped anything under 256 KiB in 5 s, and a later one anything that read less than one of the
// socket's 16 KiB sends in 5 s).
// Once it stops reading it has taken nothing for 5 s and is dropped, not before; its stream then
// ends between two frames, after what it was sent, and it resumes from the seq after its last,
// losing nothing.
class SlowController : public BrokerOutput, public ::testing::WithParamInterface<size_t> {};

TEST_P(SlowController, KeepsItsPlaceWhileItReadsAndOnceItStopsIsClosedBetweenFrames) {
  const size_t step = GetParam();
  zor::testing::StepClock clock;
  Tuning t = unhurried();
  t.clock = clock.fn();
  start(t);
  Client spawner(name()), slow(name());
  std::string text;
  uint64_t next = 0;
  const uint64_t sid = behind_session(spawner, slow, size_t{3} << 20, text, next);
  ASSERT_FALSE(HasFailure());
  spawner.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});

  PacedReader paced(slow, clock, step, 4000ms, next);
  // Forty seconds of the flood's clock.
  ASSERT_TRUE(paced.read_steps(10)) << "dropped after " << paced.got.bytes.size() << " bytes";
  ASSERT_TRUE(paced.read_step_now()) << "dropped after " << paced.got.bytes.size() << " bytes";
  EXPECT_EQ(controller_by(spawner), "slow");

  // It stops reading, right after taking bytes. Output waits for it, so the rule looks at the clock
  // as it moves on.
  for (int second = 1; second <= 4; ++second) {
    clock.advance(1000ms);
    ASSERT_TRUE(clock.wait_looks(1, kFrameWait));
    ASSERT_EQ(controller_by(spawner), "slow") << "dropped " << second << " s after it stopped";
  }
  // Until its socket and its queue are full, what the writer still hands over counts as taken, and
  // how many of the clock's seconds that lasts depends on how fast the writer ran meanwhile: the
  // bound here is only one that a controller still taken for reading would pass.
  // Each second waits for a look at the client's own count at the new time, however late it comes
  // (only this client's writer makes them), or for the drop.
  for (int second = 5; controller_by(spawner) == "slow"; ++second) {
    ASSERT_LE(second, 120) << "still the controller " << second << " s after it stopped";
    const uint64_t looked = peerunread::looks();
    clock.advance(1000ms);
    ASSERT_TRUE(eventually([&] { return peerunread::looks() > looked || controller_by(spawner) != "slow"; },
                           kFrameWait))
        << "nothing looked at the controller's count " << second << " s after it stopped";
  }
  EXPECT_TRUE(paced.read_to_end()) << "the stream ended inside a frame";
  EXPECT_EQ(paced.got.first_gap_at, UINT64_MAX);
  EXPECT_TRUE(paced.got.kinds.empty());
  EXPECT_GT(paced.got.bytes.size(), size_t{10} * step / 2);
  EXPECT_TRUE(text.starts_with(paced.got.bytes));

  expect_resumed(sid, paced.got.next_seq, paced.got.bytes, text);
  spawner.send(msg::kind::kKill, Json{{"session_id", sid}});
}

INSTANTIATE_TEST_SUITE_P(Step, SlowController, ::testing::Values(size_t{16384}, size_t{1024}),
                         [](const auto& p) { return std::to_string(p.param) + "BytesPer4s"; });

// A child that ends leaves output on its way to a controller that reads slowly (16 KiB a second of
// the rule's clock, which takes 16 s for what its queue holds): the exit waits for that output for
// as long as the controller takes bytes, however long the reader goes without appending, and the
// controller gets all of it, then "exit".
TEST_F(BrokerOutput, TheExitWaitsForTheLastOutputWhileASlowControllerTakesIt) {
  zor::testing::StepClock clock;
  Tuning t = unhurried();
  t.clock = clock.fn();
  t.reader_end_wait = 0ms;  // so the wait for the appender is all the exit waits
  start(t);
  const auto file = home() / "tail.txt";
  const std::string text = write_numbered(file, size_t{1} << 20);
  Client c(name());
  const uint64_t sid = spawn(c, "sh", {"-c", "stty raw -echo; printf R; read x; exec cat " + file.string()});
  ASSERT_NE(sid, 0u);
  std::string marker;
  ASSERT_TRUE(c.read_output_until(sid, [](const std::string& s) { return s == "R"; }, marker));
  c.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});

  PacedReader paced(c, clock, 32768, 2000ms, 1);
  EXPECT_FALSE(paced.read_steps(1000));
  EXPECT_EQ(paced.got.first_gap_at, UINT64_MAX);
  EXPECT_EQ(paced.got.kinds, (std::vector<std::string>{"exit"}));
  EXPECT_EQ(paced.got.bytes.size(), text.size());
  EXPECT_TRUE(paced.got.bytes == text);
}

// A killed session's viewer gets "exit" at once, whatever its controller does: here one that takes
// a byte every 4 s of the rules' clock (never 5 s without a byte), and the clock stands still from
// the kill until the viewer has its "exit". That controller is under the floor (less than 1 KiB in
// 10 s while output waits for it): it is let go within a minute of the clock all the same, its
// stream ending between two frames.
TEST_F(BrokerOutput, AKilledSessionsViewerGetsExitAtOnceBesideATricklingController) {
  zor::testing::StepClock clock;
  Tuning t = unhurried();
  t.clock = clock.fn();
  start(t);
  Client spawner(name()), slow(name()), viewer(name());
  std::string text;
  uint64_t next = 0;
  const uint64_t sid = behind_session(spawner, slow, size_t{8} << 20, text, next);
  ASSERT_FALSE(HasFailure());
  // The flood fills the controller's socket and its writer waits for room, and a wait looks at the
  // client's own count. No other client's output can wait yet, so that look shows output waits for
  // the controller, as it does from here on: the controller reads too little to free a send. (A
  // socket that merely holds much may still take all there is up to the exit, and then nothing
  // waits for the controller and no rule lets it go.)
  const uint64_t before = peerunread::looks();
  spawner.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});
  ASSERT_TRUE(eventually([&] { return peerunread::looks() > before; }, 60000ms))
      << "nothing looked at the controller's count";
  // The viewer replays the session from its start.
  viewer.send(msg::kind::kSubscribe, sub(sid, "viewer"));
  ASSERT_TRUE(viewer.recv_kind(msg::kind::kSubscribed));
  Received seen;
  zor::testing::JoiningThread viewing([&] { seen = skim_session(viewer, true); }, [&] { viewer.stream().shutdown(); });

  PacedReader paced(slow, clock, 1, 4000ms, next);
  ASSERT_TRUE(paced.read_steps(2));
  ASSERT_EQ(controller_by(spawner), "slow");
  spawner.send(msg::kind::kKill, Json{{"session_id", sid}});
  viewing.join();
  ASSERT_FALSE(seen.kinds.empty());
  EXPECT_EQ(seen.kinds.back(), "exit");
  EXPECT_EQ(seen.first_gap_at, UINT64_MAX);
  EXPECT_TRUE(("R" + text).starts_with(seen.bytes));

  // Let go: the broker has shut its end of the stream, and what it wrote before is still to read.
  auto let_go = [&] {
    pollfd p{slow.stream().fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
  };
  // The session and the viewer are gone, so only the controller's writer looks at a client's own
  // count: each step waits for its look at the new time, however late it comes, so every step is
  // judged (a step that came before the writer looked would let the clock run past the floor's
  // time unjudged).
  for (int steps = 2; !let_go(); ++steps) {
    ASSERT_LT(steps, 15) << "still served " << steps * 4 << " s into its trickle";
    const uint64_t looked = peerunread::looks();
    ASSERT_TRUE(paced.read_step_now());
    clock.advance(4000ms);
    ASSERT_TRUE(eventually([&] { return peerunread::looks() > looked || let_go(); }, kFrameWait))
        << "the writer stopped looking " << steps * 4 << " s into its trickle";
  }
  EXPECT_TRUE(paced.read_to_end()) << "the stream ended inside a frame";
  EXPECT_EQ(paced.got.first_gap_at, UINT64_MAX);
  EXPECT_TRUE(text.starts_with(paced.got.bytes));
}

// The holder's name is carried in the "displaced" of the controller a take displaces and in the
// busy answer of a later request. A take whose `by` would make either larger than a frame is
// refused with an error naming the limit, and the controller keeps its place and hears nothing;
// one whose events just fit displaces it, which is told with the whole name. Only a request in the
// positional form is small enough to carry such a name: one in the object form at the frame limit
// names less than the events hold, and is taken.
TEST_F(BrokerOutput, ATakeWhoseByCannotBeNamedInAFrameIsRefusedAndTheHolderStays) {
  start(unhurried());
  struct Case {
    const char* what;
    bool displaced_only;  // the limit of "displaced" alone, else of the larger of the two
    int over;             // bytes past the largest by that limit allows
    bool object_form = false;  // a request of the whole frame in the object form instead
  };
  for (const Case& c : {Case{"one byte short", false, -1}, Case{"at the limit", false, 0},
                        Case{"one byte past", false, 1}, Case{"displaced one byte past", true, 1},
                        Case{"a request in the object form at the frame limit", false, 0, true}}) {
    SCOPED_TRACE(c.what);
    Client spawner(name()), desk(name()), taker(name());
    const uint64_t sid = spawn(spawner, "sleep", {"300"});
    desk.send(msg::kind::kSubscribe, sub(sid, "control", "desk"));
    auto role = desk.recv_kind(msg::kind::kSubscribed);
    ASSERT_TRUE(role);
    ASSERT_EQ(role->payload.value("role", ""), "controller");

    auto body_without_by = [](const Envelope& e) { return codec::encode_frame(e).value().size() - codec::kHeaderSize; };
    const size_t displaced_body = body_without_by(msg::displaced_event(sid, ""));
    const size_t busy_body = body_without_by(msg::subscribed_reply(sid, msg::outcome::BusyControlled{""}));
    const size_t room = frame::kMaxFrame - (c.displaced_only ? displaced_body : std::max(displaced_body, busy_body));
    // Written by hand, as the name is plain letters and framing 16 MiB through the records layer
    // costs seconds. The positional form, so the request itself fits in a frame.
    const std::string object_head =
        fmt::format(R"({{"protocol_version":1,"kind":"subscribe","payload":{{"session_id":{},"from_seq":0,)"
                    R"("intent":"take","by":")",
                    sid);
    const std::string object_tail = R"("}})";
    const std::string by(c.object_form ? frame::kMaxFrame - object_head.size() - object_tail.size()
                                       : static_cast<size_t>(static_cast<int64_t>(room) + c.over),
                         'b');
    if (c.object_form) {
      ASSERT_LE(by.size(), room) << "an object-form request that fits names more than the events hold";
    }
    const std::string request =
        c.object_form ? object_head + by + object_tail
                      : fmt::format(R"({{"protocol_version":1,"kind":"subscribe","payload":[{},0,"take","{}"]}})", sid, by);
    ASSERT_LE(request.size(), frame::kMaxFrame);
    std::string framed(codec::kHeaderSize, '\0');
    codec::put_header(framed.data(), static_cast<uint32_t>(request.size()));
    framed += request;
    ASSERT_TRUE(write_all(taker.stream(), std::as_bytes(std::span(framed))));
    // Answers that follow 16 MiB of parsing and framing, sized for a loaded sanitizer run.
    constexpr auto kLargeWait = 180000ms;
    auto reply = taker.recv(kLargeWait);
    ASSERT_TRUE(reply);
    const bool taken = c.over <= 0 || c.object_form;
    if (taken) {
      ASSERT_EQ(reply->kind, msg::kind::kSubscribed);
      EXPECT_EQ(reply->payload.value("role", ""), "took_control");
      // Read as bytes: its size and its name say all, and parsing 16 MiB costs seconds.
      pollfd readable{desk.stream().fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, static_cast<int>(kLargeWait.count())), 1);
      std::array<std::byte, codec::kHeaderSize> header{};
      ASSERT_TRUE(read_exact(desk.stream(), header));
      std::string body(displaced_body + by.size(), '\0');
      EXPECT_EQ(length_of(header), body.size());
      ASSERT_TRUE(read_exact(desk.stream(), std::as_writable_bytes(std::span(body))));
      EXPECT_NE(body.find(R"("kind":"displaced")"), std::string::npos);
      const size_t name_at = body.find(R"("by":")") + 6;
      EXPECT_EQ(body.compare(name_at, by.size(), by), 0);
    } else {
      ASSERT_EQ(reply->kind, msg::kind::kError);
      EXPECT_EQ(error_text(*reply), fmt::format("subscribe refused: a by of {} bytes makes the events naming it "
                                                "larger than a frame (the limit is 16777216 bytes)",
                                                by.size()));
      spawner.send(msg::kind::kSessions);
      auto list = spawner.recv_kind(msg::kind::kSessionsReply);
      ASSERT_TRUE(list);
      EXPECT_EQ(list->payload.at("sessions").at(0).value("controller_by", ""), "desk");
    }
    // The holder's next frame is the exit: nothing empty or torn came before it.
    spawner.send(msg::kind::kKill, Json{{"session_id", sid}});
    auto exit = (taken ? taker : desk).recv(kLargeWait);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->kind, msg::kind::kExit);
  }
}

// Another process holding the agent record's lock holds up nobody's output: the record fields
// are written from outside the session's lock. While the holder has the lock, a viewer joins, which
// publishes viewer_count and so waits for the lock; a line typed after that comes back to both
// clients with the count still unwritten, and once the holder lets go the count lands.
TEST_F(BrokerOutput, OutputFlowsWhileAnotherProcessHoldsTheRecordLock) {
  start();
  make_perch("locked");
  const auto lock_path = perch::perch_dir("locked").value() / ".info.lock";
  Client controller(name());
  const uint64_t sid = spawn(controller, "sh", {"-c", "stty raw -echo; printf R; exec cat"}, "locked");
  ASSERT_NE(sid, 0u);
  std::string out;
  ASSERT_TRUE(controller.read_output_until(sid, [](const std::string& s) { return s == "R"; }, out));
  // It holds the lock until the test ends it, whichever way the test ends, and says so once it has
  // it: that the lock is taken proves nothing, as the broker's own writes of the record take it too.
  auto held = process::make_pipe();
  ASSERT_TRUE(held);
  auto holder = process::spawn({.program = "flock",
                                .args = {lock_path.string(), "sh", "-c", "echo held; exec sleep 3600"},
                                .out = process::Stdio::fd(held->second.get()),
                                .search_path = true});
  ASSERT_TRUE(holder) << holder.error().message();
  held->second.reset();
  struct EndHolder {
    process::Child& child;
    ~EndHolder() {
      process::Child* c = &child;
      (void)process::kill_sessions(std::span(&c, 1), std::chrono::steady_clock::now() + 60s);
      (void)child.wait();
    }
  } end_holder{*holder};
  ASSERT_EQ(zor::testing::read_line(held->first.get()), "held");

  Client viewer(name());
  viewer.send(msg::kind::kSubscribe, sub(sid, "viewer"));
  ASSERT_TRUE(viewer.recv_kind(msg::kind::kSubscribed));
  controller.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("typed\n")}});
  auto typed = [](const std::string& s) { return s.find("typed\n") != std::string::npos; };
  EXPECT_TRUE(controller.read_output_until(sid, typed, out)) << "output stopped while the record lock was held";
  std::string seen;
  EXPECT_TRUE(viewer.read_output_until(sid, typed, seen)) << "output stopped while the record lock was held";
  EXPECT_FALSE(perch_info("locked")->viewer_count.has_value()) << "the count landed while the lock was held";

  process::Child* ended = &*holder;
  (void)process::kill_sessions(std::span(&ended, 1), std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(eventually([&] { return perch_info("locked")->viewer_count == 1u; }, kFrameWait));
}

// Once the session has gone its agent's record names no driver and no viewers.
TEST_F(BrokerOutput, AnEndedSessionClearsItsRecordFields) {
  start();
  make_perch("gone");
  Client spawner(name()), desk(name()), watcher(name());
  const uint64_t sid = spawn(spawner, "sleep", {"3600"}, "gone");
  desk.send(msg::kind::kSubscribe, sub(sid, "control", "desk"));
  ASSERT_TRUE(desk.recv_kind(msg::kind::kSubscribed));
  watcher.send(msg::kind::kSubscribe, sub(sid, "viewer"));
  ASSERT_TRUE(watcher.recv_kind(msg::kind::kSubscribed));
  ASSERT_TRUE(eventually([&] {
    auto r = perch_info("gone");
    return r && r->driven_by == "desk" && r->viewer_count == 1u;
  }, kFrameWait));

  spawner.send(msg::kind::kKill, Json{{"session_id", sid}});
  ASSERT_TRUE(desk.recv_kind(msg::kind::kExit));
  EXPECT_TRUE(eventually([&] {
    auto r = perch_info("gone");
    return r && !r->driven_by && !r->viewer_count;
  }, kFrameWait));
}

// A record write that fails for a reason other than the lock (here the temporary file's name is
// taken by a folder, as a full disk fails the write) is said once and tried again until it lands.
TEST_F(BrokerOutput, AFailedRecordWriteIsReportedOnceAndTriedAgainUntilItLands) {
  start();
  make_perch("stuck");
  const auto blocker = perch::perch_dir("stuck").value() / "info.json.tmp";
  std::filesystem::create_directory(blocker);
  zor::testing::StderrCapture captured;
  Client spawner(name()), watcher(name());
  const uint64_t sid = spawn(spawner, "sleep", {"3600"}, "stuck");
  watcher.send(msg::kind::kSubscribe, sub(sid, "viewer"));
  ASSERT_TRUE(watcher.recv_kind(msg::kind::kSubscribed));
  const std::string failed = "BROKER_PUBLISH_FAILED:stuck: viewer_count not written";
  ASSERT_TRUE(eventually([&] { return captured.text().find(failed) != std::string::npos; }, kFrameWait));
  broker().publisher()->flush();
  broker().publisher()->flush();
  EXPECT_FALSE(perch_info("stuck")->viewer_count);

  std::filesystem::remove(blocker);
  EXPECT_TRUE(eventually([&] { return perch_info("stuck")->viewer_count == 1u; }, kFrameWait));
  EXPECT_EQ(occurrences(captured.text(), failed), 1u) << captured.text();
}

// A broker that was killed leaves its last values in the record; the next session for the
// endpoint puts the live ones in their place.
TEST_F(BrokerOutput, ANewSessionReplacesWhatAKilledBrokerLeftInTheRecord) {
  make_perch("left");
  const auto dir = perch::perch_dir("left").value();
  ASSERT_TRUE(info::set_viewer_count(dir, 3));
  ASSERT_TRUE(info::set_driven_by(dir, "old-desk"));
  start();
  Client spawner(name());
  ASSERT_NE(spawn(spawner, "sleep", {"3600"}, "left"), 0u);
  EXPECT_TRUE(eventually([&] {
    auto r = perch_info("left");
    return r && !r->viewer_count && !r->driven_by;
  }, kFrameWait));
}

// Without ZOR_WEDGE_TRACE no line is written per output chunk or per input: a stderr nobody reads
// must not stop a session.
TEST_F(BrokerOutput, NoTraceLinePerChunkOrInputWithoutTheSwitch) {
  ASSERT_FALSE(wedge_trace_enabled());
  start();
  zor::testing::StderrCapture captured;
  Client c(name());
  const uint64_t sid = spawn(c, "sh", {"-c", "read x; head -c 200000 /dev/zero"});
  c.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});
  Received r = read_session(c, sid, false);
  EXPECT_GT(r.outputs, 1u);
  EXPECT_EQ(captured.text().find("WEDGE_TRACE"), std::string::npos) << captured.text().substr(0, 500);
}

}  // namespace
}  // namespace zor::broker::testing

// The output log's numbering, replay, fan-out and subscriber rules, with clients over socket pairs.
#include "daemon/core/outputlog.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "proto/base64.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::broker {
namespace {

using namespace std::chrono_literals;
using frame::Envelope;
using Json = fields::Json;

// How long a frame that must come is waited for: sized for a loaded sanitizer run, not for speed.
constexpr auto kMustCome = 30000ms;

// One client: the broker's ConnWriter on one end of a socket pair, the test reading the other.
struct Peer {
  // Writes to it are bounded beyond any test's life, so a loaded machine never cuts it off.
  explicit Peer(std::chrono::milliseconds send_timeout = 3600000ms) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FdStream ours{UniqueFd(fds[0])};
    writer = ConnWriter::over_socket(ours, send_timeout).value();
    theirs = FdStream(UniqueFd(fds[1]));
  }
  std::optional<Envelope> recv(std::chrono::milliseconds wait = kMustCome) {
    pollfd p{theirs.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    auto e = codec::read_frame(theirs);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  // True when the stream ends here, with no further byte.
  bool ended() {
    pollfd p{theirs.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kMustCome.count())) != 1) return false;
    std::byte b{};
    auto n = theirs.read(std::span(&b, 1));
    return n && *n == 0;
  }
  ConnWriterPtr writer;
  FdStream theirs;
};

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

uint64_t seq_of(const Envelope& e) { return e.payload.at("seq").get<uint64_t>(); }

std::string role_of(const msg::SubscribeOutcome& o) {
  return fields::to_json(msg::SubscribedReply{0, o}).value("role", "");
}

// The next frames are "output" with the seqs from..to-1, in order.
void expect_outputs(Peer& peer, uint64_t from, uint64_t to) {
  for (uint64_t want = from; want < to; ++want) {
    auto e = peer.recv();
    ASSERT_TRUE(e) << "chunk " << want << " of " << to << " never arrived";
    ASSERT_EQ(e->kind, "output");
    ASSERT_EQ(seq_of(*e), want);
  }
}

// Appends to a controller whose sender is held at its gate until the output reader would have to
// wait for room: every chunk before that went into its queue. Then fills the rest of the queue's
// item bound with frames of no bytes, so not even the smallest event finds room. Answers how many
// chunks were queued.
uint64_t fill_controller_queue(OutputLog& log) {
  const std::string chunk(64, 'q');
  for (uint64_t accepted = 0;; ++accepted) {
    auto r = log.append(bytes_of(chunk));
    if (!r.wait_queue) continue;
    const auto nothing = std::make_shared<const std::string>();
    while (r.wait_queue->try_push(ControllerItem{nothing, std::nullopt}) == Offer::Accepted) {
    }
    return accepted;
  }
}

// More output than a socket takes: a viewer attached before it has its sender held in a write
// until the test reads, so everything after it is owed to the viewer at once.
constexpr uint64_t kBacklog = 1000;
void append_backlog(OutputLog& log) {
  const std::string chunk(2048, 'p');
  for (uint64_t i = 0; i < kBacklog; ++i) log.append(bytes_of(chunk));
}

class OutputLogTest : public zor::testing::TempHome {
 protected:
  // A perch with an info.json, so published fields can be read back.
  void make_perch(const std::string& agent) {
    auto dir = perch::perch_dir(agent).value();
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(info::write_info(dir, info::InfoJson::make(agent, "2026-01-01T00:00:00Z", 1, "s", "running")));
  }
  info::InfoJson record(const std::string& agent) { return info::read_info(perch::perch_dir(agent).value()).value(); }
};

TEST_F(OutputLogTest, ReplayStartsAtTheOldestKeptChunk) {
  OutputLog log(1, 4096, "", 24, 80);
  for (int i = 0; i < 5000; ++i) log.append(bytes_of(std::to_string(i)));
  EXPECT_EQ(log.ring_size(), 4096u);

  Peer from_zero, from_future, controller;
  log.attach_viewer(from_zero.writer, 0);
  log.attach_viewer(from_future.writer, 10000);
  log.attach_controller(controller.writer, std::nullopt, 0);
  // Live output appended while the replays are still being written comes after them, with no gap.
  log.append(bytes_of("live"));

  auto size = from_zero.recv();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, "size");
  for (uint64_t want = 904; want < 5000; ++want) {
    auto e = from_zero.recv();
    ASSERT_TRUE(e);
    ASSERT_EQ(seq_of(*e), want);
    EXPECT_EQ(base64::decode(e->payload.at("data_b64").get<std::string>()).value(), std::to_string(want));
  }
  auto live = from_zero.recv();
  ASSERT_TRUE(live);
  EXPECT_EQ(seq_of(*live), 5000u);
  for (uint64_t want = 904; want <= 5000; ++want) {
    auto e = controller.recv();
    ASSERT_TRUE(e);
    ASSERT_EQ(seq_of(*e), want);
  }

  auto only_size = from_future.recv();
  ASSERT_TRUE(only_size);
  EXPECT_EQ(only_size->payload, (Json{{"session_id", 1}, {"rows", 24}, {"cols", 80}}));
  live = from_future.recv();
  ASSERT_TRUE(live);
  EXPECT_EQ(seq_of(*live), 5000u);
}

TEST_F(OutputLogTest, ViewerCapAndAttachRules) {
  OutputLog log(3, 16, "", 24, 80);
  Peer desk, ops, anon, restarted;
  EXPECT_EQ(role_of(log.attach(desk.writer, 0, msg::AttachIntent::Control, "desk")), "controller");
  std::vector<std::unique_ptr<Peer>> viewers;
  for (size_t i = 0; i < kViewerCap; ++i) {
    viewers.push_back(std::make_unique<Peer>());
    EXPECT_EQ(role_of(log.attach(viewers.back()->writer, 0, msg::AttachIntent::Viewer, std::nullopt)), "viewer");
  }
  Peer extra;
  auto capped = log.attach(extra.writer, 0, msg::AttachIntent::Viewer, std::nullopt);
  EXPECT_EQ(capped, msg::SubscribeOutcome(msg::outcome::BusyControlled{"viewer cap reached"}));
  EXPECT_EQ(log.viewer_count(), kViewerCap);

  EXPECT_EQ(log.attach(ops.writer, 0, msg::AttachIntent::Control, "ops"),
            msg::SubscribeOutcome(msg::outcome::BusyControlled{"desk"}));
  // A control request without `by` becomes a viewer, past the cap.
  EXPECT_EQ(role_of(log.attach(anon.writer, 0, msg::AttachIntent::Control, std::nullopt)), "viewer");
  EXPECT_EQ(log.viewer_count(), kViewerCap + 1);
  EXPECT_TRUE(log.is_controller(*desk.writer));
  EXPECT_EQ(log.controller_by(), "desk");

  // A client with the holder's own `by` replaces it without any event.
  EXPECT_EQ(role_of(log.attach(restarted.writer, 0, msg::AttachIntent::Control, "desk")), "controller");
  EXPECT_TRUE(log.is_controller(*restarted.writer));
  EXPECT_FALSE(desk.recv(100ms));

  log.detach_connection(*anon.writer);
  EXPECT_EQ(log.viewer_count(), kViewerCap);
}

// Which control and take requests replace the controller, and which of those tell it: only a take
// with a `by` of its own from a controller with another. A controller without a `by` (a spawner)
// is replaced by any of them without a word.
TEST_F(OutputLogTest, ControlAndTakeReplaceTheControllerWithAnEventOnlyForATakeFromANamedOne) {
  using Intent = msg::AttachIntent;
  struct Case {
    std::optional<std::string> holder;
    Intent intent;
    std::optional<std::string> by;
    std::string role;
    bool displaced;
  };
  const Case cases[] = {
      {std::nullopt, Intent::Control, std::nullopt, "controller", false},
      {std::nullopt, Intent::Take, std::nullopt, "controller", false},
      {std::nullopt, Intent::Control, "ops", "controller", false},
      {std::nullopt, Intent::Take, "ops", "controller", false},
      {"desk", Intent::Control, "desk", "controller", false},
      {"desk", Intent::Take, "desk", "controller", false},
      {"desk", Intent::Take, "ops", "took_control", true},
      {"desk", Intent::Control, "ops", "busy_controlled", false},
      {"desk", Intent::Control, std::nullopt, "viewer", false},
      {"desk", Intent::Take, std::nullopt, "viewer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("held by {}, {} by {}", c.holder.value_or("nobody named"),
                             c.intent == Intent::Take ? "take" : "control", c.by.value_or("nobody named")));
    OutputLog log(13, 16, "", 24, 80);
    Peer holder, client;
    log.attach_controller(holder.writer, c.holder, 0);
    EXPECT_EQ(role_of(log.attach(client.writer, 0, c.intent, c.by)), c.role);
    const bool replaced = c.role == "controller" || c.role == "took_control";
    EXPECT_EQ(log.is_controller(*client.writer), replaced);
    log.append(bytes_of("after"));
    if (c.displaced) {
      auto e = holder.recv();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, "displaced");
      EXPECT_EQ(e->payload, (Json{{"session_id", 13}, {"by", *c.by}}));
    } else if (!replaced) {
      auto e = holder.recv();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind, "output");
    }
    EXPECT_FALSE(holder.recv(100ms));
  }
}

TEST_F(OutputLogTest, TakeDisplacesAfterTheQueuedOutputAndNothingFollows) {
  OutputLog log(4, 16, "", 24, 80);
  Peer desk, ops;
  log.attach_controller(desk.writer, "desk", 0);
  log.append(bytes_of("a"));
  log.append(bytes_of("b"));
  EXPECT_EQ(log.attach(ops.writer, 0, msg::AttachIntent::Take, "ops"),
            msg::SubscribeOutcome(msg::outcome::TookControl{}));
  log.append(bytes_of("c"));

  std::vector<std::string> kinds;
  while (auto e = desk.recv()) {
    kinds.push_back(e->kind == "output" ? "output" + std::to_string(seq_of(*e)) : e->kind);
    if (e->kind != "output") break;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"output0", "output1", "displaced"}));
  EXPECT_FALSE(desk.recv(100ms));

  // The new controller replays from its from_seq and then goes on live.
  for (uint64_t want : {0u, 1u, 2u}) {
    auto e = ops.recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(seq_of(*e), want);
  }
  EXPECT_EQ(log.controller_by(), "ops");
}

// A viewer that does not read while the ring still holds what it needs keeps its place however far
// behind it is, and then gets every chunk in order; an older rule cut it off at a few hundred. Only
// the latest size matters to it, so resizes meanwhile, however many, leave it one size owed: the
// latest (an older rule evicted it at 64).
TEST_F(OutputLogTest, AViewerBehindByAlmostTheWholeRingKeepsItsPlaceAndOwesOnlyTheLatestSize) {
  OutputLog log(9, 1024, "", 24, 80);
  Peer paused;
  log.attach_viewer(paused.writer, 0);
  // The viewer is truly behind, so every size below is owed at once.
  append_backlog(log);
  constexpr uint64_t kAppended = kBacklog;
  constexpr int kResizes = 3000;
  for (int i = 1; i <= kResizes; ++i) log.set_size(static_cast<uint16_t>(10 + i % 100), static_cast<uint16_t>(i));
  EXPECT_EQ(log.viewer_count(), 1u);

  auto size = paused.recv();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, (Json{{"session_id", 9}, {"rows", 24}, {"cols", 80}}));
  ASSERT_NO_FATAL_FAILURE(expect_outputs(paused, 0, kAppended));
  auto latest = paused.recv();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->payload, (Json{{"session_id", 9}, {"rows", 10 + kResizes % 100}, {"cols", kResizes}}));
  EXPECT_EQ(log.viewer_count(), 1u);
  // Live output goes on from there.
  log.append(bytes_of("live"));
  auto live = paused.recv();
  ASSERT_TRUE(live);
  EXPECT_EQ(seq_of(*live), kAppended);
}

// The latest size goes where it took effect, after the output before it: output, size, output,
// size, all owed at once, come as output, output, size. Written in the place of the size it
// replaces, it would pass output that came before it.
TEST_F(OutputLogTest, TheLatestSizeComesAfterTheOutputBeforeItWhereTheOneItReplacesWas) {
  OutputLog log(10, 1024, "", 24, 80);
  Peer behind;
  log.attach_viewer(behind.writer, 0);
  append_backlog(log);
  log.append(bytes_of("first"));
  log.set_size(30, 100);
  log.append(bytes_of("second"));
  log.set_size(40, 120);

  auto size = behind.recv();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, "size");
  ASSERT_NO_FATAL_FAILURE(expect_outputs(behind, 0, kBacklog));
  std::vector<std::string> row;
  for (int i = 0; i < 3; ++i) {
    auto e = behind.recv();
    ASSERT_TRUE(e);
    row.push_back(e->kind == "output" ? base64::decode(e->payload.at("data_b64").get<std::string>()).value()
                                      : fmt::format("size {}x{}", e->payload.value("rows", 0), e->payload.value("cols", 0)));
  }
  EXPECT_EQ(row, (std::vector<std::string>{"first", "second", "size 40x120"}));
  EXPECT_FALSE(behind.recv(100ms));
}

// Once the chunk a stalled viewer needs next has left the ring it is evicted, and told so after
// what it had already taken.
TEST_F(OutputLogTest, AStalledViewerIsEvictedAndToldAfterItsQueuedEvents) {
  make_perch("watched");
  OutputLog log(5, 256, "watched", 24, 80);
  Peer stalled;
  log.attach_viewer(stalled.writer, 0);
  log.publish_viewer_count();
  log.publisher()->flush();
  EXPECT_EQ(record("watched").viewer_count, 1u);
  const std::string chunk(8192, 'v');
  uint64_t appended = 0;
  while (log.viewer_count() == 1 && appended < 100000) {
    log.append(bytes_of(chunk));
    ++appended;
  }
  ASSERT_EQ(log.viewer_count(), 0u);
  log.publisher()->flush();
  EXPECT_FALSE(record("watched").viewer_count.has_value());

  auto size = stalled.recv();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, "size");
  uint64_t want = 0;
  std::optional<Envelope> e;
  while ((e = stalled.recv()) && e->kind == "output") {
    ASSERT_EQ(seq_of(*e), want++);
    ASSERT_EQ(base64::decode(e->payload.at("data_b64").get<std::string>()).value(), chunk);
  }
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "viewer_evicted");
  EXPECT_EQ(e->payload, (Json{{"session_id", 5}}));
  EXPECT_LT(want, appended);
  EXPECT_FALSE(stalled.recv(100ms));
}

TEST_F(OutputLogTest, AStalledControllerIsKeptUnderFiveSecondsAndDroppedAtFive) {
  make_perch("driven");
  SteadyClock::time_point now{};
  OutputLog log(6, 4096, "driven", 24, 80, [&] { return now; });
  Peer stalled;
  // The sender is held at its gate, so it drains nothing: what the socket takes straight from the
  // appender and what the queue holds is all that goes out, whatever the scheduler does meanwhile.
  auto gate = std::make_shared<Latch>();
  log.attach_controller(stalled.writer, "desk", 0, gate);
  log.publisher()->flush();
  EXPECT_EQ(record("driven").driven_by, "desk");

  // Far more than its socket and its queue take, with the clock standing still: once the queue is
  // full each chunk is handed back for the output reader to wait with, until five seconds after the
  // controller last took anything, here its last accepted offer (nobody reads its socket). The
  // chunks handed back are let go here, as a reader that gave up would.
  const std::string chunk(64, 'c');
  uint64_t accepted = 0;
  int waits = 0;
  for (int i = 0; i < 20000; ++i) {
    auto r = log.append(bytes_of(chunk));
    ASSERT_FALSE(r.drop_controller);
    if (r.wait_queue) {
      ++waits;
      EXPECT_EQ(r.last.at, SteadyClock::time_point{});
    } else {
      ASSERT_EQ(waits, 0) << "a chunk was taken after one was handed back";
      ++accepted;
    }
  }
  EXPECT_GT(waits, 0);
  // The reader's wait judges it, by a look at its connection made for the judgement.
  now += kClientStale - 1ms;
  auto r = log.append(bytes_of(chunk));
  ASSERT_TRUE(r.wait_queue);
  EXPECT_FALSE(r.last.idle_for(*r.writer, now, kClientStale));
  EXPECT_TRUE(log.is_controller(*stalled.writer));

  now += 1ms;
  EXPECT_TRUE(r.last.idle_for(*r.writer, now, kClientStale));
  log.drop_controller(r.epoch);
  EXPECT_FALSE(log.is_controller(*stalled.writer));
  log.publisher()->flush();
  EXPECT_FALSE(record("driven").driven_by.has_value());

  // What was taken still arrives, in order, and then the connection ends, so the client knows;
  // resume_seq names the first chunk it missed, where it may replay from.
  gate->open();
  ASSERT_NO_FATAL_FAILURE(expect_outputs(stalled, 0, accepted));
  EXPECT_TRUE(stalled.ended());
  EXPECT_EQ(log.resume_seq(), accepted);
  EXPECT_LT(accepted, log.next_seq());
}

// The output reader that waits for room in a full controller queue counts the five seconds by the
// log's clock, not by how long it has waited: under five the controller keeps its place however
// long the machine takes, at five it is dropped and its connection closed after what it was sent.
TEST_F(OutputLogTest, TheReaderWaitsForAFullControllerUntilTheLogsClockSaysFiveSeconds) {
  zor::testing::StepClock clock;
  auto shared = std::make_shared<SharedLog>(11, 4096, "", 24, 80, clock.fn());
  Peer slow;
  auto gate = std::make_shared<Latch>();
  uint64_t accepted = 0;
  {
    std::lock_guard lock(shared->mu);
    shared->log.attach_controller(slow.writer, "desk", 0, gate);
    accepted = fill_controller_queue(shared->log);
  }
  std::promise<void> returned;
  auto done = returned.get_future();
  // Were a check below to fail while the reader waits, the clock moving past the bound ends it.
  zor::testing::JoiningThread reader(
      [&] {
        OutputBatch batch;
        const uint64_t seq = shared->log.next_seq();
        batch.chunks.push_back(Chunk{seq, std::make_shared<const std::string>(msg::output_frame(11, seq, "late"))});
        batch.bytes.push_back(4);
        flush_output(*shared, batch);
        returned.set_value();
      },
      [&] { clock.advance(std::chrono::hours(1)); });
  clock.advance(kClientStale - 1ms);
  // The offer, and two looks of the wait after it: each found the controller short of stale.
  ASSERT_TRUE(clock.wait_looks(3, kMustCome));
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(shared->mu);
    EXPECT_TRUE(shared->log.is_controller(*slow.writer));
  }
  clock.advance(1ms);
  EXPECT_EQ(done.wait_for(kMustCome), std::future_status::ready);
  reader.join();
  {
    std::lock_guard lock(shared->mu);
    EXPECT_FALSE(shared->log.is_controller(*slow.writer));
  }
  gate->open();
  ASSERT_NO_FATAL_FAILURE(expect_outputs(slow, 0, accepted));
  EXPECT_TRUE(slow.ended());
}

// Once the child has ended nobody holds the output reader back. A controller whose sender is held
// at the moment of the exit (as a drop in progress holds its connection), its queue full, is not
// waited for, though the log's clock stands still: its queue takes what the terminal still held
// past its bounds, up to a ring's worth of chunks, and the viewer gets all the output and its
// "exit" at once. A controller that then reads gets all of it and its "exit"; one that a ring's
// worth does not cover (as a viewer that far behind would be evicted) is let go, and gets what it
// was sent and the end of its stream.
struct HeldAtExitCase {
  const char* what;
  uint64_t left;  // chunks the terminal still held
  bool kept;
};

class HeldAtExit : public OutputLogTest, public ::testing::WithParamInterface<HeldAtExitCase> {};

constexpr size_t kHeldRing = 2 * kControllerQueue;

TEST_P(HeldAtExit, AControllerHeldAtTheExitHoldsBackNoViewersExit) {
  const HeldAtExitCase& c = GetParam();
  zor::testing::StepClock clock;
  auto shared = std::make_shared<SharedLog>(12, kHeldRing, "", 24, 80, clock.fn());
  Peer slow, viewer;
  auto gate = std::make_shared<Latch>();
  uint64_t accepted = 0;
  {
    std::lock_guard lock(shared->mu);
    shared->log.attach_controller(slow.writer, "desk", 0, gate);
    shared->log.attach_viewer(viewer.writer, 0);
    accepted = fill_controller_queue(shared->log);
    shared->log.child_ended();
  }
  std::promise<void> returned;
  auto done = returned.get_future();
  // Were the reader to wait for the controller, the clock moving past the bound ends the wait.
  zor::testing::JoiningThread reader(
      [&] {
        for (uint64_t i = 0; i < c.left; ++i) {
          OutputBatch batch;
          const uint64_t seq = shared->log.next_seq();
          batch.chunks.push_back(Chunk{seq, std::make_shared<const std::string>(msg::output_frame(12, seq, "left"))});
          batch.bytes.push_back(4);
          flush_output(*shared, batch);
        }
        returned.set_value();
      },
      [&] { clock.advance(std::chrono::hours(1)); });
  ASSERT_EQ(done.wait_for(kMustCome), std::future_status::ready) << "the reader waited for the held controller";
  reader.join();
  const uint64_t end = shared->log.next_seq();
  std::shared_ptr<ControllerQueue> queue;
  const auto exit = frame_of(msg::envelope(msg::kind::kExit, msg::ExitEvent{12, 0}));
  {
    std::lock_guard lock(shared->mu);
    EXPECT_EQ(shared->log.is_controller(*slow.writer), c.kept);
    queue = shared->log.finish(exit);
  }
  if (queue) (void)queue->push_last(ControllerItem{exit, std::nullopt});
  if (c.kept) {
    ASSERT_TRUE(viewer.recv()) << "its size";
    ASSERT_NO_FATAL_FAILURE(expect_outputs(viewer, 0, end));
    auto viewer_exit = viewer.recv();
    ASSERT_TRUE(viewer_exit);
    EXPECT_EQ(viewer_exit->kind, "exit");
  }
  gate->open();
  // What filled its queue: the chunks it took (the one that found no room was never offered
  // again), then frames of no bytes, which are read as nothing at all.
  ASSERT_NO_FATAL_FAILURE(expect_outputs(slow, 0, accepted));
  if (c.kept) {
    ASSERT_NO_FATAL_FAILURE(expect_outputs(slow, accepted + 1, end));
    auto slow_exit = slow.recv();
    ASSERT_TRUE(slow_exit);
    EXPECT_EQ(slow_exit->kind, "exit");
  } else {
    // Then what its queue took of the rest, in order, and the end of its stream.
    uint64_t want = accepted + 1;
    while (auto e = slow.recv()) {
      ASSERT_EQ(e->kind, "output");
      ASSERT_EQ(seq_of(*e), want++);
    }
    EXPECT_GT(want, accepted + kHeldRing / 2) << "the rest was not queued past the bounds";
    EXPECT_LT(want, end);
    EXPECT_TRUE(slow.ended());
  }
}

INSTANTIATE_TEST_SUITE_P(OutputLog, HeldAtExit,
                         ::testing::Values(HeldAtExitCase{"LeftWithinARing", kControllerQueue + 100, true},
                                           HeldAtExitCase{"LeftPastARing", kHeldRing + 100, false}),
                         [](const auto& p) { return std::string(p.param.what); });

// A subscriber's last word reaches it after everything queued for it, even when its queue is full
// at that moment: the exit of its session, or the "displaced" of a take.
struct LastWordCase {
  const char* name;
  bool exit;  // else a take displaces the controller
};

class LastWord : public OutputLogTest, public ::testing::WithParamInterface<LastWordCase> {};

TEST_P(LastWord, ComesAfterTheQueuedOutputWhenTheQueueIsFull) {
  OutputLog log(12, 4096, "", 24, 80, [] { return SteadyClock::time_point{}; });
  Peer desk, ops;
  auto gate = std::make_shared<Latch>();
  log.attach_controller(desk.writer, "desk", 0, gate);
  const uint64_t accepted = fill_controller_queue(log);
  if (GetParam().exit) {
    const FrameBytes exit = frame_of(msg::envelope(msg::kind::kExit, msg::ExitEvent{12, 0}));
    auto queue = log.finish(exit);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->push_last(ControllerItem{exit, std::nullopt}), Offer::Accepted);
    log.release_subscribers();
  } else {
    EXPECT_EQ(log.attach(ops.writer, 0, msg::AttachIntent::Take, "ops"),
              msg::SubscribeOutcome(msg::outcome::TookControl{}));
  }
  gate->open();
  ASSERT_NO_FATAL_FAILURE(expect_outputs(desk, 0, accepted));
  auto last = desk.recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, GetParam().exit ? "exit" : "displaced");
  EXPECT_FALSE(desk.recv(100ms));
}

INSTANTIATE_TEST_SUITE_P(OutputLog, LastWord,
                         ::testing::Values(LastWordCase{"Exit", true}, LastWordCase{"Displaced", false}),
                         [](const auto& p) { return std::string(p.param.name); });

// The output reader's stage: whatever mix of short reads (which the reader may append itself) and
// long ones (which go through the appender thread) it is handed, the controller gets every byte
// once, in order, in chunks of at most kChunkBytes with no seq skipped; reads that queued up while
// the appender was held up are joined; the appender lets go of what it holds once the stage goes.
TEST_F(OutputLogTest, TheStageKeepsEveryReadInOrderAndJoinsThoseThatQueuedUp) {
  auto shared = std::make_shared<SharedLog>(9, 4096, "", 24, 80);
  Peer controller;
  {
    std::lock_guard lock(shared->mu);
    shared->log.attach_controller(controller.writer, std::nullopt, 0);
  }
  std::string received;
  uint64_t chunks = 0, largest = 0;
  bool in_order = true;
  std::atomic<size_t> total{SIZE_MAX};  // what was sent, once every read was offered
  zor::testing::JoiningThread client(
      [&] {
        while (received.size() < total.load()) {
          auto e = controller.recv();
          if (!e) break;
          in_order = in_order && seq_of(*e) == chunks;
          ++chunks;
          auto data = base64::decode(e->payload.at("data_b64").get<std::string>()).value();
          largest = std::max<uint64_t>(largest, data.size());
          received += data;
        }
      },
      [&] { controller.theirs.shutdown(); });

  tasks::TaskGroup tasks;
  auto hold = std::make_shared<int>(0);
  std::weak_ptr<int> held = hold;
  auto stage = OutputStage::start(tasks, shared, std::move(hold));
  ASSERT_TRUE(stage);
  std::string sent;
  auto offer = [&](size_t n) {
    std::string read(n, '\0');
    for (char& c : read) c = static_cast<char>('a' + sent.size() % 26 + (&c - read.data()) % 3);
    sent += read;
    stage->offer(bytes_of(read));
  };
  {
    // Long reads only (none is appended by the reader itself), while another thread holds the log,
    // so the appender is held up and they queue (they fit in the stage).
    std::promise<void> held_now, let_go;
    std::atomic<bool> let_go_set{false};
    auto release = [&] {
      if (!let_go_set.exchange(true)) let_go.set_value();
    };
    zor::testing::JoiningThread holder(
        [&, done = let_go.get_future()]() mutable {
          std::lock_guard lock(shared->mu);
          held_now.set_value();
          done.wait();
        },
        release);
    held_now.get_future().wait();
    for (int i = 0; i < 40; ++i) offer(kInlineChunk + 1 + i * 37);
    release();
    holder.join();
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) offer(rng() % 2 ? 1 + rng() % kInlineChunk : kInlineChunk + 1 + rng() % 4000);
  total.store(sent.size());
  stage.reset();
  ASSERT_TRUE(zor::testing::eventually([&] { return held.expired(); }, kMustCome));
  {
    std::lock_guard lock(shared->mu);
    shared->log.release_subscribers();
  }
  client.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
  EXPECT_LE(largest, kChunkBytes);
  EXPECT_GT(largest, kInlineChunk + 1 + 39 * 37);  // the reads queued behind the held log were joined
  EXPECT_LT(chunks, 3040u);
}

TEST_F(OutputLogTest, ADropFromAnOlderEpochLeavesANewerController) {
  OutputLog log(7, 16, "", 24, 80);
  Peer first, second;
  log.attach_controller(first.writer, std::nullopt, 0);
  const uint64_t old_epoch = log.controller_epoch();
  log.attach_controller(second.writer, std::nullopt, 0);
  log.drop_controller(old_epoch);
  EXPECT_TRUE(log.is_controller(*second.writer));
}

TEST_F(OutputLogTest, ResizeReachesViewersOnlyAndDetachRemovesEveryViewerOfAClient) {
  OutputLog log(8, 16, "", 24, 80);
  Peer controller, twice;
  log.attach_controller(controller.writer, std::nullopt, 0);
  log.attach_viewer(twice.writer, 0);
  log.attach_viewer(twice.writer, 0);
  log.set_size(30, 100);
  int sizes = 0;
  for (int i = 0; i < 4; ++i) {  // each viewer's first size, then the new one
    auto e = twice.recv();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, "size");
    if (e->payload["rows"] == 30 && e->payload["cols"] == 100) ++sizes;
  }
  EXPECT_EQ(sizes, 2);
  EXPECT_FALSE(twice.recv(100ms));
  EXPECT_FALSE(controller.recv(100ms));
  log.detach_connection(*twice.writer);
  EXPECT_EQ(log.viewer_count(), 0u);
  log.detach_connection(*controller.writer);
  EXPECT_FALSE(log.controller_by().has_value());
  EXPECT_EQ(log.subscriber_connections().size(), 0u);
}

}  // namespace
}  // namespace zor::broker

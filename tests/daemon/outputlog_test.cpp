// The output log's numbering, replay, fan-out and subscriber rules, with clients over socket pairs.
#include "daemon/core/outputlog.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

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

// One client: the broker's ConnWriter on one end of a socket pair, the test reading the other.
struct Peer {
  explicit Peer(std::chrono::milliseconds send_timeout = 60000ms) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    FdStream ours{UniqueFd(fds[0])};
    writer = ConnWriter::over_socket(ours, send_timeout).value();
    theirs = FdStream(UniqueFd(fds[1]));
  }
  std::optional<Envelope> recv(std::chrono::milliseconds wait = 5000ms) {
    pollfd p{theirs.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    auto e = codec::read_frame(theirs);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  ConnWriterPtr writer;
  FdStream theirs;
};

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

uint64_t seq_of(const Envelope& e) { return e.payload.at("seq").get<uint64_t>(); }

std::string role_of(const msg::SubscribeOutcome& o) {
  return fields::to_json(msg::SubscribedReply{0, o}).value("role", "");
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
  while (auto e = desk.recv(300ms)) kinds.push_back(e->kind == "output" ? "output" + std::to_string(seq_of(*e)) : e->kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"output0", "output1", "displaced"}));

  // The new controller replays from its from_seq and then goes on live.
  for (uint64_t want : {0u, 1u, 2u}) {
    auto e = ops.recv();
    ASSERT_TRUE(e);
    EXPECT_EQ(seq_of(*e), want);
  }
  EXPECT_EQ(log.controller_by(), "ops");
}

// A viewer that does not read while the ring still holds what it needs keeps its place however far
// behind it is, and then gets every chunk in order; an older rule cut it off at a few hundred.
TEST_F(OutputLogTest, AViewerBehindByAlmostTheWholeRingKeepsItsPlace) {
  OutputLog log(9, 4096, "", 24, 80);
  Peer paused;
  log.attach_viewer(paused.writer, 0);
  const std::string chunk(8192, 'p');
  constexpr uint64_t kAppended = 4000;
  for (uint64_t i = 0; i < kAppended; ++i) log.append(bytes_of(chunk));
  EXPECT_EQ(log.viewer_count(), 1u);

  auto size = paused.recv();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->kind, "size");
  for (uint64_t want = 0; want < kAppended; ++want) {
    auto e = paused.recv();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, "output");
    ASSERT_EQ(seq_of(*e), want);
  }
  EXPECT_EQ(log.viewer_count(), 1u);
  // Live output goes on from there.
  log.append(bytes_of("live"));
  auto live = paused.recv();
  ASSERT_TRUE(live);
  EXPECT_EQ(seq_of(*live), kAppended);
}

// Once the chunk a stalled viewer needs next has left the ring it is evicted, and told so after
// what it had already taken.
TEST_F(OutputLogTest, AStalledViewerIsEvictedAndToldAfterItsQueuedEvents) {
  make_perch("watched");
  OutputLog log(5, 4096, "watched", 24, 80);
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
  // last accepted offer. The chunks handed back are let go here, as a reader that gave up would.
  const std::string chunk(64, 'c');
  uint64_t accepted = 0;
  int waits = 0;
  for (int i = 0; i < 20000; ++i) {
    auto r = log.append(bytes_of(chunk));
    ASSERT_FALSE(r.drop_controller);
    if (r.wait_queue) {
      ++waits;
      EXPECT_EQ(r.deadline, SteadyClock::time_point{} + kControllerStale);
    } else {
      ASSERT_EQ(waits, 0) << "a chunk was taken after one was handed back";
      ++accepted;
    }
  }
  EXPECT_GT(waits, 0);
  now += kControllerStale - 1ms;
  EXPECT_TRUE(log.append(bytes_of(chunk)).wait_queue);
  EXPECT_TRUE(log.is_controller(*stalled.writer));

  now += 1ms;
  auto r = log.append(bytes_of(chunk));
  ASSERT_TRUE(r.drop_controller);
  log.drop_controller(r.epoch);
  EXPECT_FALSE(log.is_controller(*stalled.writer));
  log.publisher()->flush();
  EXPECT_FALSE(record("driven").driven_by.has_value());

  // What was taken still arrives, in order; resume_seq then names the first chunk the controller
  // missed.
  gate->open();
  for (uint64_t want = 0; want < accepted; ++want) {
    auto e = stalled.recv();
    ASSERT_TRUE(e) << "chunk " << want << " of " << accepted << " never arrived";
    ASSERT_EQ(seq_of(*e), want);
  }
  EXPECT_TRUE(zor::testing::eventually([&] { return log.resume_seq() == accepted; }));
  EXPECT_FALSE(stalled.recv(100ms));
  EXPECT_LT(accepted, log.next_seq());
}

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
  std::thread client([&] {
    while (auto e = controller.recv(1000ms)) {
      in_order = in_order && seq_of(*e) == chunks;
      ++chunks;
      auto data = base64::decode(e->payload.at("data_b64").get<std::string>()).value();
      largest = std::max<uint64_t>(largest, data.size());
      received += data;
    }
  });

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
    std::thread holder([&, done = let_go.get_future()]() mutable {
      std::lock_guard lock(shared->mu);
      held_now.set_value();
      done.wait();
    });
    held_now.get_future().wait();
    for (int i = 0; i < 40; ++i) offer(kInlineChunk + 1 + i * 37);
    let_go.set_value();
    holder.join();
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) offer(rng() % 2 ? 1 + rng() % kInlineChunk : kInlineChunk + 1 + rng() % 4000);
  stage.reset();
  ASSERT_TRUE(zor::testing::eventually([&] { return held.expired(); }));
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
  while (auto e = twice.recv(300ms)) {
    if (e->kind == "size" && e->payload["rows"] == 30 && e->payload["cols"] == 100) ++sizes;
  }
  EXPECT_EQ(sizes, 2);
  EXPECT_FALSE(controller.recv(100ms));
  log.detach_connection(*twice.writer);
  EXPECT_EQ(log.viewer_count(), 0u);
  log.detach_connection(*controller.writer);
  EXPECT_FALSE(log.controller_by().has_value());
  EXPECT_EQ(log.subscriber_connections().size(), 0u);
}

}  // namespace
}  // namespace zor::broker

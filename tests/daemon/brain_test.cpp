// The brain client: event decoding and its cursors against a scripted broker end, and spawn,
// input, output and the handoff against the real broker with pseudo-terminal children.
#include "daemon/host/brain.hpp"

#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "daemon/ipc/codec.hpp"
#include "proto/base64.hpp"

namespace zor::brain {
namespace {

using broker::testing::BrokerTest;
using broker::testing::eventually;
using broker::testing::kFrameWait;
using frame::Envelope;
using Json = fields::Json;
using namespace std::chrono_literals;

// The far end of one brain connection, scripted by the test: it checks the hello, writes the
// frames the test gives it and reads back what the brain wrote. Frames written ahead wait in the
// socket buffer, so one thread drives both ends.
class ScriptedBroker : public ::testing::Test {
 protected:
  ScriptedBroker() { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }

  void SetUp() override {
    auto l = transport::bind("brain.sock");
    ASSERT_TRUE(l) << l.error().message();
    listener_.emplace(std::move(*l));
  }

  Brain connect() {
    auto b = Brain::cold_start("brain.sock", 1000);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    accept();
    return std::move(*b);
  }
  Brain hand_off(const BrainSnapshot& snap, uint64_t now) {
    auto b = Brain::handoff("brain.sock", snap, now);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    accept();
    return std::move(*b);
  }

  void put(std::string_view kind, Json payload) {
    ASSERT_TRUE(codec::write_frame(far_, Envelope::make(std::string(kind), std::move(payload))));
  }
  void output(uint64_t sid, uint64_t seq, std::string_view bytes = "x") {
    put("output", fields::to_json(msg::OutputEvent{sid, seq, base64::encode(bytes)}));
  }
  Envelope take() {
    auto e = codec::read_frame(far_);
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    return e ? std::move(*e) : Envelope{};
  }
  void write_raw(std::string_view bytes) { ASSERT_TRUE(write_all(far_, std::as_bytes(std::span(bytes)))); }
  // The broker end goes away.
  void hang_up() { far_.shutdown(); }

 private:
  void accept() {
    auto c = listener_->accept();
    ASSERT_TRUE(c);
    far_ = std::move(*c);
    ASSERT_TRUE(transport::accept_hello(far_, frame::Role::Brain));
  }

  zor::testing::TempDir dir_;
  zor::testing::ScopedEnv env_;
  std::optional<transport::Listener> listener_;
  transport::Stream far_;
};

void expect_error(const IoResult<BrainEvent>& r, IoKind kind, std::string_view text) {
  ASSERT_FALSE(r) << "got event #" << r->index();
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), text);
}

uint64_t seq_of(const IoResult<BrainEvent>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return ~0ull;
  if (auto* o = std::get_if<event::Output>(&*r)) return o->seq;
  if (auto* d = std::get_if<event::NetStreamData>(&*r)) return d->seq;
  if (auto* p = std::get_if<event::NetPresenceEvent>(&*r)) return p->seq;
  ADD_FAILURE() << "not a sequenced event: #" << r->index();
  return ~0ull;
}

// A short text for the events whose order a test follows.
std::string describe(const BrainEvent& ev) {
  if (auto* o = std::get_if<event::Output>(&ev))
    return fmt::format("output {}:{} {}", o->session_id, o->seq, o->data);
  if (auto* d = std::get_if<event::NetStreamData>(&ev))
    return fmt::format("stream {}:{} {}", d->stream_id, d->seq, d->data);
  if (auto* p = std::get_if<event::NetPresenceEvent>(&ev)) return fmt::format("presence {}", p->seq);
  if (auto* e = std::get_if<event::Exit>(&ev)) return fmt::format("exit {}", e->session_id);
  return fmt::format("event #{}", ev.index());
}

TEST_F(ScriptedBroker, EveryKnownKindSelectsItsEventInOrderAndOthersPassThrough) {
  Brain b = connect();
  const Json payloads[] = {
      fields::to_json(msg::OutputEvent{1, 0, "aGk="}),
      fields::to_json(msg::Spawned{1, 9}),
      fields::to_json(msg::ExitEvent{1, 3}),
      fields::to_json(msg::SubscribedReply{1, msg::outcome::Viewer{}}),
      fields::to_json(msg::SizeEvent{1, 24, 80}),
      fields::to_json(msg::DisplacedEvent{1, "x"}),
      fields::to_json(msg::ViewerEvictedEvent{1}),
      fields::to_json(msg::AppliedEvent{1, 2, true}),
      fields::to_json(msg::NetStatusReply{}),
      fields::to_json(msg::NetDialed{}),
      fields::to_json(msg::NetStreamOpened{}),
      fields::to_json(msg::NetSent{}),
      fields::to_json(msg::NetStreamsReply{}),
      fields::to_json(msg::SessionsReply{{msg::SessionInfo{1, "e", 0, {}}}}),
      fields::to_json(msg::PairJoinReply{}),
      fields::to_json(msg::NetStreamData{4, 0, ""}),
      fields::to_json(msg::NetStreamEof{4, 1}),
      fields::to_json(msg::NetPresenceEvent{0, "connected", 1, "ab"}),
      fields::to_json(msg::ErrorEvent{"boom"}),
  };
  static_assert(std::size(payloads) == msg::kind::kBrainEvents.size());
  for (size_t i = 0; i < std::size(payloads); ++i) put(msg::kind::kBrainEvents[i], payloads[i]);
  for (size_t i = 0; i < std::size(payloads); ++i) {
    auto ev = b.next_event();
    ASSERT_TRUE(ev) << msg::kind::kBrainEvents[i] << ": " << ev.error().message();
    EXPECT_EQ(ev->index(), i) << msg::kind::kBrainEvents[i];
  }

  // Kinds compare exactly; the payload of an unknown kind is left as it came.
  const Json odd = {{"z", 1}, {"a", {1, 2}}};
  for (std::string kind : {"Output", "brain-restarted", "output "}) {
    put(kind, odd);
    auto ev = b.next_event();
    ASSERT_TRUE(ev);
    auto* other = std::get_if<event::Other>(&*ev);
    ASSERT_NE(other, nullptr) << kind;
    EXPECT_EQ(other->envelope.kind, kind);
    EXPECT_EQ(fields::dump(other->envelope.payload), fields::dump(odd));
  }
}

TEST_F(ScriptedBroker, DecodedRecordsCarryTheirFieldsAndBytes) {
  Brain b = connect();
  output(3, 0, std::string("a\0b", 3));
  put("net-stream-data", fields::to_json(msg::NetStreamData{8, 41, base64::encode("chunk")}));
  put("exit", Json{{"session_id", 3}});
  put("subscribed", Json{{"session_id", 3}, {"role", "busy_controlled"}, {"by", "other"}});

  auto out = b.next_event();
  ASSERT_TRUE(out);
  auto* o = std::get_if<event::Output>(&*out);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->session_id, 3u);
  EXPECT_EQ(o->data, std::string("a\0b", 3));
  auto data = b.next_event();
  ASSERT_TRUE(data);
  auto* d = std::get_if<event::NetStreamData>(&*data);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->stream_id, 8u);
  EXPECT_EQ(d->seq, 41u);
  EXPECT_EQ(d->data, "chunk");
  auto exit = b.next_event();
  ASSERT_TRUE(exit);
  EXPECT_EQ(std::get<event::Exit>(*exit).code, std::nullopt);
  auto sub = b.next_event();
  ASSERT_TRUE(sub);
  EXPECT_EQ(std::get<event::Subscribed>(*sub).outcome,
            msg::SubscribeOutcome(msg::outcome::BusyControlled{"other"}));
}

TEST_F(ScriptedBroker, ColdStartCursorDropsDuplicatesAndReportsGaps) {
  Brain b = connect();
  for (uint64_t s = 0; s < 4; ++s) output(1, s);
  for (uint64_t s = 0; s < 4; ++s) EXPECT_EQ(seq_of(b.next_event()), s);

  // Every session has a cursor of its own from 0: the numbers of one neither drop another's
  // output as duplicates nor hide a gap in it.
  output(2, 0);
  output(1, 5);
  output(2, 1);
  output(1, 6);
  output(2, 3);
  output(1, 4);
  EXPECT_EQ(describe(b.next_event().value()), "output 2:0 x");
  expect_error(b.next_event(), IoKind::InvalidData, "output gap: got seq 5 want 4");
  EXPECT_EQ(describe(b.next_event().value()), "output 2:1 x");
  expect_error(b.next_event(), IoKind::InvalidData, "output gap: got seq 6 want 4");
  expect_error(b.next_event(), IoKind::InvalidData, "output gap: got seq 3 want 2");
  EXPECT_EQ(describe(b.next_event().value()), "output 1:4 x");

  // A chunk that does not decode still uses up its number.
  put("output", Json{{"session_id", 1}, {"seq", 5}, {"data_b64", "!!"}});
  auto bad = b.next_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(bad.error().message(), base64::decode("!!").error().message());
  output(1, 5);
  output(1, 6);
  EXPECT_EQ(seq_of(b.next_event()), 6u);

  // A payload that does not fit its kind fails with the reader's text and changes nothing.
  put("output", Json{{"session_id", 1}, {"seq", "7"}, {"data_b64", ""}});
  auto misfit = b.next_event();
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(misfit.error().message(),
            fields::from_json<msg::OutputEvent>(Json{{"session_id", 1}, {"seq", "7"}, {"data_b64", ""}})
                .error()
                .text);
  put("exit", Json{{"session_id", "x"}});
  EXPECT_FALSE(b.next_event());
  output(1, 7);
  EXPECT_EQ(seq_of(b.next_event()), 7u);
}

TEST_F(ScriptedBroker, StreamAndPresenceCursorsStartAtTheFirstEvent) {
  Brain b = connect();
  auto data = [&](uint64_t stream, uint64_t seq) {
    put("net-stream-data", fields::to_json(msg::NetStreamData{stream, seq, ""}));
  };
  auto presence = [&](uint64_t seq) {
    put("net-presence-event", fields::to_json(msg::NetPresenceEvent{seq, "connected", 1, "ab"}));
  };
  data(1, 5);
  data(2, 0);
  data(1, 5);
  data(1, 6);
  put("net-stream-eof", fields::to_json(msg::NetStreamEof{1, 7}));
  data(1, 8);
  EXPECT_EQ(seq_of(b.next_event()), 5u);
  EXPECT_EQ(seq_of(b.next_event()), 0u);
  EXPECT_EQ(seq_of(b.next_event()), 6u);
  ASSERT_TRUE(b.next_event());  // the eof leaves the cursor where it was
  expect_error(b.next_event(), IoKind::InvalidData, "stream 1 gap: got seq 8 want 7");

  presence(3);
  presence(3);
  presence(2);
  presence(5);
  EXPECT_EQ(seq_of(b.next_event()), 3u);
  expect_error(b.next_event(), IoKind::InvalidData, "presence gap: got seq 5 want 4");
  presence(4);
  EXPECT_EQ(seq_of(b.next_event()), 4u);
}

TEST_F(ScriptedBroker, HandoffResubscribesAndFollowsEachSession) {
  Brain b = hand_off(BrainSnapshot{7, 4, 10, 500}, 501);
  EXPECT_EQ(b.generation(), 5u);
  EXPECT_EQ(b.gen_start(), 501u);
  EXPECT_EQ(b.current_session().value(), 7u);
  Envelope sub = take();
  EXPECT_EQ(sub.kind, "subscribe");
  EXPECT_EQ(fields::dump(sub.payload), R"({"session_id":7,"from_seq":10,"intent":"control"})");

  output(7, 9);   // replayed twice: dropped
  output(7, 15);  // above the cursor: taken, no gap in this mode
  output(8, 3);   // a session first seen starts its own cursor
  output(8, 3);
  output(7, 16);
  EXPECT_EQ(seq_of(b.next_event()), 15u);
  EXPECT_EQ(seq_of(b.next_event()), 3u);
  EXPECT_EQ(seq_of(b.next_event()), 16u);
  EXPECT_EQ(b.snapshot(), (BrainSnapshot{7, 5, 17, 501}));

  // A later subscribe resets that session's entry.
  ASSERT_TRUE(b.subscribe(8, 1, msg::AttachIntent::Viewer, "me"));
  EXPECT_EQ(fields::dump(take().payload), R"({"session_id":8,"from_seq":1,"intent":"viewer","by":"me"})");
  output(8, 1);
  EXPECT_EQ(seq_of(b.next_event()), 1u);
}

TEST_F(ScriptedBroker, RequestsWithoutASessionWriteNothing) {
  Brain b = connect();
  EXPECT_EQ(b.generation(), 0u);
  EXPECT_EQ(b.gen_start(), 1000u);
  const IoResult<void> refused[] = {b.inject("x"), b.send_input(1, "x", false), b.input_acked(1, "x"),
                                    b.kill()};
  for (const auto& r : refused) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::NotFound);
    EXPECT_EQ(r.error().message(), "no active session");
  }
  EXPECT_EQ(b.current_session().error().message(), "no active session");
  EXPECT_DEATH((void)b.snapshot(), "snapshot before a session exists");

  ASSERT_TRUE(b.send("marker", Json{{"k", 1}}));
  Envelope first = take();
  EXPECT_EQ(first.kind, "marker");
  EXPECT_EQ(first.protocol_version, 1u);

  // Attach puts the session's cursor where the replay starts.
  ASSERT_TRUE(b.attach(4, 2));
  EXPECT_EQ(fields::dump(take().payload), R"({"session_id":4,"from_seq":2,"intent":"control"})");
  ASSERT_TRUE(b.input_acked(9, "hi"));
  EXPECT_EQ(fields::dump(take().payload), R"({"session_id":4,"data_b64":"aGk=","op_id":9,"ack":true})");
  ASSERT_TRUE(b.inject("hi"));
  EXPECT_EQ(fields::dump(take().payload), R"({"session_id":4,"data_b64":"aGk=","ack":true})");
  ASSERT_TRUE(b.kill());
  Envelope kill = take();
  EXPECT_EQ(kill.kind, "kill");
  EXPECT_EQ(fields::dump(kill.payload), R"({"session_id":4})");
  output(4, 3);
  expect_error(b.next_event(), IoKind::InvalidData, "output gap: got seq 3 want 2");
}

TEST_F(ScriptedBroker, SpawnAndSessionsHoldWhatArrivesBeforeTheirReplyInOrder) {
  Brain b = connect();
  output(1, 0, "early");
  put("net-presence-event", fields::to_json(msg::NetPresenceEvent{0, "connected", 1, "ab"}));
  put("exit", fields::to_json(msg::ExitEvent{1, 0}));
  put("spawned", fields::to_json(msg::Spawned{3, 42}));
  auto s = b.spawn_and_attach(msg::SpawnReq{"cat", {}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->session_id, 3u);
  EXPECT_EQ(s->pid, 42u);
  EXPECT_EQ(b.current_session().value(), 3u);
  EXPECT_EQ(take().kind, "spawn");

  // The reply comes before what was read ahead of it, then the rest in arrival order.
  output(3, 0, "later");
  put("sessions-reply", fields::to_json(msg::SessionsReply{{msg::SessionInfo{3, "a/shells/b", 2, "x"}}}));
  auto list = b.sessions();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].endpoint, "a/shells/b");
  Envelope req = take();
  EXPECT_EQ(req.kind, "sessions");
  EXPECT_TRUE(req.payload.is_null());

  // What was held comes first, in arrival order, then what is read live; a successor's snapshot
  // stops before held output, since nobody has seen it yet.
  EXPECT_EQ(b.snapshot().next_output_seq, 0u);
  output(3, 1, "live");
  const std::pair<std::string, uint64_t> want[] = {
      {"output 1:0 early", 0}, {"presence 0", 0},      {"exit 1", 0},
      {"output 3:0 later", 1}, {"output 3:1 live", 2},
  };
  for (const auto& [event, next_seq] : want) {
    auto ev = b.next_event();
    ASSERT_TRUE(ev) << ev.error().message();
    ASSERT_EQ(describe(*ev), event);
    EXPECT_EQ(b.snapshot().next_output_seq, next_seq) << event;
  }

  // A failed spawn is the "error" event's text; what came before it is still held.
  output(3, 2, "held");
  put("error", fields::to_json(msg::ErrorEvent{"spawn failed: nope"}));
  auto failed = b.spawn(msg::SpawnReq{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), IoKind::Other);
  EXPECT_EQ(failed.error().message(), "spawn failed: nope");
  EXPECT_EQ(b.current_session().value(), 3u);
  auto held = b.next_event();
  ASSERT_TRUE(held);
  EXPECT_EQ(describe(*held), "output 3:2 held");
}

TEST_F(ScriptedBroker, AFrameErrorBreaksTheConnectionForReading) {
  Brain b = connect();
  // An oversized header, then a body whose first bytes would read as a well-formed frame.
  std::string inner = fields::dump(frame::Envelope::table().write(
      Envelope::make("output", fields::to_json(msg::OutputEvent{1, 0, base64::encode("forged")}))));
  const uint32_t n = frame::kMaxFrame + 1;
  std::string bytes = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  const auto len = static_cast<uint32_t>(inner.size());
  bytes += {char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
  bytes += inner;
  write_raw(bytes);
  const std::string too_large = fmt::format("frame too large: {} bytes", n);
  ASSERT_NO_FATAL_FAILURE(expect_error(b.next_event(), IoKind::InvalidData, too_large));
  ASSERT_NO_FATAL_FAILURE(expect_error(b.next_event(), IoKind::InvalidData, too_large));
  auto env = b.recv_envelope(std::nullopt);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message(), too_large);
  // Requests are still written.
  ASSERT_TRUE(b.send("marker", nullptr));
  EXPECT_EQ(take().kind, "marker");
}

// A read with a deadline ends at it when no whole frame came, and what part of one had come is
// kept: the next read finishes that frame, and the connection goes on.
TEST_F(ScriptedBroker, AReadWithADeadlineEndsAtItAndKeepsThePartOfAFrameThatCame) {
  Brain b = connect();
  ASSERT_NO_FATAL_FAILURE(expect_error(b.read_event(20ms), IoKind::TimedOut, Brain::kDeadlineElapsed));
  const std::string framed =
      codec::encode_frame(Envelope::make("output", fields::to_json(msg::OutputEvent{1, 0, base64::encode("whole")})))
          .value();
  write_raw(framed.substr(0, codec::kHeaderSize + 5));
  ASSERT_NO_FATAL_FAILURE(expect_error(b.read_event(20ms), IoKind::TimedOut, Brain::kDeadlineElapsed));
  write_raw(framed.substr(codec::kHeaderSize + 5));
  output(1, 1, "next");
  auto first = b.read_event(std::nullopt);
  EXPECT_EQ(seq_of(first), 0u);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<event::Output>(*first).data, "whole");
  EXPECT_EQ(seq_of(b.read_event(30000ms)), 1u);
  hang_up();
  ASSERT_NO_FATAL_FAILURE(expect_error(b.read_event(30000ms), IoKind::UnexpectedEof, Brain::kClosedByBroker));
}

TEST_F(ScriptedBroker, WaitForOutputEndsAtExitOrError) {
  Brain b = connect();
  std::string acc;
  output(1, 0, "ab");
  put("size", fields::to_json(msg::SizeEvent{1, 2, 3}));
  output(1, 1, "cd");
  auto seq = b.wait_for_output("bc", acc);
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 1u);
  EXPECT_EQ(acc, "abcd");
  EXPECT_EQ(b.wait_for_output("", acc).value(), 1u);

  put("exit", fields::to_json(msg::ExitEvent{9, 0}));
  auto exited = b.wait_for_output("zz", acc);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(exited.error().message(), "session exited before the expected output arrived");
  put("error", fields::to_json(msg::ErrorEvent{"no such session 1"}));
  auto err = b.wait_for_output("zz", acc);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind(), IoKind::Other);
  EXPECT_EQ(err.error().message(), "no such session 1");

  Brain fresh = connect();
  std::string empty;
  EXPECT_EQ(fresh.wait_for_output("", empty).value(), 0u);

  // The end of the direct stream says that the broker closed it, and why it may have.
  hang_up();
  auto closed = fresh.wait_for_output("zz", empty);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(closed.error().message(), Brain::kClosedByBroker);
}

TEST_F(ScriptedBroker, WaitForOutputFollowsTheAttachedSessionAndKeepsTheOthersEvents) {
  Brain b = connect();
  // Session 1 ended while session 2 was being spawned.
  output(1, 0, "one");
  put("exit", fields::to_json(msg::ExitEvent{1, 0}));
  put("spawned", fields::to_json(msg::Spawned{2, 42}));
  ASSERT_TRUE(b.spawn_and_attach(msg::SpawnReq{"cat", {}, 24, 80, "", {}, {}, {}}));
  EXPECT_EQ(take().kind, "spawn");

  output(2, 0, "two ");
  put("size", fields::to_json(msg::SizeEvent{2, 24, 80}));
  output(3, 0, "MARK of three");
  put("net-stream-data", fields::to_json(msg::NetStreamData{4, 0, base64::encode("data")}));
  output(2, 1, "MARK of two");
  std::string acc;
  auto seq = b.wait_for_output("MARK", acc);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(*seq, 1u);
  EXPECT_EQ(acc, "two MARK of two");

  // The attached session's size went with the wait; the rest is read in arrival order.
  output(3, 1, "live");
  for (const char* want :
       {"output 1:0 one", "exit 1", "output 3:0 MARK of three", "stream 4:0 data", "output 3:1 live"}) {
    auto ev = b.next_event();
    ASSERT_TRUE(ev) << ev.error().message();
    EXPECT_EQ(describe(*ev), want);
  }

  put("exit", fields::to_json(msg::ExitEvent{3, 0}));
  put("exit", fields::to_json(msg::ExitEvent{2, 0}));
  auto exited = b.wait_for_output("NEVER", acc);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(describe(b.next_event().value()), "exit 3");
}

TEST_F(ScriptedBroker, WaitForOutputHoldsNoMoreThanItsBound) {
  struct Case {
    const char* what;
    size_t events;
    size_t bytes_each;
  };
  const Case cases[] = {
      {"events", Brain::kHeldEvents + 1, 1},
      {"bytes", 4, Brain::kHeldBytes / 4 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Brain b = connect();
    ASSERT_TRUE(b.attach(2, 0));
    EXPECT_EQ(take().kind, "subscribe");
    // Written ahead by a thread of its own: more than a socket buffer takes.
    zor::testing::JoiningThread writer(
        [&] {
          for (size_t i = 0; i < c.events; ++i) output(1, i, std::string(c.bytes_each, 'x'));
          output(2, 0, "MARK");
        },
        [&] { hang_up(); });
    std::string acc;
    auto full = b.wait_for_output("MARK", acc);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), IoKind::WouldBlock);
    EXPECT_EQ(
        full.error().message(),
        fmt::format("{} held events ({} bytes of data) wait for other readers, past the limit of {} events "
                    "or {} bytes: read them before waiting again",
                    c.events, c.events * c.bytes_each, Brain::kHeldEvents, Brain::kHeldBytes));
    for (size_t i = 0; i < c.events; ++i) ASSERT_EQ(seq_of(b.next_event()), i);
    ASSERT_TRUE(b.wait_for_output("MARK", acc));
    EXPECT_EQ(acc, "MARK");
    writer.join();
  }
}

TEST_F(ScriptedBroker, WaitForOutputSearchesOnlyWhatEachEventAdds) {
  // A search of the whole accumulator after each event would take hours here: 20,000 events after
  // 6 MiB in which the marker's first three bytes come again and again, and the events of another
  // session held ahead of them all.
  constexpr size_t kEvents = 20000;
  constexpr size_t kOthers = Brain::kHeldEvents - 1;
  Brain b = connect();
  ASSERT_TRUE(b.attach(2, 0));
  EXPECT_EQ(take().kind, "subscribe");
  zor::testing::JoiningThread writer(
      [&] {
        for (size_t i = 0; i < kOthers; ++i) output(1, i);
        for (size_t i = 0; i < kEvents; ++i) output(2, i, "x");
        // The marker in three events.
        output(2, kEvents, "MA");
        output(2, kEvents + 1, "R");
        output(2, kEvents + 2, "K, and more");
        output(2, kEvents + 3, "MARK");
      },
      [&] { hang_up(); });
  std::string acc(size_t{3} << 21, 'M');
  for (size_t i = 0; i < acc.size(); i += 3) acc.replace(i + 1, 2, "AR");
  const size_t before = acc.size();
  auto seq = b.wait_for_output("MARK", acc);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(*seq, kEvents + 2);
  EXPECT_EQ(acc.substr(before), std::string(kEvents, 'x') + "MARK, and more");
  // Found where it is, the marker ends the next wait with the same accumulator at once.
  EXPECT_EQ(b.wait_for_output("MARK", acc).value(), kEvents + 2);
  for (size_t i = 0; i < kOthers; ++i) ASSERT_EQ(seq_of(b.next_event()), i);
  EXPECT_EQ(seq_of(b.next_event()), kEvents + 3);
  writer.join();
}

TEST(BrainConnect, AbsentBrokerIsTheConnectError) {
  zor::testing::TempDir dir;
  zor::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  auto direct = transport::connect("nobody.sock");
  ASSERT_FALSE(direct);
  for (auto r : {Brain::cold_start("nobody.sock", 1).map([](Brain&&) {}),
                 Brain::handoff("nobody.sock", BrainSnapshot{1, 0, 0, 0}, 1).map([](Brain&&) {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), direct.error().kind());
    EXPECT_EQ(r.error().message(), direct.error().message());
  }
}

TEST(BrainConnect, AHandoffPastTheLastGenerationIsRefusedBeforeConnecting) {
  zor::testing::TempDir dir;
  zor::testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir.path().string());
  auto r = Brain::handoff("nobody.sock", BrainSnapshot{1, std::numeric_limits<uint64_t>::max(), 0, 0}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "brain generation exhausted");
}

TEST(BrainUtil, OutputContains) {
  EXPECT_TRUE(output_contains("", ""));
  EXPECT_TRUE(output_contains("abc", ""));
  EXPECT_TRUE(output_contains("xxHELLOyy", "HELLO"));
  EXPECT_TRUE(output_contains(std::string("a\0b", 3), std::string("\0b", 2)));
  EXPECT_FALSE(output_contains("HELL", "HELLO"));
  EXPECT_FALSE(output_contains("H E L L O", "HELLO"));
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

// ---- against the real broker ----------------------------------------------------------------

using BrainOnBroker = BrokerTest;

msg::SpawnReq cat_req(std::string endpoint = "") {
  return msg::SpawnReq{"cat", {}, 24, 80, std::move(endpoint), {}, {}, {}};
}

TEST_F(BrainOnBroker, SpawnInjectAndWaitForTheEcho) {
  start();
  auto b = Brain::cold_start(name(), 77);
  ASSERT_TRUE(b) << b.error().message();
  auto s = b->spawn_and_attach(cat_req("agent-x"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->pid, broker().session_pid(s->session_id));
  ASSERT_TRUE(b->inject("HELLO_DAEMON\r"));
  std::string acc;
  auto seq = b->wait_for_output("HELLO_DAEMON", acc);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(b->snapshot(), (BrainSnapshot{s->session_id, 0, *seq + 1, 77}));
  // Already in the buffer: answered without reading.
  EXPECT_EQ(b->wait_for_output("HELLO_DAEMON", acc).value(), *seq);

  auto list = b->sessions();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].endpoint, "agent-x");

  // An op id is applied once per session; the second send is acknowledged as already done.
  for (bool now : {true, false}) {
    ASSERT_TRUE(b->input_acked(5, "ONCE\r"));
    for (;;) {
      auto ev = b->next_event();
      ASSERT_TRUE(ev) << ev.error().message();
      if (auto* a = std::get_if<event::Applied>(&*ev)) {
        EXPECT_EQ(a->op_id, 5u);
        EXPECT_EQ(a->applied_now, now);
        break;
      }
    }
  }

  ASSERT_TRUE(b->kill());
  auto exited = b->wait_for_output("NEVER_PRINTED", acc);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind(), IoKind::UnexpectedEof);
  EXPECT_TRUE(eventually([&] { return broker().session_count() == 0; }));
}

TEST_F(BrainOnBroker, ASecondSessionsOutputReachesTheBrainThatSpawnedBoth) {
  start();
  auto b = Brain::cold_start(name(), 5);
  ASSERT_TRUE(b) << b.error().message();
  // Once the first session's output is read, the second's numbers, from 0, fall below its cursor.
  auto first = b->spawn_and_attach(
      msg::SpawnReq{"/bin/sh", {"-c", "echo ALPHA_ONE; exec cat"}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(first) << first.error().message();
  std::string alpha;
  ASSERT_TRUE(b->wait_for_output("ALPHA_ONE", alpha));
  const uint64_t alpha_next = b->snapshot().next_output_seq;

  auto second = b->spawn_and_attach(
      msg::SpawnReq{"/bin/sh", {"-c", "echo BRAVO_ONE; echo BRAVO_TWO"}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(second) << second.error().message();
  std::map<uint64_t, std::string> got;
  for (;;) {
    auto ev = b->next_event();
    ASSERT_TRUE(ev) << ev.error().message();
    if (auto* o = std::get_if<event::Output>(&*ev)) got[o->session_id] += o->data;
    auto* exit = std::get_if<event::Exit>(&*ev);
    if (exit && exit->session_id == second->session_id) break;
  }
  EXPECT_TRUE(output_contains(got[second->session_id], "BRAVO_ONE\r\nBRAVO_TWO")) << got[second->session_id];
  EXPECT_EQ(b->snapshot().session_id, second->session_id);

  // The first session is still followed by its own cursor.
  ASSERT_TRUE(b->attach(first->session_id, alpha_next));
  ASSERT_TRUE(b->inject("CHARLIE\r"));
  std::string more;
  ASSERT_TRUE(b->wait_for_output("CHARLIE", more)) << more;
  EXPECT_GT(b->snapshot().next_output_seq, alpha_next);
  ASSERT_TRUE(b->kill());
  // The session leaves the broker's table right after its exit is sent.
  auto exited = b->wait_for_output("NEVER_PRINTED", more);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind(), IoKind::UnexpectedEof);
  EXPECT_TRUE(eventually([&] { return broker().session_count() == 0; }));
}

TEST_F(BrainOnBroker, EachSessionsWaitTakesOnlyItsOwnOutput) {
  start();
  auto b = Brain::cold_start(name(), 5);
  ASSERT_TRUE(b) << b.error().message();
  // The first session says the marker the second is waited for by, and ends before the second
  // is spawned.
  auto first =
      b->spawn_and_attach(msg::SpawnReq{"/bin/sh", {"-c", "echo MARK of alpha"}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(eventually([&] { return broker().session_count() == 0; }, kFrameWait));
  auto second = b->spawn_and_attach(
      msg::SpawnReq{"/bin/sh", {"-c", "read l; echo MARK of bravo; exec cat"}, 24, 80, "", {}, {}, {}});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(b->inject("go\r"));
  std::string bravo;
  auto seq = b->wait_for_output("MARK of", bravo);
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_TRUE(output_contains(bravo, "MARK of bravo")) << bravo;
  EXPECT_FALSE(output_contains(bravo, "alpha")) << bravo;

  // What the first session said, and its end, wait for whoever reads them.
  std::string alpha;
  for (;;) {
    auto ev = b->next_event();
    ASSERT_TRUE(ev) << ev.error().message();
    if (auto* o = std::get_if<event::Output>(&*ev); o && o->session_id == first->session_id) alpha += o->data;
    auto* exit = std::get_if<event::Exit>(&*ev);
    if (exit && exit->session_id == first->session_id) break;
  }
  EXPECT_TRUE(output_contains(alpha, "MARK of alpha")) << alpha;

  ASSERT_TRUE(b->kill());
  auto exited = b->wait_for_output("NEVER_PRINTED", bravo);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().kind(), IoKind::UnexpectedEof);
}

TEST_F(BrainOnBroker, HandoffChainReplaysWhatTheOldBrainNeverRead) {
  start();
  std::optional<BrainSnapshot> snap;
  uint32_t pid = 0;
  {
    auto b = Brain::cold_start(name(), 100);
    ASSERT_TRUE(b) << b.error().message();
    // Each line comes back once as the terminal's echo and once as "got:" after the child read it.
    auto s = b->spawn_and_attach(
        msg::SpawnReq{"/bin/sh", {"-c", "while read l; do echo \"got:$l\"; done"}, 24, 80, "", {}, {}, {}});
    ASSERT_TRUE(s) << s.error().message();
    pid = s->pid.value();
    // Written and left unread when this brain goes away.
    ASSERT_TRUE(b->inject("UNREAD_0\r"));
    snap = b->snapshot();
    EXPECT_EQ(snap->next_output_seq, 0u);
  }

  std::string acc;
  uint64_t now = 100;
  for (uint64_t gen = 1; gen <= 4; ++gen) {
    ++now;  // the old start plus one still becomes the new start
    auto b = Brain::handoff(name(), *snap, now);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->generation(), gen);
    EXPECT_EQ(b->gen_start(), now);
    const std::string mark = fmt::format("got:UNREAD_{}", gen - 1);
    auto seq = b->wait_for_output(mark, acc);
    ASSERT_TRUE(seq) << gen << ": " << seq.error().message();
    EXPECT_EQ(broker().session_pid(snap->session_id), pid);
    EXPECT_EQ(broker().session_count(), 1u);
    ASSERT_TRUE(b->inject(fmt::format("UNREAD_{}\r", gen)));
    snap = b->snapshot();
    EXPECT_EQ(snap->generation, gen);
    EXPECT_EQ(snap->next_output_seq, *seq + 1);
  }
  auto last = Brain::handoff(name(), *snap, now + 1);
  ASSERT_TRUE(last);
  ASSERT_TRUE(last->wait_for_output("got:UNREAD_4", acc));
  // Everything up to the last line has arrived, and no replay carried a chunk twice.
  for (int k = 0; k <= 4; ++k) {
    const std::string line = fmt::format("UNREAD_{}", k);
    size_t count = 0;
    for (size_t at = acc.find(line); at != std::string::npos; at = acc.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << line << " in " << acc;
  }
}

}  // namespace
}  // namespace zor::brain

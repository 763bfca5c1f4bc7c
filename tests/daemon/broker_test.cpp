// The broker over a real socket with real pseudo-terminal children.
#include "daemon/core/broker.hpp"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"

namespace zor::broker::testing {
namespace {

// Builds the payload of a "subscribe" request. The intent goes in as plain text, and without a
// `by` the key is left out altogether rather than sent as null.
Json sub(uint64_t sid, uint64_t from, std::string intent, std::optional<std::string> by = std::nullopt) {
  Json j = {{"session_id", sid}, {"from_seq", from}, {"intent", intent}};
  if (by) j["by"] = *by;
  return j;
}

// A payload object without a "role" gives the empty string, so a test comparing the role fails on
// the comparison instead of on an exception.
std::string role_of(const Envelope& e) { return e.payload.value("role", ""); }

// An exit event that carries no code comes out as -999, which no expected code here can match,
// since those lie between 0 and 255.
int32_t exit_code(const Envelope& e) { return msg::read_payload<msg::ExitEvent>(e).value().code.value_or(-999); }

using BrokerConn = BrokerTest;

// A wait for an answer that must come while many clients or very large frames keep a loaded
// sanitizer run busy: only a broker that never answers reaches it.
constexpr auto kHang = 240000ms;

// Each client here is built with `false` and sends its own first frame. The three hellos fail in
// different ways: a role that is refused, a version of 0, and a payload that is a bare string
// instead of an object.
TEST_F(BrokerConn, HelloRefusalsCloseWithoutAFrame) {
  start();
  const Json hellos[] = {
      Json{{"protocol_version", 1}, {"role", "broker"}},
      Json{{"protocol_version", 0}, {"role", "brain"}},
      Json("brain"),
  };
  for (const auto& h : hellos) {
    Client c(name(), false);
    c.send("hello", h);
    EXPECT_TRUE(c.closed_without_frame()) << h.dump();
  }
  // A well-formed request is refused just like a bad hello when it is the first frame on the
  // connection.
  Client first_input(name(), false);
  first_input.send("input", Json{{"session_id", 1}, {"data_b64", ""}});
  EXPECT_TRUE(first_input.closed_without_frame());

  // The version is not compared for equality: 0 was refused above, yet 7 is accepted. The first
  // frame read back is the answer to "sessions", so an accepted hello gets no frame of its own.
  Client v7(name(), false);
  v7.send("hello", Json{{"protocol_version", 7}, {"role", "brain"}});
  v7.send("sessions");
  auto reply = v7.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "sessions-reply");
}

// One connection carries the whole table, so each case also shows that the error before it left
// the connection usable.
TEST_F(BrokerConn, FailedRequestsAreAnsweredAndTheConnectionGoesOn) {
  start();
  Client c(name());
  struct Case {
    std::string kind;
    Json payload;
    // Either the whole error text or, when it ends in a space, just its start. It must not be
    // empty, because the loop looks at its last character.
    std::string error_prefix;
  };
  // Several rows fix the order of the checks. Session 1 does not exist, yet the "steal" intent is
  // reported as a bad payload; likewise the undecodable "x" and the missing `from_seq` are
  // reported before "net disabled".
  const Case cases[] = {
      {"Spawn", nullptr, "unknown command kind Spawn"},
      {"kill", Json::object(), "bad kill payload: "},
      {"kill", Json{{"session_id", 99}}, "no such session 99"},
      {"resize", Json{{"session_id", 99}, {"rows", 3}, {"cols", 4}}, "no such session 99"},
      {"subscribe", Json{{"session_id", 99}, {"from_seq", 0}}, "no such session 99"},
      {"subscribe", Json{{"session_id", 1}, {"from_seq", 0}, {"intent", "steal"}}, "bad subscribe payload: "},
      // The base64 is checked before the session is looked up.
      {"input", Json{{"session_id", 99}, {"data_b64", "!!"}}, "bad input base64: "},
      {"input", Json{{"session_id", 99}, {"data_b64", "aGk="}}, "no such session 99"},
      {"spawn", Json{{"program", 5}}, "bad spawn payload: "},
      {"net-dial", Json::object(), "bad net-dial payload: "},
      {"net-dial", Json{{"addr", Json::object()}}, std::string(msg::kNetDisabledNoHost)},
      {"net-dial-loopback", nullptr, std::string(msg::kNetDisabledNoHost)},
      {"pair-join", Json{{"subnet", "s"}, {"code", "c"}}, std::string(msg::kNetDisabledNoHost)},
      {"net-stream-open", Json{{"conn_id", 1}}, "net disabled"},
      {"net-stream-send", Json{{"stream_id", 1}, {"data_b64", "x"}}, "bad net-stream-send base64: "},
      {"net-stream-send", Json{{"stream_id", 1}, {"data_b64", "eA=="}}, "net disabled"},
      {"net-streams", nullptr, "net disabled"},
      {"net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}}, "net disabled"},
      {"net-presence-subscribe", Json::object(), "bad net-presence-subscribe payload: "},
      {"net-presence-subscribe", Json{{"from_seq", 0}}, "net disabled"},
  };
  // Replies are read with a plain `recv`, one per request, so a surplus frame would be taken for
  // the answer to the next request.
  for (const auto& c_ : cases) {
    c.send(c_.kind, c_.payload);
    auto e = c.recv();
    ASSERT_TRUE(e) << c_.kind;
    EXPECT_EQ(e->kind, "error") << c_.kind;
    const std::string text = error_text(*e);
    // "bad kill payload: " ends in a space and so accepts whatever detail follows, while "net
    // disabled" has to match to the last character. `rfind` with position 0 can match at the very
    // start and nowhere else, which makes it a starts-with test.
    if (c_.error_prefix.back() == ' ') {
      EXPECT_EQ(text.rfind(c_.error_prefix, 0), 0u) << c_.kind << ": " << text;
    } else {
      EXPECT_EQ(text, c_.error_prefix) << c_.kind;
    }
  }
  // These three requests take no arguments: unknown keys, and even a bare string as payload, are
  // ignored rather than refused. The reply payloads are compared whole, so an added field would
  // fail the test too.
  c.send("net-status", Json{{"anything", 1}});
  auto status = c.recv();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, "net-status-reply");
  EXPECT_EQ(status->payload, (Json{{"enabled", false}, {"addr", nullptr}, {"conn_count", 0}}));
  c.send("brain-restart", Json("ignored"));
  auto restart = c.recv();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->kind, "brain-restarted");
  EXPECT_EQ(restart->payload, (Json{{"honored", false}}));
  c.send("sessions", Json{{"whatever", true}});
  auto sessions = c.recv();
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->kind, "sessions-reply");
  EXPECT_EQ(sessions->payload, (Json{{"sessions", Json::array()}}));
}

// Sessions whose endpoint texts add up past the frame limit make a list that cannot be sent: the
// client is told so rather than left waiting.
TEST_F(BrokerConn, ASessionsReplyPastTheFrameLimitIsAnsweredWithAnError) {
  start();
  Client c(name());
  // Children that live until the broker ends them, so no "exit" comes first however long a
  // loaded machine takes to build the list.
  for (char letter : {'a', 'b'}) {
    // Each endpoint text is half the frame limit plus 4096 bytes. One fits into its own spawn
    // request, but the two together come to the limit plus 8192 bytes, so the list naming both
    // sessions cannot fit whatever else it holds.
    c.send_record(msg::kind::kSpawn,
                  msg::SpawnReq{"sleep", {"3600"}, 24, 80, std::string(frame::kMaxFrame / 2 + 4096, letter), {}, {}, {}});
    ASSERT_TRUE(c.recv_kind(msg::kind::kSpawned, kHang)) << "no answer to spawn " << letter;
  }
  c.send(msg::kind::kSessions);
  auto e = c.recv(kHang);
  ASSERT_TRUE(e) << "no answer to sessions";
  ASSERT_EQ(e->kind, "error");
  // The text after the prefix is left open, so the test does not depend on the exact size of the
  // reply.
  EXPECT_EQ(e->payload["message"].get<std::string>().rfind("sessions-reply not sent: frame too large: ", 0), 0u)
      << e->payload["message"].get<std::string>();
}

TEST_F(BrokerConn, SessionIdsCountFromOneAndAFailedSpawnTakesNone) {
  start();
  Client c(name());
  EXPECT_EQ(spawn(c, "cat", {}), 1u);
  // Sits between two good spawns on purpose: if the failure used up an id, the next session would
  // be 3 and not 2.
  c.send_record(msg::kind::kSpawn, msg::SpawnReq{"/nonexistent/zor-prog", {}, 24, 80, "", {}, {}, {}});
  auto err = c.recv_kind("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(error_text(*err).rfind("spawn failed: ", 0), 0u) << error_text(*err);

  // Sent by hand instead of through `spawn`, because the pid in the reply is needed as well, to
  // compare it with the one the broker holds for session 2.
  c.send_record(msg::kind::kSpawn, msg::SpawnReq{"cat", {}, 24, 80, "", {}, {}, {}});
  auto spawned = c.recv_kind(msg::kind::kSpawned);
  ASSERT_TRUE(spawned);
  auto s = msg::read_payload<msg::Spawned>(*spawned).value();
  EXPECT_EQ(s.session_id, 2u);
  EXPECT_EQ(s.pid, broker().session_pid(2));
  EXPECT_TRUE(s.pid.has_value());
  EXPECT_EQ(spawn(c, "cat", {}), 3u);

  c.send("sessions");
  auto list = c.recv_kind(msg::kind::kSessionsReply);
  ASSERT_TRUE(list);
  auto reply = msg::read_payload<msg::SessionsReply>(*list).value();
  ASSERT_EQ(reply.sessions.size(), 3u);
  for (const auto& info : reply.sessions) EXPECT_FALSE(info.controller_by.has_value());
  // Looks at the raw JSON as well as the parsed record: the key may be missing or null, but an
  // empty string, for instance, would fail.
  EXPECT_FALSE(list->payload["sessions"][0].contains("controller_by") &&
               !list->payload["sessions"][0]["controller_by"].is_null());
}

TEST_F(BrokerConn, KillGivesExitToControllerAndViewersThenTheSessionIsGone) {
  start();
  Client owner(name());
  Client viewer(name());
  const uint64_t sid = spawn(owner, "sleep", {"3600"});
  // The viewer is told the terminal's size right after subscribing, without a resize having taken
  // place.
  viewer.send(msg::kind::kSubscribe, sub(sid, 0, "viewer"));
  auto subscribed = viewer.recv_kind(msg::kind::kSubscribed);
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(role_of(*subscribed), "viewer");
  auto size = viewer.recv_kind(msg::kind::kSize);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, (Json{{"session_id", sid}, {"rows", 24}, {"cols", 80}}));

  owner.send(msg::kind::kKill, Json{{"session_id", sid}});
  auto a = owner.recv_kind(msg::kind::kExit);
  auto b = viewer.recv_kind(msg::kind::kExit);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // 137 is 128 + 9, the shell convention for a program ended by SIGKILL.
  EXPECT_EQ(a->payload, (Json{{"session_id", sid}, {"code", 137}}));
  EXPECT_EQ(b->payload, a->payload);
  // The exit frames may arrive before the session has left the table, so the count is polled. The
  // subscribe below relies on this wait; sent earlier, it could still find the session.
  EXPECT_TRUE(eventually([&] { return broker().session_count() == 0; }, kFrameWait));

  owner.send(msg::kind::kSubscribe, sub(sid, 0, "control"));
  auto gone = owner.recv_kind("error");
  ASSERT_TRUE(gone);
  EXPECT_EQ(error_text(*gone), fmt::format("no such session {}", sid));
}

// A session whose supervisor is killed (here by its own program, as `kill -9 $PPID` does; the OOM
// killer or a user's pkill alike) ends for every client at once: each gets an "error" saying so
// and then "exit" with the kill the program got, the session leaves the table, a kill then finds
// no such session, the viewer's sender goes, and nothing the program left runs on, though it
// ignores hang-ups.
TEST_F(BrokerConn, ASessionWhoseSupervisorDiesEndsForEveryClient) {
  start();
  Client owner(name());
  Client viewer(name());
  // The background sleep inherits the ignored HUP and TERM, so a hang-up alone would not end it.
  // `read go` holds the script until the test is ready, `$PPID` is the supervisor, and `wait`
  // keeps the shell alive afterwards so that it does not exit by itself with a code of its own.
  const uint64_t sid = spawn(owner, "sh",
                             {"-c", "trap '' HUP TERM; sleep 3600 & echo left $! here; read go; kill -9 $PPID; wait"});
  std::string out;
  // Waiting for the word after the pid makes sure that the number has arrived complete and not cut
  // off between two output frames.
  ASSERT_TRUE(
      owner.read_output_until(sid, [](const std::string& o) { return o.find(" here") != std::string::npos; }, out));
  const auto at = out.find("left ");
  ASSERT_NE(at, std::string::npos) << out;
  // Skips the five characters of "left "; `stoi` stops at the space, so "left 4711 here" gives
  // 4711.
  const auto left = static_cast<pid_t>(std::stoi(out.substr(at + 5)));
  // Counted while the session runs but before the viewer subscribes. Falling below this number
  // later therefore takes the end of the session's own threads, not just of what the subscription
  // added.
  const size_t threads = thread_count();
  viewer.send(msg::kind::kSubscribe, sub(sid, 0, "viewer"));
  ASSERT_TRUE(viewer.recv_kind(msg::kind::kSubscribed));

  owner.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("go\n")}});
  // The order matters: the error is awaited first, so an exit sent ahead of it would be passed
  // over and the second wait would fail.
  for (Client* c : {&owner, &viewer}) {
    auto told = c->recv_kind("error");
    ASSERT_TRUE(told);
    EXPECT_EQ(error_text(*told), fmt::format("session {}: its supervisor died before the program's end was known; the "
                                             "program was killed with it and what it left was ended",
                                             sid));
    auto e = c->recv_kind(msg::kind::kExit);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->payload, (Json{{"session_id", sid}, {"code", 137}}));
  }
  EXPECT_TRUE(zor::testing::gone(left)) << "what the program left outlived its session";
  EXPECT_TRUE(eventually([&] { return broker().session_count() == 0; }, kFrameWait));
  EXPECT_TRUE(eventually([&] { return thread_count() < threads; }, kFrameWait)) << "the session's threads stayed";
  owner.send(msg::kind::kKill, Json{{"session_id", sid}});
  auto gone = owner.recv_kind("error");
  ASSERT_TRUE(gone);
  EXPECT_EQ(error_text(*gone), fmt::format("no such session {}", sid));
}

TEST_F(BrokerConn, ExitCodesOfEndedChildren) {
  start();
  Client c(name());
  // 255 is the highest status a program can return. In the last case the shell signals itself, and
  // 143 is 128 + 15 for SIGTERM.
  const std::pair<std::string, int32_t> cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 143}};
  for (const auto& [script, code] : cases) {
    const uint64_t sid = spawn(c, "sh", {"-c", script});
    auto e = c.recv_kind(msg::kind::kExit);
    ASSERT_TRUE(e) << script;
    // The sessions run one after another on one connection, so the id shows that this exit belongs
    // to the spawn just made and not to an earlier one.
    EXPECT_EQ(msg::read_payload<msg::ExitEvent>(*e).value().session_id, sid);
    EXPECT_EQ(exit_code(*e), code) << script;
  }
  EXPECT_TRUE(eventually([&] { return broker().session_count() == 0; }, kFrameWait));
}

TEST_F(BrokerConn, OnlyTheControllerResizesAndViewersSeeTheSize) {
  start();
  Client owner(name());
  Client viewer(name());
  // `sleep` writes nothing, so no output frame can come between the owner's last request and its
  // answer.
  const uint64_t sid = spawn(owner, "sleep", {"3600"});
  viewer.send(msg::kind::kSubscribe, sub(sid, 0, "viewer"));
  ASSERT_TRUE(viewer.recv_kind(msg::kind::kSize));

  viewer.send(msg::kind::kResize, Json{{"session_id", sid}, {"rows", 30}, {"cols", 100}});
  auto refused = viewer.recv_kind("error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_text(*refused), "resize is controller-exclusive: only the interactive controller may resize");

  owner.send(msg::kind::kResize, Json{{"session_id", sid}, {"rows", 30}, {"cols", 100}});
  auto size = viewer.recv_kind(msg::kind::kSize);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, (Json{{"session_id", sid}, {"rows", 30}, {"cols", 100}}));
  // The controller gets neither a reply nor a size event: its next frame answers its next request.
  owner.send("sessions");
  // A plain `recv` on purpose: `recv_kind` would pass over an unwanted reply or size event, and
  // this check would miss it.
  auto next = owner.recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "sessions-reply");
}

TEST_F(BrokerConn, ADisconnectOnlyDetaches) {
  start();
  uint64_t sid = 0;
  {
    // The client lives just as long as this block, so its connection closes while `cat` is still
    // running.
    Client owner(name());
    sid = spawn(owner, "cat", {});
  }
  Client next(name());
  // The intent asked for is "control", whereas the role granted in the reply reads "controller".
  next.send(msg::kind::kSubscribe, sub(sid, 0, "control"));
  auto subscribed = next.recv_kind(msg::kind::kSubscribed);
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(role_of(*subscribed), "controller");
  EXPECT_EQ(broker().session_count(), 1u);
  next.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("hello\n")}});
  std::string out;
  // Either the terminal's echo or `cat`'s copy satisfies this; both show that the new controller's
  // input reached the surviving session.
  EXPECT_TRUE(next.read_output_until(sid, [](const std::string& s) { return s.find("hello") != std::string::npos; }, out));
}

TEST_F(BrokerConn, InputWithAnOpIdIsAppliedOnce) {
  start();
  Client c(name());
  const uint64_t sid = spawn(c, "cat", {});
  // The same request is sent twice unchanged. The repeat is still answered, but with `applied_now`
  // false and without a second write to the terminal.
  const Json req = {{"session_id", sid}, {"data_b64", base64::encode("once\n")}, {"op_id", 7}};
  c.send(msg::kind::kInput, req);
  auto first = c.recv_kind(msg::kind::kApplied);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, (Json{{"session_id", sid}, {"op_id", 7}, {"applied_now", true}}));
  c.send(msg::kind::kInput, req);
  auto second = c.recv_kind(msg::kind::kApplied);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload["applied_now"], false);

  // Neither an explicit "ack": false nor a missing op_id is answered.
  c.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("x\n")}, {"op_id", 8}, {"ack", false}});
  // Serves as an end marker. Its second appearance is `cat`'s copy, which comes after the copies
  // of the earlier lines, so by then "once" can be counted. Had the repeat been written too, there
  // would be four occurrences instead of two.
  c.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode("end\n")}});
  std::string out;
  ASSERT_TRUE(c.read_output_until(sid, [](const std::string& s) { return occurrences(s, "end") >= 2; }, out));
  EXPECT_EQ(occurrences(out, "once"), 2u);  // the terminal's echo and cat's copy of the one write
  c.send("sessions");
  auto next = c.recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, "sessions-reply");
}

TEST_F(BrokerConn, AFullInputQueueRefusesAnOpIdAndKeepsItsKeyPending) {
  // Set before `start`, so that the broker comes up with an input queue of a single entry.
  env().set("ZOR_INPUT_QUEUE_DEPTH", "1");
  start();
  make_perch("agent-bp");
  Client c(name());
  // A child that never reads its raw-mode terminal: the writer thread blocks on the first chunk.
  // Until stty has run the terminal is cooked and echoes, and takes input without end, so the
  // queue is filled only once the marker says the terminal is raw.
  const uint64_t sid = spawn(c, "sh", {"-c", "stty raw -echo; printf R; exec sleep 3600"}, "agent-bp");
  std::string marker;
  ASSERT_TRUE(c.read_output_until(sid, [](const std::string& s) { return s == "R"; }, marker));
  // 131072 bytes, far more than a Linux terminal buffers for a program that does not read, so the
  // write cannot finish.
  const std::string big(1 << 17, 'k');
  const Json plain = {{"session_id", sid}, {"data_b64", base64::encode(big)}};
  // One chunk is stuck in the writer and the next fills the queue, so a later one has to be
  // refused. How many sends that takes depends on when the writer picks up the first, hence the
  // repeated sending until the perch record shows the backpressure.
  ASSERT_TRUE(eventually(
      [&] {
        c.send(msg::kind::kInput, plain);
        auto rec = perch_info("agent-bp");
        return rec && rec->input_backpressure == true;
      },
      kFrameWait));
  Json with_op = plain;
  with_op["op_id"] = 5;
  // The second attempt must fail like the first. If a refusal marked the operation as done, the
  // retry would be answered as already applied and the input would be lost.
  for (int attempt = 0; attempt < 2; ++attempt) {
    c.send(msg::kind::kInput, with_op);
    auto e = c.recv_kind("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(error_text(*e), "input enqueue failed: input queue full");
  }
  // Operations are keyed by session and op id together. The key stays pending after the refusals,
  // so a later retry can still be applied.
  EXPECT_TRUE(broker().effects().is_pending({sid, 5}));
  EXPECT_FALSE(broker().effects().is_done({sid, 5}));
}

TEST_F(BrokerConn, ConcurrentInputWritersKeepEachChunkWhole) {
  start();
  Client owner(name());
  // The marker says the terminal is raw before any input is sent.
  const uint64_t sid = spawn(owner, "sh", {"-c", "stty raw -echo; printf '#'; exec cat"});
  std::string out;
  ASSERT_TRUE(owner.read_output_until(sid, [](const std::string& s) { return s.find('#') != std::string::npos; }, out));
  // 6 writers times 20 chunks times 300 bytes gives 36000 bytes in total.
  constexpr int kWriters = 6, kChunks = 20, kLen = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // `w` is captured by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] {
      Client c(name());
      // Each writer has a letter of its own, 'a' to 'f', so a mixed chunk can be seen in the
      // output.
      const std::string chunk(kLen, static_cast<char>('a' + w));
      for (int i = 0; i < kChunks; ++i) c.send(msg::kind::kInput, Json{{"session_id", sid}, {"data_b64", base64::encode(chunk)}});
      // The reply to this last request shows that the broker has got past the inputs sent before
      // it on this connection, so closing the client cannot cut them off.
      c.send("sessions");
      (void)c.recv_kind(msg::kind::kSessionsReply);
    });
  }
  for (auto& t : writers) t.join();
  // The position after the marker plus 36000. Echo is off, so each byte sent comes back once, from
  // `cat`.
  const size_t want = out.find('#') + 1 + kWriters * kChunks * kLen;
  ASSERT_TRUE(owner.read_output_until(sid, [&](const std::string& s) { return s.size() >= want; }, out));
  std::string body = out.substr(out.find('#') + 1);
  ASSERT_EQ(body.size(), static_cast<size_t>(kWriters * kChunks * kLen));
  // The chunks have equal length, so whole ones fall on multiples of 300 in whatever order the
  // writers got in. Two interleaved chunks would leave a slice with more than one letter.
  for (size_t at = 0; at < body.size(); at += kLen) {
    EXPECT_EQ(body.substr(at, kLen), std::string(kLen, body[at])) << "chunk at " << at;
  }
}

TEST_F(BrokerConn, ManyClientsSpawnAndKillAndTheThreadsGoAway) {
  start();
  // Taken with the broker running and no client connected, so the client, connection and session
  // threads all have to be gone before the count is back at this level.
  const size_t before = thread_count();
  const size_t tasks_before = broker().tasks().running();  // the record publisher's, for the broker's life
  constexpr int kClients = 200;
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      Client c(name());
      msg::SpawnReq req{"sleep", {"30"}, 24, 80, "", {}, {}, {}};
      c.send_record(msg::kind::kSpawn, req);
      auto spawned = c.recv_kind(msg::kind::kSpawned, kHang);
      // A client without an answer just leaves. It is then missing from `finished`, and the
      // comparison after the joins reports it on the main thread.
      if (!spawned) return;
      const uint64_t sid = msg::read_payload<msg::Spawned>(*spawned).value().session_id;
      c.send(msg::kind::kKill, Json{{"session_id", sid}});
      if (c.recv_kind(msg::kind::kExit, kHang)) ++finished;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(finished.load(), kClients);
  EXPECT_TRUE(eventually([&] { return broker().session_count() == 0; }, kHang));
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, kHang))
      << "threads before " << before << ", now " << thread_count();
  // Ended connection and session threads leave the broker's task group by themselves.
  EXPECT_TRUE(eventually([&] { return broker().tasks().running() == tasks_before; }, kHang))
      << broker().tasks().running();
}

TEST_F(BrokerConn, ANeverReadingClientHoldsBackNobodyElse) {
  Tuning t;
  // Has to be set before `start`, which takes the tuning.
  t.send_timeout = 1000ms;
  start(t);
  Client stalled(name());
  Client other(name());
  // More output than the stalled controller's socket takes, less than the ring holds.
  const uint64_t noisy = spawn(stalled, "sh", {"-c", "read x; head -c 1000000 /dev/zero; exit 4"});
  other.send(msg::kind::kSubscribe, sub(noisy, 0, "viewer"));
  ASSERT_TRUE(other.recv_kind(msg::kind::kSubscribed));
  const uint64_t quiet = spawn(other, "sh", {"-c", "exit 5"});
  // From here on `stalled` reads nothing, although it controls the noisy session and stays
  // connected to the end of the test.
  stalled.send(msg::kind::kInput, Json{{"session_id", noisy}, {"data_b64", base64::encode("go\n")}});

  auto first = other.recv_kind(msg::kind::kExit);
  auto second = other.recv_kind(msg::kind::kExit);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // The two sessions end independently and either exit may come first, so they are compared as a
  // set. The noisy one's code 4 shows that its output was drained even though its controller took
  // none of it.
  std::set<Json> exits = {first->payload, second->payload};
  EXPECT_EQ(exits, (std::set<Json>{Json{{"session_id", quiet}, {"code", 5}}, Json{{"session_id", noisy}, {"code", 4}}}));
  EXPECT_TRUE(eventually([&] { return broker().session_count() == 0; }, kFrameWait));
}

}  // namespace
}  // namespace zor::broker::testing

// The broker's network, pairing and brain-restart requests over a real socket, against the fake
// network host.
#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "daemon/fake_nethost.hpp"
#include "proto/identity.hpp"

namespace zor::broker::testing {
namespace {

using zor::testing::FakeNetHost;

// The seed is fixed, so each call gives the same id and tests can compare it with replies as text.
// Going through a real key pair yields an id the address parser accepts, unlike the "zz" used
// below.
std::string peer_id() {
  identity::Seed seed{};
  seed[0] = 9;
  return identity::node_id_hex(identity::signing_key_from_bytes(seed).public_key());
}

// Tests also compare this record's dump with the broker's reply character by character, so the
// order of the fields matters as well as their values.
Json peer_addr() {
  return Json{{"id", peer_id()}, {"addrs", Json::array({Json{{"Ip", "10.0.0.2:7000"}}})}};
}

class BrokerNet : public BrokerTest {
 protected:
  // Runs before each test body, so the tests here never call start() themselves; each one gets a
  // new broker and a new fake host.
  void SetUp() override { start({}, kOutputRingCapacity, host_); }

  // The reply's kind and payload, or "error <text>".
  std::string ask(Client& c, std::string_view kind, Json payload = nullptr) {
    // Takes the very next frame whatever its kind, so a stray event or a late reply shows up as a
    // mismatch instead of being skipped. expect_quiet depends on this.
    c.send(kind, std::move(payload));
    auto e = c.recv();
    if (!e) return "(nothing)";
    if (e->kind == "error") return "error " + error_text(*e);
    return e->kind + " " + e->payload.dump();
  }
  // Proves that nothing was sent for the requests before it.
  void expect_quiet(Client& c) { EXPECT_EQ(ask(c, "sessions"), R"(sessions-reply {"sessions":[]})"); }

  // Shared with the broker, so a test can set up failures and read what reached the host while the
  // broker is running.
  std::shared_ptr<FakeNetHost> host_ = std::make_shared<FakeNetHost>();
};

// The connection ids carry through the whole test: the plain dial gets 1, op_id 9 gets 2, the
// retry of op_id 10 gets 3 and the loopback gets 4. Refused, failed and repeated dials use up
// none, so adding a successful dial shifts the later numbers.
TEST_F(BrokerNet, DialReadsTheAddressAndRunsOncePerOpId) {
  Client c(name());
  EXPECT_EQ(ask(c, "net-status"), R"(net-status-reply {"enabled":true,"node_id_hex":")" + host_->self_id +
                                      R"(","addr":{"id":")" + host_->self_id +
                                      R"(","addrs":[]},"conn_count":0})");
  // rfind(text, 0) == 0 is a prefix test; the parser's own wording after the prefix is left open.
  EXPECT_EQ(ask(c, "net-dial", Json{{"addr", Json{{"id", "zz"}, {"addrs", Json::array()}}}})
                .rfind("error bad net-dial addr: ", 0),
            0u);
  EXPECT_TRUE(host_->dials().empty());

  EXPECT_EQ(ask(c, "net-dial", Json{{"addr", peer_addr()}}),
            R"(net-dialed {"conn_id":1,"remote_id_hex":")" + peer_id() +
                R"(","applied_now":true,"remote_addr":)" + peer_addr().dump() + "}");
  ASSERT_EQ(host_->dials().size(), 1u);
  EXPECT_EQ(host_->dials()[0],
            endpoint_addr::from_json(peer_addr()).value());  // the host gets the parsed record

  // The same request is sent three times: applied first, then answered from the earlier result
  // with the same conn_id, then refused once the host has forgotten it.
  const Json dial9 = {{"addr", peer_addr()}, {"op_id", 9}};
  const std::string first = ask(c, "net-dial", dial9);
  EXPECT_NE(first.find(R"("conn_id":2,)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("op_id":9,"applied_now":true)"), std::string::npos) << first;
  const std::string again = ask(c, "net-dial", dial9);
  EXPECT_NE(again.find(R"("conn_id":2,)"), std::string::npos) << again;
  EXPECT_NE(again.find(R"("op_id":9,"applied_now":false)"), std::string::npos) << again;
  // Two dials are the one without an op_id and the first with op_id 9; the repeat never reached
  // the host.
  EXPECT_EQ(host_->dials().size(), 2u);

  // One op_id space for dial, open and send; and a host that forgot the dial cannot answer it.
  EXPECT_EQ(
      ask(c, "net-stream-open", Json{{"conn_id", 2}, {"op_id", 9}}),
      "error stream-open op already applied but its stream is no longer held (broker restarted); retry with "
      "a fresh op_id");
  host_->forget_ops();
  EXPECT_EQ(ask(c, "net-dial", dial9),
            "error net-dial op already applied but its connection is no longer held (broker restarted); "
            "retry with a "
            "fresh op_id");

  // A failed dial leaves its key pending, so the retry dials again; without op_id the text is bare.
  const Json dial10 = {{"addr", peer_addr()}, {"op_id", 10}};
  // The failure applies to one dial only, which is why the same request succeeds right after
  // without any reset.
  host_->fail_next(IoError(IoKind::TimedOut, "peer unresponsive"));
  EXPECT_EQ(ask(c, "net-dial", dial10), "error net-dial failed: peer unresponsive");
  EXPECT_NE(ask(c, "net-dial", dial10).find(R"("op_id":10,"applied_now":true)"), std::string::npos);
  host_->fail_next(IoError(IoKind::TimedOut, "bound passed"));
  EXPECT_EQ(ask(c, "net-dial", Json{{"addr", peer_addr()}}), "error bound passed");

  const std::string loop = ask(c, "net-dial-loopback");
  EXPECT_EQ(loop, R"(net-dialed {"conn_id":4,"remote_id_hex":")" + host_->self_id +
                      R"(","applied_now":true,"remote_addr":null})");
  // The whole reply is the same, conn_id 4 included: a second loopback request gets the existing
  // connection.
  EXPECT_EQ(ask(c, "net-dial-loopback"), loop);
}

TEST_F(BrokerNet, StreamsSendListAndSubscriptionsThatEndWithTheirConnection) {
  Client c(name());
  ASSERT_EQ(ask(c, "net-dial", Json{{"addr", peer_addr()}}).rfind("net-dialed ", 0), 0u);
  EXPECT_EQ(ask(c, "net-stream-open", Json{{"conn_id", 1}, {"op_id", 4}}),
            R"(net-stream-opened {"stream_id":1,"conn_id":1,"op_id":4,"applied_now":true})");
  EXPECT_EQ(ask(c, "net-stream-open", Json{{"conn_id", 1}, {"op_id", 4}}),
            R"(net-stream-opened {"stream_id":1,"conn_id":1,"op_id":4,"applied_now":false})");
  EXPECT_EQ(ask(c, "net-stream-open", Json{{"conn_id", 7}}), "error unknown connection");

  // A send without op_id has no reply on success. The sessions reply arriving as the next frame
  // shows that.
  c.send("net-stream-send", Json{{"stream_id", 1}, {"data_b64", base64::encode("ab")}});
  expect_quiet(c);
  const Json send5 = {{"stream_id", 1}, {"data_b64", base64::encode("c")}, {"op_id", 5}};
  EXPECT_EQ(ask(c, "net-stream-send", send5), R"(net-sent {"stream_id":1,"op_id":5,"applied_now":true})");
  EXPECT_EQ(ask(c, "net-stream-send", send5), R"(net-sent {"stream_id":1,"op_id":5,"applied_now":false})");
  // Three sends were requested but two are recorded: the repeat of op_id 5 did not write "c"
  // again. The host sees decoded bytes, not base64.
  EXPECT_EQ(host_->sends(), (std::vector<std::pair<uint64_t, std::string>>{{1, "ab"}, {1, "c"}}));
  // next_seq is still 0 after two sends, so it does not count what this side sent.
  EXPECT_EQ(ask(c, "net-streams"),
            R"(net-streams-reply {"streams":[{"stream_id":1,"conn_id":1,"remote_id_hex":")" + peer_id() +
                R"(","next_seq":0,"finished":false,"initiated_locally":true}]})");

  Client stays(name());
  EXPECT_EQ(ask(stays, "net-stream-subscribe", Json{{"stream_id", 3}, {"from_seq", 0}}),
            "error no such stream 3");
  stays.send("net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}});
  stays.send("net-presence-subscribe", Json{{"from_seq", 0}});
  // The answer also shows that the broker has handled the subscribes before it, so the counts read
  // below include them.
  expect_quiet(stays);
  {
    // The inner scope closes this client's connection at its end. Until then the stream has 1 + 2
    // = 3 subscriptions, as two from one client count separately, and presence has 1 + 1 = 2.
    Client leaves(name());
    leaves.send("net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 0}});
    leaves.send("net-stream-subscribe", Json{{"stream_id", 1}, {"from_seq", 2}});
    leaves.send("net-presence-subscribe", Json{{"from_seq", 0}});
    expect_quiet(leaves);
    EXPECT_EQ(host_->stream_sub_count(1), 3u);
    EXPECT_EQ(host_->presence_sub_count(), 2u);
  }
  // The broker notices the closed socket in its own time, hence the wait. Both stream
  // subscriptions of the gone client must end, 3 - 2 = 1, while those of the other client stay.
  EXPECT_TRUE(
      eventually([&] { return host_->stream_sub_count(1) == 1 && host_->presence_sub_count() == 1; }));
  EXPECT_EQ(host_->stream_sub_count(1), 1u);
  EXPECT_EQ(host_->presence_sub_count(), 1u);
}

TEST_F(BrokerNet, PairJoinAnswersWithItsClass) {
  Client c(name());
  // Fields in extra are added to the base request, or replace those of the same name.
  auto join = [&](Json extra = Json::object()) {
    Json p{{"subnet", "home"}, {"code", "123456"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return ask(c, "pair-join", p);
  };
  EXPECT_EQ(join(), R"(pair-joined {"ok":true,"detail":"joined subnet 'home'"})");
  EXPECT_FALSE(host_->pair_responders().back());
  EXPECT_EQ(join(Json{{"responder_addr", peer_addr()}}),
            R"(pair-joined {"ok":true,"detail":"joined subnet 'home'"})");
  ASSERT_TRUE(host_->pair_responders().back());
  EXPECT_EQ(*host_->pair_responders().back(), endpoint_addr::from_json(peer_addr()).value());
  EXPECT_EQ(join(Json{{"responder_addr", Json{{"id", peer_id()}}}}),
            "error bad pair-join responder_addr: missing field `addrs`");
  // Still two: the address without addrs was refused before the host was asked.
  EXPECT_EQ(host_->pair_responders().size(), 2u);

  // The raw strings need the j delimiter because some details contain a parenthesis followed by a
  // quote, which would end a plain one. retry_after_secs appears only when the error carries a
  // number.
  struct Case {
    msg::PairJoinError error;
    std::string want;
  } cases[] = {
      {msg::PairJoinError::wrong_code(),
       R"j({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})j"},
      {msg::PairJoinError::rate_limited(30),
       R"j({"ok":false,"class":"rate-limited","retry_after_secs":30,"detail":"rate-limited — retry in 30s"})j"},
      {msg::PairJoinError::rate_limited(std::nullopt),
       R"j({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})j"},
      {msg::PairJoinError::no_seed_holder("none answered"),
       R"j({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: none answered"})j"},
      {msg::PairJoinError::unknown_subnet("home"),
       R"j({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'home'"})j"},
      {msg::PairJoinError::clock_skew(),
       R"j({"ok":false,"class":"clock-skew","detail":"TOTP step rejected — check this machine's clock"})j"},
      {msg::PairJoinError::other("boom"), R"j({"ok":false,"class":"other","detail":"boom"})j"},
  };
  // A failed ceremony is still answered with "pair-joined" and ok false; the "error" kind is for
  // requests that could not be read.
  for (const auto& k : cases) {
    host_->fail_pair_join(k.error);
    EXPECT_EQ(join(), "pair-joined " + k.want);
  }
}

TEST_F(BrokerNet, BrainRestartIsHonoredOnceAFlagIsInstalled) {
  Client c(name());
  EXPECT_EQ(ask(c, "brain-restart"), R"(brain-restarted {"honored":false})");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(broker().install_restart_signal(flag));
  // A second flag is refused and the first stays in place, as the load at the end confirms.
  EXPECT_FALSE(broker().install_restart_signal(std::make_shared<std::atomic<bool>>(false)));
  EXPECT_EQ(ask(c, "brain-restart"), R"(brain-restarted {"honored":true})");
  // Read without waiting, so the flag must be set before the reply is sent.
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace zor::broker::testing

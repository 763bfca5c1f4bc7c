// Endpoint input and translation binaries through the broker, over a real socket with real
// pseudo-terminal children and the scripted translation binaries of the test helper.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "daemon/core/inject.hpp"
#include "daemon/core/session.hpp"
#include "daemon/tb_support.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace zor::broker::testing {
namespace {

using zor::testing::StderrCapture;

// A raw terminal that copies its input back unchanged; '#' says it is ready.
const std::vector<std::string> kRawCat = {"-c", "stty raw -echo; printf '#'; exec cat"};

Json endpoint_input(const std::string& endpoint, std::string_view bytes) {
  return Json{{"endpoint", endpoint}, {"data_b64", base64::encode(bytes)}};
}

class BrokerInject : public BrokerTest {
 protected:
  uint64_t spawn_raw(Client& c, const std::string& endpoint,
                     std::optional<std::string> binary = std::nullopt) {
    const uint64_t sid = spawn(c, "sh", kRawCat, endpoint, 24, 80, std::move(binary));
    std::string out;
    EXPECT_TRUE(c.read_output_until(
        sid, [](const std::string& s) { return s.find('#') != std::string::npos; }, out));
    return sid;
  }
  // The session's translation binary, watched so the test can wait for it to be gone.
  std::weak_ptr<translation::TranslationBinary> binary_of(uint64_t sid) {
    std::lock_guard lock(broker().sessions().mu);
    auto it = broker().sessions().map.find(sid);
    if (it == broker().sessions().map.end() || !it->second.translation) return {};
    return it->second.translation->binary;
  }
  Json injected(Client& c, const std::string& endpoint, std::string_view bytes) {
    c.send(msg::kind::kEndpointInput, endpoint_input(endpoint, bytes));
    auto e = c.recv_kind(msg::kind::kEndpointInjected);
    return e ? e->payload : Json("no reply");
  }
  std::string log() const { return (home() / "tb.log").string(); }
};

TEST_F(BrokerInject, HeldOperatorInputAndTheFaultThatEndsTranslation) {
  // The two inputs below must reach the binary before the deadline, also on a loaded machine.
  env().set("ZOR_INJECT_COMMIT_DEADLINE_MS", "5000");
  env().set("COMPUTERNAME", "box");
  start();
  StderrCapture err;
  Client c(name());
  const uint64_t sid = spawn_raw(c, "agent-t", tb::script(home(), "tb-silent", log()));
  auto binary = binary_of(sid);
  ASSERT_FALSE(binary.expired());

  EXPECT_EQ(injected(c, "agent-t", "hello"), (Json{{"endpoint", "agent-t"}, {"delivered", true}}));
  // Once the binary holds the event the floor is open: operator input is held back.
  ASSERT_EQ(tb::wait_for_lines(log(), 2).size(), 2u);
  const Json op = {{"session_id", sid}, {"data_b64", base64::encode("op")}, {"op_id", 7}, {"ack", true}};
  for (bool applied_now : {true, false}) {
    c.send(msg::kind::kInput, op);
    auto applied = c.recv_kind(msg::kind::kApplied);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->payload["applied_now"], applied_now);
  }
  // The binary never commits: at the deadline the held bytes are released and translation ends.
  ASSERT_TRUE(
      eventually([&] { return err.text().find("TRANSLATION_FAULT: ") != std::string::npos; }, kFrameWait));
  EXPECT_TRUE(eventually(
      [&] {
        auto b = binary.lock();
        return !b || b->reaped_status().has_value();
      },
      kFrameWait));
  // Raw from now on, and raw input keeps its bytes as they are.
  EXPECT_EQ(injected(c, "agent-t", "raw\xff"), (Json{{"endpoint", "agent-t"}, {"delivered", true}}));
  std::string out;
  ASSERT_TRUE(c.read_output_until(
      sid, [](const std::string& s) { return s.find("raw\xff") != std::string::npos; }, out));
  EXPECT_EQ(occurrences(out, "op"), 1u) << out;     // the repeated op_id was not written again
  EXPECT_EQ(out.find("hello"), std::string::npos);  // nothing typed the message

  auto lines = tb::read_lines(log());
  // "input" goes out for every input request, also for the op_id that was already applied.
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"init","endpoint_id":"agent-t","node":"box"})",
                                             R"({"type":"event","envelope":"hello"})", R"({"type":"input"})",
                                             R"({"type":"input"})"}));
  const std::string text = err.text();
  EXPECT_NE(text.find("ENDPOINT_INJECT:agent-t (5 bytes → translation binary)\n"), std::string::npos) << text;
  // The per-input dispatch line is written only under ZOR_WEDGE_TRACE.
  EXPECT_EQ(text.find("WEDGE_TRACE: dispatch_input:"), std::string::npos);
  EXPECT_NE(text.find("ENDPOINT_INJECT:agent-t (4 bytes, idle-direct — activity not yet gated)\n"),
            std::string::npos);
}

TEST_F(BrokerInject, CommittedInjectionIsTypedAndReleasingTheSessionEndsTheBinary) {
  // The commit comes in its own time: no deadline that a loaded machine could meet first.
  env().set("ZOR_INJECT_COMMIT_DEADLINE_MS", "600000");
  start();
  Client c(name());
  const uint64_t sid = spawn_raw(c, "agent-c", tb::script(home(), "tb-commit", log()));
  auto binary = binary_of(sid);
  ASSERT_FALSE(binary.expired());
  EXPECT_EQ(injected(c, "agent-c", "typed"), (Json{{"endpoint", "agent-c"}, {"delivered", true}}));
  std::string out;
  ASSERT_TRUE(c.read_output_until(
      sid, [](const std::string& s) { return s.find("typed") != std::string::npos; }, out));

  c.send(msg::kind::kKill, Json{{"session_id", sid}});
  ASSERT_TRUE(c.recv_kind(msg::kind::kExit));
  EXPECT_TRUE(eventually([&] { return binary.expired(); }, 10000ms));
}

TEST_F(BrokerInject, UnstartableBinaryLeavesTheSessionRaw) {
  start();
  StderrCapture err;
  Client c(name());
  const uint64_t sid = spawn_raw(c, "agent-r", "/nonexistent/zor-tb");
  EXPECT_TRUE(binary_of(sid).expired());
  EXPECT_EQ(injected(c, "agent-r", "plain"), (Json{{"endpoint", "agent-r"}, {"delivered", true}}));
  std::string out;
  ASSERT_TRUE(c.read_output_until(
      sid, [](const std::string& s) { return s.find("plain") != std::string::npos; }, out));
  EXPECT_NE(err.text().find("TRANSLATION_SPAWN_FAILED:/nonexistent/zor-tb: "), std::string::npos)
      << err.text();
}

// Each endpoint input says so on stderr; a stderr nobody reads holds none of them up.
TEST_F(BrokerInject, EveryEndpointInputIsAnsweredWhileStderrIsAPipeNobodyReads) {
  start();
  Client c(name());
  (void)spawn_raw(c, "typed");
  constexpr int kRequests = 2000;
  int answered = 0;
  {
    zor::testing::Fd2Pipe err;
    for (int i = 0; i < kRequests; ++i) {
      c.send(msg::kind::kEndpointInput, endpoint_input(i % 2 == 0 ? "typed" : "nobody", "k"));
      if (!c.recv_kind(msg::kind::kEndpointInjected, 10000ms)) break;
      ++answered;
    }
    const std::string said = err.drain();
    EXPECT_NE(said.find("ENDPOINT_INJECT:typed"), std::string::npos);
  }
  EXPECT_EQ(answered, kRequests);
}

// The same with stderr a terminal nobody reads, where a poll that says "room" means some room, not
// room for the line. The broker runs in a process of its own, so this one's stderr stays as it is.
TEST_F(BrokerInject, EveryEndpointInputIsAnsweredWhileStderrIsATerminalNobodyReads) {
  auto pty = zor::testing::open_pty_pair();
  ASSERT_TRUE(pty);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd said(out[0]), told(out[1]);
  const std::string name = unique_socket_name();
  auto broker = process::spawn({.program = ZOR_TEST_HELPER,
                                .args = {"broker-serve", name},
                                .out = process::Stdio::fd(told.get()),
                                .err = process::Stdio::fd(pty->slave.get())});
  ASSERT_TRUE(broker) << broker.error().message();
  told.reset();
  pty->slave.reset();
  std::string ready;
  char ch;
  while (ready.find('\n') == std::string::npos && ::read(said.get(), &ch, 1) == 1) ready += ch;
  ASSERT_EQ(ready, "ready\n");

  Client c(name);
  const uint64_t sid = spawn_raw(c, "typed");
  constexpr int kRequests = 2000;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    c.send(msg::kind::kEndpointInput, endpoint_input(i % 2 == 0 ? "typed" : "nobody", "k"));
    if (!c.recv_kind(msg::kind::kEndpointInjected)) break;
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  c.send(msg::kind::kKill, Json{{"session_id", sid}});
  EXPECT_TRUE(c.recv_kind(msg::kind::kExit));
  EXPECT_TRUE(broker->kill(SIGKILL));
  EXPECT_TRUE(broker->wait());
}

TEST_F(BrokerInject, EndpointInputReachesExactlyOneSessionOfItsEndpoint) {
  start();
  Client a(name()), b(name());
  EXPECT_EQ(injected(a, "shared", "x"), (Json{{"endpoint", "shared"}, {"delivered", false}}));
  const uint64_t sa = spawn_raw(a, "shared");
  const uint64_t sb = spawn_raw(b, "shared");
  EXPECT_EQ(injected(a, "Shared", "x"), (Json{{"endpoint", "Shared"}, {"delivered", false}}));
  EXPECT_EQ(injected(a, "shared", "ping"), (Json{{"endpoint", "shared"}, {"delivered", true}}));
  // Input queued after the reply follows the ping in whichever session took it.
  std::string out_a, out_b;
  a.send(msg::kind::kInput, Json{{"session_id", sa}, {"data_b64", base64::encode("end")}});
  b.send(msg::kind::kInput, Json{{"session_id", sb}, {"data_b64", base64::encode("end")}});
  auto ended = [](const std::string& s) { return s.find("end") != std::string::npos; };
  ASSERT_TRUE(a.read_output_until(sa, ended, out_a));
  ASSERT_TRUE(b.read_output_until(sb, ended, out_b));
  EXPECT_EQ(occurrences(out_a, "ping") + occurrences(out_b, "ping"), 1u) << out_a << " / " << out_b;

  a.send(msg::kind::kEndpointInput, Json{{"endpoint", "shared"}});
  auto bad = a.recv_kind("error");
  ASSERT_TRUE(bad);
  EXPECT_EQ(error_text(*bad).rfind("bad endpoint-input payload: ", 0), 0u) << error_text(*bad);
  a.send(msg::kind::kEndpointInput, Json{{"endpoint", "shared"}, {"data_b64", "!!"}});
  bad = a.recv_kind("error");
  ASSERT_TRUE(bad);
  EXPECT_EQ(error_text(*bad).rfind("bad endpoint-input base64: ", 0), 0u) << error_text(*bad);
}

}  // namespace
}  // namespace zor::broker::testing

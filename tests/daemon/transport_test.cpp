/*
 * Tests the opening handshake and the framed messages that follow it on a connection. Hand-built
 * frames in memory go through accept_hello to fix which hellos pass and the exact error texts, and
 * frame::check is also called directly. The last test runs a server thread and a client over a
 * real socket: hello first, then one request and reply, then the close.
 */
#include "daemon/ipc/transport.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "support/helpers.hpp"
#include "support/memstream.hpp"
#include "support/support.hpp"

namespace zor::transport {
namespace {

using frame::Role;
using zor::testing::MemReader;
using zor::testing::MemWriter;

// Puts the body length in front as four big-endian bytes. Each cast to char keeps the low eight
// bits of the shifted value, so a body of 258 bytes starts with 00 00 01 02.
std::string frame_of(std::string_view body) {
  auto n = static_cast<uint32_t>(body.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(body);
}

TEST(Hello, CheckAndAcceptTable) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", ""},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":7,"role":"brain","x":1}})", ""},
      {R"({"protocol_version":0,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})", ""},
      {R"({"protocol_version":1,"kind":"spawn","payload":null})", "expected hello frame, got kind spawn"},
      {R"({"protocol_version":1,"kind":"Hello","payload":null})", "expected hello frame, got kind Hello"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"brain"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":0,"role":"broker"}})",
       "peer protocol version 0 below minimum supported 1"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
       "expected peer role Brain, got Broker"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"Brain"}})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain"}})", "missing field `protocol_version`"},
      {R"({"protocol_version":1,"kind":"hello"})", "invalid type: null, expected struct Hello"},
  };
  // The kind is checked before the payload is read, and the version before the role, so version 0
  // from a broker reports the version. Only the payload's version counts: 0 in the envelope
  // passes, as does a newer 7 with an unknown field. A missing payload reads as null.
  for (const auto& c : cases) {
    MemReader r(frame_of(c.body));
    auto hello = accept_hello(r, Role::Brain);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() isn't called on an
      // accepted hello.
      EXPECT_TRUE(hello) << c.body << ": " << hello.error().message();
    } else {
      ASSERT_FALSE(hello) << c.body;
      EXPECT_EQ(hello.error().kind(), IoKind::InvalidData);
      EXPECT_EQ(hello.error().message(), c.error);
    }
  }
}

TEST(Hello, CheckOrderAndTexts) {
  // Both version and role are wrong here, and the version must be the one reported.
  auto e = frame::check(frame::Hello{0, Role::Broker}, Role::Brain);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), frame::HandshakeError::Kind::IncompatibleVersion);
  auto r = frame::check(frame::Hello{3, Role::Brain}, Role::Broker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expected peer role Broker, got Brain");
}

TEST(Transport, HelloAndFramesOverARealSocket) {
  zor::testing::TempDir xdg;
  zor::testing::ScopedEnv env;
  // Set before bind and connect, which get only a bare file name and must both arrive at the same
  // socket.
  env.set("XDG_RUNTIME_DIR", xdg.path().string());
  auto listener = bind("zor-test.sock");
  ASSERT_TRUE(listener) << listener.error().message();
  // The listener is already bound when this thread starts, so the client can't connect too early.
  // Without a client accept would keep waiting, so the thread is also given a way to shut the
  // listener down.
  zor::testing::JoiningThread server([&] {
    auto conn = listener->accept();
    ASSERT_TRUE(conn);
    auto hello = accept_hello(*conn, Role::Brain);
    ASSERT_TRUE(hello);
    auto req = codec::read_frame(*conn);
    ASSERT_TRUE(req);
    ASSERT_TRUE(codec::write_frame(*conn, frame::Envelope::make("pong", req->payload)));
    // Waits for the client to close. An end of stream where a frame should start is UnexpectedEof,
    // not an empty frame.
    auto end = codec::read_frame(*conn);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), IoKind::UnexpectedEof);
  }, [&] { listener->shutdown(); });
  {
    // The client lives only in this block. Leaving it closes the connection, which the server's
    // last read needs, so the join has to come after the block.
    auto client = connect("zor-test.sock");
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(send_hello(*client, Role::Brain));
    ASSERT_TRUE(codec::write_frame(*client, frame::Envelope::make("ping", {{"n", 1}})));
    auto reply = codec::read_frame(*client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, "pong");
    // The server copies the request's payload into its reply, so this value has crossed the socket
    // twice.
    EXPECT_EQ(reply->payload["n"], 1);
  }
  server.join();
}

}  // namespace
}  // namespace zor::transport

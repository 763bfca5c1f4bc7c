/*
 * Checks hubclient::clear from the hub's side of a local socket, once for the drive hub and once
 * for the tunnel hub. A thread plays the hub while the test makes the call, and it is joined
 * before the next case starts. Both cases share one listener, bound before the first call so that
 * the client has something to connect to.
 */
#include <gtest/gtest.h>

#include <thread>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/hubclient.hpp"
#include "daemon/ipc/msg.hpp"
#include "support/support.hpp"

namespace zor {
namespace {

// A private run directory, so the sockets of one test never meet another's.
class LocalSockets : public ::testing::Test {
 protected:
  LocalSockets() { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }
  zor::testing::TempDir dir_;
  zor::testing::ScopedEnv env_;
};

TEST_F(LocalSockets, HubClearSendsHelloThenOneRequest) {
  using hubclient::Hub;
  struct Case {
    Hub hub;
    std::string kind;
  };
  const Case cases[] = {{Hub::Drive, "drive_clear"}, {Hub::Tunnel, "tunnel_clear"}};
  auto listener = transport::bind("hub.sock");
  ASSERT_TRUE(listener);
  for (const auto& c : cases) {
    std::thread hub([&] {
      auto conn = listener->accept();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(transport::accept_hello(*conn, frame::Role::Brain));
      auto req = codec::read_frame(*conn);
      ASSERT_TRUE(req);
      EXPECT_EQ(req->kind, c.kind);
      EXPECT_EQ(fields::dump(req->payload), R"({"owner":"agent-1","shell_id":""})");
      // Ends only once the client closes its side; a second request would arrive here as a frame
      // and fail the test.
      auto end = codec::read_frame(*conn);
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind(), IoKind::UnexpectedEof);
    });
    EXPECT_TRUE(hubclient::clear(c.hub, "hub.sock", "agent-1", ""));
    hub.join();
  }
  // No listener is bound to this name, so the call must return false.
  EXPECT_FALSE(hubclient::clear(Hub::Drive, "no-hub.sock", "a", "b"));
  EXPECT_FALSE(hubclient::clear(Hub::Tunnel, "no-hub.sock", "a", "b"));
}

}  // namespace
}  // namespace zor

#include <gtest/gtest.h>

#include <thread>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/drivehub.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/ipc/tunnelhub.hpp"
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
  struct Case {
    IoResult<void> (*clear)(std::string_view, std::string_view, std::string_view);
    std::string kind;
  };
  const Case cases[] = {{drivehub::clear, "drive_clear"}, {tunnelhub::clear, "tunnel_clear"}};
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
      auto end = codec::read_frame(*conn);
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().kind(), IoKind::UnexpectedEof);
    });
    EXPECT_TRUE(c.clear("hub.sock", "agent-1", ""));
    hub.join();
  }
  EXPECT_FALSE(drivehub::clear("no-hub.sock", "a", "b"));
  EXPECT_FALSE(tunnelhub::clear("no-hub.sock", "a", "b"));
}

}  // namespace
}  // namespace zor

#include "daemon/ipc/seedmap.hpp"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "daemon/ipc/codec.hpp"
#include "support/support.hpp"

namespace zor::seedmap {
namespace {

using namespace std::chrono_literals;

class SeedProbe : public ::testing::Test {
 protected:
  SeedProbe() { env_.set("XDG_RUNTIME_DIR", runtime_.path().string()); }

  // Serves one connection: checks the hello and the ping, then answers with kind (or nothing, or a
  // reply that trickles in one byte at a time).
  void serve_once(std::optional<std::string> answer, bool trickle = false) {
    auto listener = transport::bind("seed.sock");
    ASSERT_TRUE(listener);
    listener_ = std::make_unique<transport::Listener>(std::move(*listener));
    server_ = std::thread([this, answer, trickle] {
      auto conn = listener_->accept();
      if (!conn) return;
      EXPECT_TRUE(transport::accept_hello(*conn, frame::Role::Brain));
      auto ping = codec::read_frame(*conn);
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->kind, "ping");
      EXPECT_TRUE(ping->payload.is_null());
      if (answer) {
        (void)codec::write_frame(*conn, frame::Envelope::make(*answer, nullptr));
      } else if (trickle) {
        const char header[4] = {0, 0, 0, 100};
        (void)::write(conn->fd(), header, sizeof header);
        for (int i = 0; i < 30; ++i) {
          std::this_thread::sleep_for(50ms);
          if (::write(conn->fd(), " ", 1) != 1) break;
        }
      } else {
        std::this_thread::sleep_for(1500ms);  // silent, longer than the bound
      }
    });
  }

  ~SeedProbe() override {
    if (server_.joinable()) server_.join();
  }

  zor::testing::TempDir runtime_;
  zor::testing::ScopedEnv env_;
  std::unique_ptr<transport::Listener> listener_;
  std::thread server_;
};

TEST_F(SeedProbe, PongSucceeds) {
  serve_once("pong");
  EXPECT_TRUE(seedmap_ping("seed.sock", 2000ms));
}

TEST_F(SeedProbe, AnyOtherKindIsExpectedPong) {
  serve_once("pang");
  auto r = seedmap_ping("seed.sock", 2000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().message(), "expected pong");
}

TEST_F(SeedProbe, NobodyListeningIsRefused) {
  auto r = seedmap_ping("seed.sock", 2000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
}

TEST_F(SeedProbe, SilentResponderTimesOutWithinTheBound) {
  serve_once(std::nullopt);
  auto start = std::chrono::steady_clock::now();
  auto r = seedmap_ping("seed.sock", 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

TEST_F(SeedProbe, TricklingResponderCannotStretchTheBound) {
  serve_once(std::nullopt, true);
  auto start = std::chrono::steady_clock::now();
  auto r = seedmap_ping("seed.sock", 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::TimedOut) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

}  // namespace
}  // namespace zor::seedmap

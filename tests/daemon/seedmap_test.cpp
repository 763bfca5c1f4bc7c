#include "daemon/ipc/seedmap.hpp"

#include <unistd.h>

#include <future>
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
  // reply that trickles in one byte at a time). Silence and trickle last until the test lets the
  // responder go (kHold at the most), so the probe's own bound is what ends the wait.
  void serve_once(std::optional<std::string> answer, bool trickle = false) {
    auto listener = transport::bind("seed.sock");
    ASSERT_TRUE(listener);
    listener_ = std::make_unique<transport::Listener>(std::move(*listener));
    server_ = std::thread([this, answer, trickle, released = released_.get_future()] {
      auto conn = listener_->accept();
      if (!conn) return;
      EXPECT_TRUE(transport::accept_hello(*conn, frame::Role::Brain));
      auto ping = codec::read_frame(*conn);
      ASSERT_TRUE(ping);
      EXPECT_EQ(ping->kind, "ping");
      EXPECT_TRUE(ping->payload.is_null());
      if (answer) {
        (void)codec::write_frame(*conn, frame::Envelope::make(*answer, nullptr));
        return;
      }
      if (trickle) {
        const char header[4] = {0, 0, 0, 100};
        (void)::write(conn->fd(), header, sizeof header);
        // Never the whole body: 99 bytes 50 ms apart, then silence.
        for (int i = 0; i < 99 && released.wait_for(50ms) == std::future_status::timeout; ++i) {
          if (::write(conn->fd(), " ", 1) != 1) break;
        }
      }
      (void)released.wait_for(kHold);
    });
  }

  // Lets the responder end.
  void release() {
    if (!let_go_) released_.set_value(), let_go_ = true;
  }

  ~SeedProbe() override {
    release();
    if (server_.joinable()) server_.join();
  }

  static constexpr auto kHold = 20s;
  // An answer that is sent must not miss the probe's wait on a loaded machine.
  static constexpr auto kAnswerWait = 20000ms;
  std::promise<void> released_;
  bool let_go_ = false;

  zor::testing::TempDir runtime_;
  zor::testing::ScopedEnv env_;
  std::unique_ptr<transport::Listener> listener_;
  std::thread server_;
};

TEST_F(SeedProbe, PongSucceeds) {
  serve_once("pong");
  EXPECT_TRUE(seedmap_ping("seed.sock", kAnswerWait));
}

TEST_F(SeedProbe, AnyOtherKindIsExpectedPong) {
  serve_once("pang");
  auto r = seedmap_ping("seed.sock", kAnswerWait);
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
  const auto took = std::chrono::steady_clock::now() - start;
  release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::TimedOut);
  EXPECT_LT(took, 2500ms);
}

TEST_F(SeedProbe, TricklingResponderCannotStretchTheBound) {
  serve_once(std::nullopt, true);
  auto start = std::chrono::steady_clock::now();
  auto r = seedmap_ping("seed.sock", 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::TimedOut) << r.error().message();
  // A wait renewed by every byte would last the whole trickle, about 5 s.
  EXPECT_LT(took, 2500ms);
}

}  // namespace
}  // namespace zor::seedmap

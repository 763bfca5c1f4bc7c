#include "net/quic.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zor::quic {
namespace {

using namespace std::chrono_literals;

Deadline soon() {
  return deadline_in(20s);
}

struct Pair {
  Endpoint a = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  Endpoint b = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}).value();
  Connection ab = a.connect(b.local_addr(), b.public_key(), "t/1", soon()).value();
  Connection ba = b.accept(soon()).value();
};

TEST(QuicStreams, AReceiverThatGoesAwayStopsTheWriter) {
  Pair p;
  auto s = p.ab.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all("x", soon()));
  {
    auto t = p.ba.accept_bi(soon()).value();
    std::array<uint8_t, 1> one{};
    ASSERT_TRUE(t.recv.read_exact(one, soon()));
  }  // both halves dropped unread: the peer is asked to stop, and our side is finished
  std::vector<uint8_t> big(32 << 20, 7);
  auto w = s.send.write_all(big, soon());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), QuicError::Kind::Stream);
  EXPECT_EQ(s.recv.read_chunk(16, soon()).value(), std::nullopt);
}

TEST(QuicStreams, ACloseWakesBlockedReadersWithItsReason) {
  Pair p;
  auto s = p.ab.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all("x", soon()));
  auto t = p.ba.accept_bi(soon()).value();
  std::array<uint8_t, 2> two{};
  Result<void> got;
  std::thread reader([&] { got = t.recv.read_exact(two, soon()); });
  p.ab.close(3, "done");
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), QuicError::Kind::Closed);
  EXPECT_EQ(got.error().message(), "closed by peer: code 3 (done)");
  auto accept = p.ba.accept_bi(soon());
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().message(), "closed by peer: code 3 (done)");
}

TEST(QuicStreams, AWriteThatTimesOutIsWithdrawnNotDeliveredLater) {
  Pair p;
  auto s = p.ab.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all("x", soon()));
  auto t = p.ba.accept_bi(soon()).value();
  // The receiver reads nothing, so flow control holds most of the write back past its deadline.
  std::vector<uint8_t> big(16 << 20, 7);
  auto w = s.send.write_all(big, deadline_in(300ms));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), QuicError::Kind::TimedOut);
  auto again = s.send.write_all("y", soon());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "stream reset after a timed-out write");

  size_t got = 0;
  for (;;) {
    auto chunk = t.recv.read_chunk(1 << 20, soon());
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind(), QuicError::Kind::Stream) << chunk.error().message();
      break;
    }
    ASSERT_TRUE(*chunk) << "the stream must end in a reset, not a clean end";
    got += (*chunk)->size();
  }
  EXPECT_LT(got, big.size());
}

TEST(QuicEndpoint, AWildcardBindAdvertisesNoLoopbackAddress) {
  auto ep = Endpoint::bind(identity::signing_key_generate(), "0.0.0.0:0", {}).value();
  for (const auto& a : ep.reachable_addrs()) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
}

}  // namespace
}  // namespace zor::quic

/*
 * Binds real QUIC endpoints on the loopback interface and lets them connect, exchange streams,
 * refuse each other and close. An endpoint is known by its public key; its socket address is where
 * to reach it, and a dial succeeds only if the peer proves the expected key. Each case binds its
 * own endpoints, dials from the client, accepts on the server and then compares what both sides
 * see. The blocking calls take deadlines, so a lost packet or a missing close ends in a failed
 * check and not in a hang.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/helpers.hpp"

namespace zor::endpoint {
namespace {

using namespace std::chrono_literals;

// Generous bounds: they only end a test that would otherwise hang.
quic::Deadline soon() {
  // The deadline is counted from this call, so each operation gets a fresh 20 seconds.
  return quic::deadline_in(20s);
}

NetEndpoint bind_or_die(std::vector<std::string> alpns) {
  // Port 0 lets the system choose a free port, so endpoints of one test never collide. The list
  // names the protocols the endpoint accepts; an empty one still allows it to dial.
  auto ep = NetEndpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", std::move(alpns));
  if (!ep) ADD_FAILURE() << ep.error().message();
  return std::move(*ep);
}

std::vector<std::string> all_alpns() {
  return {std::string(NET_ALPN), std::string(PAIR_ALPN), std::string(MEET_ALPN)};
}

std::vector<uint8_t> pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  // 31 is odd, so the bytes run through 256 different values before they repeat, and a lost or
  // shifted piece shows up. The salt keeps the two directions apart.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + salt);
  return v;
}

// Reads a stream to its end.
std::vector<uint8_t> drain(quic::RecvStream& r) {
  std::vector<uint8_t> all;
  for (;;) {
    auto chunk = r.read_chunk(65536, soon());
    EXPECT_TRUE(chunk) << chunk.error().message();
    // An empty optional marks the end of the stream. After an error the bytes read so far are
    // returned, and the caller's comparison then fails as well.
    if (!chunk || !*chunk) return all;
    all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
  }
}

TEST(NetEndpoint, ConnectsByAddressAndKeyAndCarriesStreamsBothWays) {
  NetEndpoint server = bind_or_die(all_alpns());
  NetEndpoint client = bind_or_die({});
  EXPECT_EQ(server.node_id(), identity::node_id_hex(server.public_key()));
  EXPECT_EQ(server.node_id().size(), 64u);
  EXPECT_EQ(server.node_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(server.addr().addrs.size(), 1u);

  auto dialed = client.connect_net(server.addr(), soon());
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto accepted = server.accept(soon());
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(dialed->alpn(), NET_ALPN);
  EXPECT_EQ(accepted->alpn(), NET_ALPN);
  // Both sides learn the other's key from the handshake; the server was never told the client's.
  EXPECT_EQ(dialed->remote_key(), server.public_key());
  EXPECT_EQ(accepted->remote_key(), client.public_key());

  // The far side's address: its key, never ours, and the path's remote socket address.
  EXPECT_EQ(endpoint_addr_of(*dialed), server.addr());
  PeerAddr back = endpoint_addr_of(*accepted);
  EXPECT_EQ(back.id, client.node_id());
  EXPECT_EQ(back.addrs, client.addr().addrs);

  // More than the flow-control windows each way, so reading must hand credit back to the writer.
  const auto up = pattern(3 << 20, 1);
  // The extra 17 bytes keep the total from being a multiple of the chunk size used for reading.
  const auto down = pattern((5 << 20) + 17, 2);
  auto s = dialed->open_bi(soon());
  ASSERT_TRUE(s) << s.error().message();
  // Both writers give up at their own deadlines, so a failed check below still joins them.
  zor::testing::JoiningThread writer([&] {
    // These five bytes are written on their own to match the read_exact below; the rest follows on
    // the same stream.
    ASSERT_TRUE(s->send.write_all(std::span(up.data(), 5), soon()));
    ASSERT_TRUE(s->send.write_all(std::span(up).subspan(5), soon()));
    ASSERT_TRUE(s->send.finish());
  });
  // A QUIC stream becomes visible to the peer with its first data, so the writer has to be running
  // before this accept can succeed.
  auto t = accepted->accept_bi(soon());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->recv.id(), s->send.id());
  std::array<uint8_t, 5> head{};
  ASSERT_TRUE(t->recv.read_exact(head, soon()));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), up.begin()));
  // The reply needs its own thread: this one must go on reading the first direction, or both
  // writers would stand still with full windows.
  zor::testing::JoiningThread replier([&] {
    ASSERT_TRUE(t->send.write_all(down, soon()));
    ASSERT_TRUE(t->send.finish());
  });
  auto rest = drain(t->recv);
  EXPECT_EQ(rest.size(), up.size() - 5);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), up.begin() + 5));
  EXPECT_EQ(drain(s->recv), down);
  writer.join();
  replier.join();
  // A stream whose end came early.
  auto u = accepted->open_bi(soon());
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->send.write_all("abc", soon()));
  ASSERT_TRUE(u->send.finish());
  auto v = dialed->accept_bi(soon());
  ASSERT_TRUE(v);
  // One byte more than was sent, so the read meets the end of the stream; the error reports how
  // much had arrived.
  std::array<uint8_t, 4> four{};
  auto early = v->recv.read_exact(four, soon());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "stream finished early: 3 of 4 bytes");
}

TEST(NetEndpoint, RefusesWrongKeyUnknownProtocolAndClosedDoor) {
  NetEndpoint server = bind_or_die({std::string(NET_ALPN)});
  NetEndpoint shut = bind_or_die({});
  NetEndpoint client = bind_or_die({});
  PeerAddr impostor = server.addr();
  // The server's socket address is paired with the client's key. The packets reach a real
  // endpoint, which then proves a different key from the one asked for.
  impostor.id = client.node_id();
  struct Case {
    const char* name;
    PeerAddr to;
    std::string_view alpn;
    std::string want;
  };
  // The first refusal comes from the dialing side, after comparing keys. The other two come from
  // the far end: a server that does not take the protocol answers with a TLS alert, and an
  // endpoint that accepts no protocol refuses the connection.
  const Case cases[] = {
      {"wrong key", impostor, NET_ALPN,
       "connect failed: peer proved key " + server.node_id() + " where " + client.node_id() +
           " was expected"},
      {"protocol not taken", server.addr(), PAIR_ALPN,
       "connect failed: aborted by peer: TLS alert 120 (No supported application protocol could be "
       "negotiated)"},
      {"accepts nothing", shut.addr(), MEET_ALPN, "connect failed: aborted by peer: connection refused"},
  };
  for (const auto& c : cases) {
    auto conn = client.connect(c.to, c.alpn, soon());
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().kind(), EndpointError::Kind::Connect) << c.name;
    EXPECT_EQ(conn.error().message(), c.want) << c.name;
  }
  // None of the refused handshakes reached the accept queue, and the endpoint still works.
  auto none = server.accept(quic::deadline_in(100ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), quic::QuicError::Kind::TimedOut);
  EXPECT_TRUE(client.connect_net(server.addr(), soon()));
}

TEST(NetEndpoint, KeyOnlyAddressesUseRememberedAddresses) {
  NetEndpoint server = bind_or_die({std::string(MEET_ALPN)});
  NetEndpoint client = bind_or_die({});
  // With an empty address list the key alone does not say where to send, so the first dial fails
  // until remember() supplies an address for that key.
  PeerAddr key_only{server.node_id(), {}};
  auto unknown = client.connect(key_only, MEET_ALPN, soon());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "connect failed: no known address for peer " + server.node_id());
  client.remember(server.addr());
  auto conn = client.connect(key_only, MEET_ALPN, soon());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->remote_key(), server.public_key());
}

TEST(NetEndpoint, BindFailureIsReportedWithItsText) {
  NetEndpoint first = bind_or_die({});
  // The first endpoint stays bound until the end of the test, which keeps this port occupied for
  // the second bind.
  std::string taken = std::get<endpoint_addr::Ip>(first.addr().addrs.at(0)).addr;
  auto again = NetEndpoint::bind(identity::signing_key_generate(), taken, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), EndpointError::Kind::Bind);
  EXPECT_EQ(again.error().message(), "endpoint bind failed: Address already in use (" + taken + ")");
  // The bind address has to be a numeric one; a host name is not looked up.
  auto bad = NetEndpoint::bind(identity::signing_key_generate(), "localhost:1", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "endpoint bind failed: invalid socket address: localhost:1");
}

TEST(NetEndpoint, CloseCodeAndReasonReachTheOtherSide) {
  NetEndpoint server = bind_or_die({std::string(PAIR_ALPN)});
  NetEndpoint client = bind_or_die({});
  auto dialed = client.connect(server.addr(), PAIR_ALPN, soon());
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto accepted = server.accept(soon());
  ASSERT_TRUE(accepted);
  // A deadline of zero polls: no stream is waiting, so the call times out at once, and the
  // connection stays usable for the close below.
  auto stream = accepted->accept_bi(quic::deadline_in(0ms));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), quic::QuicError::Kind::TimedOut);

  dialed->close(7, "met");
  auto seen = accepted->closed(soon());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind, quic::CloseReason::Kind::Peer);
  EXPECT_EQ(seen->code, 7u);
  EXPECT_EQ(seen->reason, "met");
  EXPECT_EQ(seen->message(), "closed by peer: code 7 (met)");
  EXPECT_EQ(dialed->closed(soon())->message(), "closed locally: code 7 (met)");
  // A closed connection has no paths left, so code that asks for the peer's address must do so
  // earlier.
  EXPECT_TRUE(accepted->paths().empty());
  auto after = accepted->open_bi(soon());
  ASSERT_FALSE(after);
  // Later calls on the connection report the close that ended it, with the same code and reason.
  EXPECT_EQ(after.error().message(), "closed by peer: code 7 (met)");

  // Dropping every handle of a connection closes it with code 0; closing the endpoint closes the rest.
  std::optional<quic::Connection> second = client.connect(server.addr(), PAIR_ALPN, soon()).value();
  auto second_far = server.accept(soon());
  ASSERT_TRUE(second_far);
  // This handle is kept until the end, so that closing the endpoint is what ends the connection
  // and not a dropped handle.
  auto third = client.connect(server.addr(), PAIR_ALPN, soon());
  ASSERT_TRUE(third);
  auto third_far = server.accept(soon());
  ASSERT_TRUE(third_far);
  // The optional exists for this line: resetting it destroys the one handle of the connection
  // while the test goes on.
  second.reset();
  auto dropped = second_far->closed(soon());
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->message(), "closed by peer: code 0");
  client.close();
  auto ended = third_far->closed(soon());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(), "closed by peer: code 0 (endpoint closed)");
  // The local side gives no code, while the peer sees the same event as code 0 with a reason.
  EXPECT_EQ(third->closed(soon())->message(), "endpoint closed");
}

}  // namespace
}  // namespace zor::endpoint

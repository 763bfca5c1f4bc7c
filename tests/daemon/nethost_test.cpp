#include "daemon/peer/nethost_impl.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "net/bebytes.hpp"
#include "proto/base64.hpp"
#include "daemon/ipc/codec.hpp"
#include "support/memstream.hpp"
#include "support/support.hpp"

namespace zor::nethost {
namespace {

using namespace std::chrono_literals;
using seedproofx::SubnetSeed;
using seedproofx::SubnetSet;

// Only ends a test that would otherwise hang; nothing waits for it to pass.
constexpr auto kHang = 30s;

// A broker client as the host sees it: a connection writer whose frames the test reads back.
class Client {
 public:
  Client() : sink_(new Sink), writer(std::make_shared<broker::ConnWriter>(std::unique_ptr<ByteWriter>(sink_), [] {})) {}

  // Waits until at least n envelopes arrived and returns all of them.
  std::vector<frame::Envelope> wait_frames(size_t n) {
    std::unique_lock lk(sink_->mu);
    bool got = sink_->cv.wait_for(lk, kHang, [&] { return decode(sink_->bytes).size() >= n; });
    auto all = decode(sink_->bytes);
    EXPECT_TRUE(got) << "only " << all.size() << " of " << n << " frames arrived";
    return all;
  }
  std::vector<frame::Envelope> frames() {
    std::lock_guard lk(sink_->mu);
    return decode(sink_->bytes);
  }

 private:
  // Collects the writer's bytes; the writer owns it, the client only reads what it collected.
  struct Sink : ByteWriter {
    IoResult<size_t> write(std::span<const std::byte> buf) override {
      std::lock_guard lk(mu);
      bytes.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      cv.notify_all();
      return buf.size();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::string bytes;
  };

  // Every whole frame in the bytes so far; a frame still being written is left for later.
  static std::vector<frame::Envelope> decode(const std::string& bytes) {
    testing::MemReader in(bytes);
    std::vector<frame::Envelope> out;
    while (auto env = codec::read_frame(in)) out.push_back(std::move(*env));
    return out;
  }

  Sink* sink_;

 public:
  broker::ConnWriterPtr writer;
};

std::string data_of(const frame::Envelope& e) {
  return *base64::decode(e.payload["data_b64"].get<std::string>());
}

uint64_t u64_of(const frame::Envelope& e, const char* key) {
  return e.payload[key].get<uint64_t>();
}

std::vector<std::string> all_alpns() {
  return {std::string(endpoint::NET_ALPN)};
}

endpoint::NetEndpoint bind_endpoint(std::vector<std::string> alpns = all_alpns()) {
  auto ep = endpoint::NetEndpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", std::move(alpns));
  EXPECT_TRUE(ep) << ep.error().message();
  return std::move(*ep);
}

SubnetSeed seed(std::string name, uint8_t v, uint64_t epoch) {
  return {std::move(name), seedproofx::Bytes(32, v), epoch, std::nullopt};
}

// One daemon's host, with the accept path a member runs: every incoming connection is entered in
// the host, after the acceptor's exchange when the peer holds seeds.
struct Peer {
  explicit Peer(NetHostConfig config = {}, std::optional<std::vector<SubnetSeed>> accept_seeds = std::nullopt)
      : ep(bind_endpoint()),
        host(std::make_unique<QuicNetHost>(ep, std::move(config))),
        seeds(std::move(accept_seeds)) {
    accept_thread = std::thread([this] { accept_loop(); });
  }
  ~Peer() {
    ep.close();
    accept_thread.join();
  }

  void accept_loop() {
    for (;;) {
      auto conn = ep.accept();
      if (!conn) return;
      if (hold_unanswered) {
        std::lock_guard lk(mu);
        held.push_back(*conn);
        continue;
      }
      SubnetSet verified;
      if (seeds) {
        auto bound = opbound::OpBound(30000);
        auto r = seedproofx::exchange(*conn, ep.public_key(), seedproofx::MeetRole::Acceptor, *seeds, nullptr,
                                      fields::Json(), bound);
        if (!r) continue;
        verified = *r;
      }
      auto d = host->register_conn(*conn, verified);
      if (!d) continue;
      std::lock_guard lk(mu);
      accepted.push_back({d->conn_id, *conn});
      cv.notify_all();
    }
  }

  // The host's row for the n-th accepted connection (from 1).
  std::pair<uint64_t, quic::Connection> wait_accepted(size_t n) {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, kHang, [&] { return accepted.size() >= n; }));
    return accepted.at(n - 1);
  }

  endpoint::PeerAddr addr() const { return ep.addr(); }

  endpoint::NetEndpoint ep;
  std::unique_ptr<QuicNetHost> host;
  std::optional<std::vector<SubnetSeed>> seeds;
  std::atomic<bool> hold_unanswered{false};  // set before anyone dials
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, quic::Connection>> accepted;
  std::vector<quic::Connection> held;
  std::thread accept_thread;
};

void expect_presence(const frame::Envelope& e, uint64_t seq, std::string_view kind, uint64_t conn_id,
                     const std::string& remote) {
  EXPECT_EQ(e.kind, "net-presence-event");
  EXPECT_EQ(u64_of(e, "seq"), seq);
  EXPECT_EQ(e.payload["kind"], kind);
  EXPECT_EQ(u64_of(e, "conn_id"), conn_id);
  EXPECT_EQ(e.payload["remote_id_hex"], remote);
}

TEST(NetHostDial, RegistersTheConnectionAndReportsItsCloseAsPresence) {
  Peer a({.first_conn_id = 7, .first_presence_seq = 100}), b;
  Client watcher;
  a.host->subscribe_presence(watcher.writer, 0);

  auto d = a.host->dial(b.addr());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->conn_id, 7u);
  EXPECT_EQ(d->remote_id_hex, b.ep.node_id());
  EXPECT_EQ(a.host->conn_count(), 1u);
  EXPECT_EQ(a.host->conn_info(7), b.ep.node_id());
  EXPECT_EQ(a.host->remote_addr(7), endpoint_addr::to_json(b.addr()));
  EXPECT_EQ(a.host->conn_subnets(7), SubnetSet{});
  // The event was written before the dial returned.
  auto f = watcher.frames();
  ASSERT_EQ(f.size(), 1u);
  expect_presence(f[0], 100, "connected", 7, b.ep.node_id());

  // The far side closes: the row goes and "disconnected" follows with the same ids.
  b.wait_accepted(1).second.close(0, "bye");
  f = watcher.wait_frames(2);
  expect_presence(f[1], 101, "disconnected", 7, b.ep.node_id());
  EXPECT_EQ(a.host->conn_info(7), std::nullopt);
  EXPECT_EQ(a.host->conn_count(), 0u);
  EXPECT_TRUE(a.host->remote_addr(7).is_null());
}

TEST(NetHostPresence, ReplaysKeptEventsThenLiveOnesToTheOneSubscriber) {
  Peer a({.presence_capacity = 2}), b;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.host->dial(b.addr()));  // seqs 0, 1, 2; 0 is dropped

  Client all, late, second;
  a.host->subscribe_presence(all.writer, 0);
  auto f = all.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(u64_of(f[0], "seq"), 1u);
  EXPECT_EQ(u64_of(f[1], "seq"), 2u);

  a.host->subscribe_presence(late.writer, 50);
  EXPECT_TRUE(late.frames().empty());
  ASSERT_TRUE(a.host->dial(b.addr()));
  f = late.wait_frames(1);
  EXPECT_EQ(u64_of(f[0], "seq"), 3u);
  EXPECT_EQ(all.frames().size(), 2u);  // replaced: nothing more for the first subscriber

  // Dropping a writer that is no longer the subscriber changes nothing.
  a.host->drop_presence_subscriber(*all.writer);
  ASSERT_TRUE(a.host->dial(b.addr()));
  EXPECT_EQ(late.wait_frames(2).size(), 2u);
  a.host->drop_presence_subscriber(*late.writer);
  ASSERT_TRUE(a.host->dial(b.addr()));
  EXPECT_EQ(late.frames().size(), 2u);

  // The log kept what nobody received.
  a.host->subscribe_presence(second.writer, 4);
  f = second.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(u64_of(f[0], "seq"), 4u);
  EXPECT_EQ(u64_of(f[1], "seq"), 5u);
}

TEST(NetHostDial, SeedProofGateKeepsNonMembersOut) {
  NetHostConfig cfg;
  cfg.seed_source = [] { return std::vector<SubnetSeed>{seed("home", 1, 1), seed("lab", 2, 1)}; };
  Peer a(cfg);
  Peer member({}, std::vector<SubnetSeed>{seed("home", 1, 1)});
  Peer stranger({}, std::vector<SubnetSeed>{seed("home", 9, 1)});  // same name, another seed
  Client watcher;
  a.host->subscribe_presence(watcher.writer, 0);

  auto d = a.host->dial(member.addr());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(a.host->conn_subnets(d->conn_id), SubnetSet{"home"});
  EXPECT_EQ(member.host->conn_subnets(member.wait_accepted(1).first), SubnetSet{"home"});

  auto refused = a.host->dial(stranger.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "seed-proof failed: peer is not a subnet member");
  EXPECT_EQ(a.host->conn_count(), 1u);
  EXPECT_EQ(watcher.frames().size(), 1u);
  // The refused dial took no conn_id.
  auto again = a.host->dial(member.addr());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->conn_id, d->conn_id + 1);
}

TEST(NetHostDial, HooksSeeTheVerifiedSetAndTheFarSidesRows) {
  NetHostConfig cfg;
  cfg.seed_source = [] { return std::vector<SubnetSeed>{seed("home", 1, 1)}; };
  std::vector<SubnetSet> asked;
  std::vector<fields::Json> own_addrs;
  cfg.hooks = std::make_shared<HooksCell>();
  cfg.hooks->hooks = seedproofx::SeedProofHooks{
      [&](const SubnetSet& v, const fields::Json& own) {
        asked.push_back(v);
        own_addrs.push_back(own);
        return seedproofx::RosterRows{};
      },
      [](seedproofx::RosterRows) {},
      [](std::string_view, std::string_view) { return seedproofx::PeerStanding::AcceptPrevious; },
      [](std::string_view, std::span<const uint8_t>, uint64_t) {}};
  Peer a(cfg);
  Peer member({}, std::vector<SubnetSeed>{seed("home", 1, 1)});
  ASSERT_TRUE(a.host->dial(member.addr()));
  EXPECT_EQ(asked, std::vector<SubnetSet>{SubnetSet{"home"}});
  EXPECT_EQ(own_addrs, std::vector<fields::Json>{a.host->addr_json()});

  // Hooks that refuse the far side make the dial fail, and they can be replaced at any time.
  {
    std::lock_guard lk(a.host->hooks()->mu);
    a.host->hooks()->hooks->standing = [](std::string_view, std::string_view) {
      return seedproofx::PeerStanding::Refuse;
    };
  }
  auto refused = a.host->dial(member.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "seed-proof failed: peer is not a subnet member");
}

TEST(NetHostDial, ConnectFailureAndTheTimeBound) {
  Peer a({.op_bound_ms = 30000});
  // An endpoint that takes no protocol refuses the handshake.
  auto closed_door = bind_endpoint({});
  auto refused = a.host->dial(closed_door.addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("connect failed: ", 0), 0u) << refused.error().message();

  // A UDP port that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  endpoint::PeerAddr silent{closed_door.node_id(), {endpoint_addr::Ip{"127.0.0.1:" + std::to_string(ntohs(sa.sin_port))}}};
  Client watcher;
  a.host->subscribe_presence(watcher.writer, 0);
  a.host->set_op_bound_ms(300);
  auto timed_out = a.host->dial(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "broker QUIC op exceeded the 300ms bound (peer unresponsive) \u2014 failing as an ordinary per-peer error");
  a.host->set_op_bound_ms(0);
  timed_out = a.host->dial(silent);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "broker QUIC op exceeded the 0ns bound (peer unresponsive) \u2014 failing as an ordinary per-peer error");
  ::close(fd);
  EXPECT_EQ(a.host->conn_count(), 0u);
  EXPECT_TRUE(watcher.frames().empty());
}

TEST(NetHostDial, AnExchangeThatNeverAnswersEndsAtTheBound) {
  NetHostConfig cfg;
  cfg.seed_source = [] { return std::vector<SubnetSeed>{seed("home", 1, 1)}; };
  cfg.op_bound_ms = 4500;
  Peer a(cfg);
  Peer mute;
  mute.hold_unanswered = true;
  auto d = a.host->dial(mute.addr());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "broker QUIC op exceeded the 4.5s bound (peer unresponsive) \u2014 failing as an ordinary per-peer error");
  EXPECT_EQ(a.host->conn_count(), 0u);
}

TEST(OpBound, DurationText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0ns"},      {1, "1ms"},        {250, "250ms"},     {999, "999ms"},   {1000, "1s"},
      {1001, "1.001s"}, {1250, "1.25s"},  {1500, "1.5s"},     {5000, "5s"},     {60000, "60s"},
      {3600000, "3600s"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(opbound::duration_text(ms), text) << ms;
  // A bound too far away to represent has no deadline.
  EXPECT_EQ(opbound::OpBound(UINT64_MAX).deadline(), quic::kNoDeadline);
}

TEST(NetHostOps, CachesKeepTheLatestIdPerOp) {
  Peer a;
  EXPECT_EQ(a.host->dialed_by_op(9), std::nullopt);
  a.host->remember_dialed(9, 1);
  a.host->remember_dialed(9, 4);
  EXPECT_EQ(a.host->dialed_by_op(9), 4u);
  EXPECT_EQ(a.host->opened_by_op(9), std::nullopt);
  a.host->remember_opened(9, 2);
  EXPECT_EQ(a.host->opened_by_op(9), 2u);
}

TEST(NetHostStreams, LoopbackPairCarriesBytesBothWaysAndReplays) {
  Peer a({.first_stream_id = 10, .stream_log_capacity = 2});
  auto l1 = a.host->dial_loopback();
  auto l2 = a.host->dial_loopback();
  EXPECT_EQ(l1.conn_id, l2.conn_id);
  EXPECT_EQ(l1.remote_id_hex, a.ep.node_id());
  EXPECT_TRUE(a.host->remote_addr(l1.conn_id).is_null());
  EXPECT_EQ(a.host->conn_info(l1.conn_id), a.ep.node_id());
  EXPECT_EQ(a.host->conn_count(), 1u);

  auto s = a.host->open_stream(l1.conn_id);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, 11u);
  auto listed = a.host->list_streams();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& info : listed) {
    EXPECT_EQ(info.conn_id, l1.conn_id);
    EXPECT_EQ(info.remote_id_hex, a.ep.node_id());
    EXPECT_EQ(info.initiated_locally, info.stream_id == 11);
  }

  // Live data each way; one chunk at a time so each is its own seq.
  Client near, far;
  ASSERT_TRUE(a.host->subscribe_stream(11, near.writer, 0));
  ASSERT_TRUE(a.host->subscribe_stream(10, far.writer, 0));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.host->send(11, "c" + std::to_string(i), false));
    auto f = far.wait_frames(i + 1);
    EXPECT_EQ(f[i].kind, "net-stream-data");
    EXPECT_EQ(u64_of(f[i], "stream_id"), 10u);
    EXPECT_EQ(u64_of(f[i], "seq"), uint64_t(i));
    EXPECT_EQ(data_of(f[i]), "c" + std::to_string(i));
  }
  ASSERT_TRUE(a.host->send(10, "back", false));
  EXPECT_EQ(data_of(near.wait_frames(1)[0]), "back");

  // An empty send without finish writes nothing; with finish it ends the far stream.
  ASSERT_TRUE(a.host->send(11, "", false));
  ASSERT_TRUE(a.host->send(11, "", true));
  auto f = far.wait_frames(4);
  EXPECT_EQ(f[3].kind, "net-stream-eof");
  EXPECT_EQ(u64_of(f[3], "next_seq"), 3u);
  auto after = a.host->send(11, "late", false);
  EXPECT_FALSE(after);

  // A late subscriber gets the newest chunks the log still holds, then the end.
  Client late;
  ASSERT_TRUE(a.host->subscribe_stream(10, late.writer, 0));
  f = late.frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(u64_of(f[0], "seq"), 1u);
  EXPECT_EQ(u64_of(f[1], "seq"), 2u);
  EXPECT_EQ(f[2].kind, "net-stream-eof");
  Client beyond;
  ASSERT_TRUE(a.host->subscribe_stream(10, beyond.writer, 9));
  f = beyond.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, "net-stream-eof");
  for (const auto& info : a.host->list_streams()) {
    if (info.stream_id == 10) {
      EXPECT_TRUE(info.finished && info.next_seq == 3);
    }
  }
}

TEST(NetHostStreams, SecondSubscriberTakesTheStreamAway) {
  Peer a;
  auto lb = a.host->dial_loopback();
  auto s = a.host->open_stream(lb.conn_id);
  ASSERT_TRUE(s);
  uint64_t far_id = *s - 1;
  Client first, second;
  ASSERT_TRUE(a.host->subscribe_stream(far_id, first.writer, 0));
  ASSERT_TRUE(a.host->send(*s, "one", false));
  first.wait_frames(1);
  ASSERT_TRUE(a.host->subscribe_stream(far_id, second.writer, 1));
  ASSERT_TRUE(a.host->send(*s, "two", false));
  auto f = second.wait_frames(1);
  EXPECT_EQ(data_of(f[0]), "two");
  // Dropping the first changes nothing; dropping the second leaves the chunk in the log only.
  EXPECT_TRUE(a.host->drop_stream_subscriber(far_id, *first.writer));
  EXPECT_TRUE(a.host->drop_stream_subscriber(far_id, *second.writer));
  ASSERT_TRUE(a.host->send(*s, "three", true));
  Client third;
  ASSERT_TRUE(a.host->subscribe_stream(far_id, third.writer, 0));
  f = third.wait_frames(4);
  EXPECT_EQ(first.frames().size(), 1u);
  EXPECT_EQ(second.frames().size(), 1u);
}

TEST(NetHostStreams, UnknownIdsAreNamedInTheError) {
  Peer a;
  Client c;
  EXPECT_EQ(a.host->open_stream(42).error().message(), "no such conn 42");
  EXPECT_EQ(a.host->send(42, "x", false).error().message(), "no such stream 42");
  EXPECT_EQ(a.host->subscribe_stream(42, c.writer, 0).error().message(), "no such stream 42");
  EXPECT_FALSE(a.host->drop_stream_subscriber(42, *c.writer));
}

TEST(NetHostStreams, QuicStreamsBothWays) {
  Peer a, b;
  auto d = a.host->dial(b.addr());
  ASSERT_TRUE(d);
  uint64_t b_conn = b.wait_accepted(1).first;

  auto s = a.host->open_stream(d->conn_id);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(a.host->send(*s, "hello", false));

  // The far side's acceptor enters the stream unannounced; find it in the listing.
  std::optional<msg::NetStreamInfo> theirs;
  for (auto until = std::chrono::steady_clock::now() + kHang; !theirs && std::chrono::steady_clock::now() < until;) {
    for (const auto& info : b.host->list_streams()) {
      if (info.conn_id == b_conn) theirs = info;
    }
    if (!theirs) std::this_thread::yield();
  }
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(theirs->initiated_locally);
  EXPECT_EQ(theirs->remote_id_hex, a.ep.node_id());

  Client at_b, at_a;
  ASSERT_TRUE(b.host->subscribe_stream(theirs->stream_id, at_b.writer, 0));
  ASSERT_TRUE(a.host->subscribe_stream(*s, at_a.writer, 0));
  ASSERT_TRUE(a.host->send(*s, " there", true));
  // However the bytes were chunked, they arrive in order and the end comes last.
  std::string got;
  for (size_t n = 1;; ++n) {
    auto f = at_b.wait_frames(n);
    if (f.size() < n) break;
    if (f.back().kind != "net-stream-eof") continue;
    for (size_t i = 0; i + 1 < f.size(); ++i) got += data_of(f[i]);
    EXPECT_EQ(u64_of(f.back(), "next_seq"), f.size() - 1);
    break;
  }
  EXPECT_EQ(got, "hello there");

  ASSERT_TRUE(b.host->send(theirs->stream_id, "reply", true));
  auto f = at_a.wait_frames(2);
  EXPECT_EQ(data_of(f[0]), "reply");
  EXPECT_EQ(f[1].kind, "net-stream-eof");
}

TEST(NetHostStreams, TraceLinesWhenTheSwitchIsOn) {
  testing::StderrCapture err;
  Peer a({.trace = true});
  auto lb = a.host->dial_loopback();
  auto s = a.host->open_stream(lb.conn_id);
  ASSERT_TRUE(s);
  Client probe;
  ASSERT_TRUE(a.host->subscribe_stream(*s, probe.writer, 0));  // the near end, so the far end has none
  ASSERT_TRUE(a.host->send(*s, "x", false));
  // Wait for the chunk to land in the far log.
  for (auto until = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < until;) {
    bool landed = false;
    for (const auto& info : a.host->list_streams()) landed |= info.stream_id == *s - 1 && info.next_seq == 1;
    if (landed) break;
    std::this_thread::yield();
  }
  Client c;
  ASSERT_TRUE(a.host->subscribe_stream(*s - 1, c.writer, 0));
  ASSERT_TRUE(a.host->send(*s, "y", false));
  c.wait_frames(2);
  (void)a.host->list_streams();  // takes each log's lock: the append that wrote the frame has ended
  std::string text = err.text();
  EXPECT_NE(text.find(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq=0 but NO subscriber yet\n", *s - 1)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format("WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us=", *s - 1)),
            std::string::npos);
  EXPECT_NE(text.find(fmt::format("WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us=", *s - 1)),
            std::string::npos);
  EXPECT_NE(text.find(fmt::format("WEDGE_TRACE c3: stream={} live-send seq=1 count=1 write_ok=true\n", *s - 1)),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zor::nethost

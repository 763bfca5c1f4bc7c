#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "daemon/ipc/codec.hpp"
#include "daemon/peer/nethost_impl.hpp"
#include "net/bebytes.hpp"
#include "proto/base64.hpp"
#include "support/helpers.hpp"
#include "support/memstream.hpp"
#include "support/support.hpp"

namespace zor::nethost {
namespace {

using namespace std::chrono_literals;
using seedproofx::SubnetSeed;
using seedproofx::SubnetSet;

// Only ends a test that would otherwise hang; nothing waits for it to pass.
constexpr auto kHang = 30s;

// A broker client as the host sees it: a connection writer whose frames the test reads back. A
// held client takes no bytes, every write waiting, until it is released (at its end at the latest).
class Client {
 public:
  explicit Client(bool held = false)
      : sink_(new Sink(held)), writer(std::make_shared<broker::ConnWriter>(std::unique_ptr<ByteWriter>(sink_), [] {})) {}
  ~Client() { release(); }

  // Waits until a write is held.
  bool wait_held() {
    std::unique_lock lk(sink_->mu);
    return sink_->cv.wait_for(lk, kHang, [&] { return sink_->holding; });
  }
  void release() {
    std::lock_guard lk(sink_->mu);
    sink_->held = false;
    sink_->cv.notify_all();
  }

  // Waits until at least n envelopes arrived and returns all of them.
  std::vector<frame::Envelope> wait_frames(size_t n) {
    std::unique_lock lk(sink_->mu);
    bool got = sink_->cv.wait_for(lk, kHang, [&] { return sink_->decode().size() >= n; });
    EXPECT_TRUE(got) << "only " << sink_->decoded.size() << " of " << n << " frames arrived";
    return sink_->decoded;
  }
  std::vector<frame::Envelope> frames() {
    std::lock_guard lk(sink_->mu);
    return sink_->decode();
  }

 private:
  // Collects the writer's bytes; the writer owns it, the client only reads what it collected.
  struct Sink : ByteWriter {
    explicit Sink(bool h) : held(h) {}
    IoResult<size_t> write(std::span<const std::byte> buf) override {
      std::unique_lock lk(mu);
      holding = held;
      cv.notify_all();
      cv.wait_for(lk, kHang, [&] { return !held; });
      holding = false;
      bytes.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      cv.notify_all();
      return buf.size();
    }
    // Every whole frame in the bytes so far; a frame still being written is left for later.
    const std::vector<frame::Envelope>& decode() {
      while (bytes.size() - used >= 4) {
        size_t len = bebytes::get_u32(reinterpret_cast<const uint8_t*>(bytes.data() + used));
        if (bytes.size() - used - 4 < len) break;
        testing::MemReader in(bytes.substr(used, 4 + len));
        auto env = codec::read_frame(in);
        EXPECT_TRUE(env);
        if (!env) break;
        decoded.push_back(std::move(*env));
        used += 4 + len;
      }
      return decoded;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool held;
    bool holding = false;  // a write waits for the release
    std::string bytes;
    size_t used = 0;  // bytes already decoded
    std::vector<frame::Envelope> decoded;
  };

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

// Polls until the condition holds or the hang guard ends; the condition's last answer.
bool eventually(const std::function<bool()>& cond) { return zor::testing::eventually(cond, kHang, 1ms); }

std::optional<msg::NetStreamInfo> stream_info(QuicNetHost& host, uint64_t stream_id) {
  for (const auto& info : host.list_streams()) {
    if (info.stream_id == stream_id) return info;
  }
  return std::nullopt;
}

// A broker client that stops reading: every write waits until the client is released (at its end,
// or after the hang guard).
class StuckClient {
 public:
  StuckClient()
      : gate_(std::make_shared<Gate>()),
        writer(std::make_shared<broker::ConnWriter>(std::make_unique<Sink>(gate_), [] {})) {}
  ~StuckClient() { release(); }
  // Waits until a write has reached the sink and is held there.
  bool wait_held() {
    std::unique_lock lk(gate_->mu);
    return gate_->cv.wait_for(lk, kHang, [&] { return gate_->held > 0; });
  }
  void release() {
    std::lock_guard lk(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int held = 0;  // writes that reached the sink
  };
  struct Sink : ByteWriter {
    explicit Sink(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    IoResult<size_t> write(std::span<const std::byte> buf) override {
      std::unique_lock lk(gate->mu);
      ++gate->held;
      gate->cv.notify_all();
      gate->cv.wait_for(lk, kHang, [&] { return gate->open; });
      return buf.size();
    }
    std::shared_ptr<Gate> gate;
  };
  std::shared_ptr<Gate> gate_;

 public:
  broker::ConnWriterPtr writer;
};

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
    EXPECT_EQ(host->shutdown(std::chrono::steady_clock::now() + kHang), std::vector<std::string>{});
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
  auto f = watcher.wait_frames(1);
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
  auto f = all.wait_frames(2);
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
  f = second.wait_frames(2);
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
  EXPECT_EQ(watcher.wait_frames(1).size(), 1u);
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
  std::atomic<int> exchanges{0};  // the seed source is asked once the connection is up
  cfg.seed_source = [&] {
    ++exchanges;
    return std::vector<SubnetSeed>{seed("home", 1, 1)};
  };
  // The connect must be done within the bound on a loaded machine; the exchange waits out the rest.
  cfg.op_bound_ms = 3000;
  Peer a(cfg);
  Peer mute;
  mute.hold_unanswered = true;
  auto d = a.host->dial(mute.addr());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), opbound::bound_error_text(3000));
  EXPECT_EQ(exchanges.load(), 1) << "the connect, not the exchange, ran into the bound";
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

TEST(NetHostOps, CachesKeepOnlyTheNewestOps) {
  Peer a({.op_cache_entries = 2});
  a.host->remember_dialed(1, 10);
  a.host->remember_dialed(2, 20);
  a.host->remember_dialed(1, 11);  // a replacement is no new entry
  EXPECT_EQ(a.host->dialed_by_op(1), 11u);
  a.host->remember_dialed(3, 30);
  EXPECT_EQ(a.host->dialed_by_op(1), std::nullopt);
  EXPECT_EQ(a.host->dialed_by_op(2), 20u);
  EXPECT_EQ(a.host->dialed_by_op(3), 30u);
  for (uint64_t op = 0; op < 5; ++op) a.host->remember_opened(op, op);
  EXPECT_EQ(a.host->opened_by_op(2), std::nullopt);
  EXPECT_EQ(a.host->opened_by_op(4), 4u);
}

TEST(NetHostPresence, ASeqAtItsMaximumIsRefusedNotFatal) {
  testing::StderrCapture err;
  Peer a({.first_presence_seq = UINT64_MAX - 1}), b;
  Client watcher;
  a.host->subscribe_presence(watcher.writer, 0);
  ASSERT_TRUE(a.host->dial(b.addr()));
  ASSERT_TRUE(a.host->dial(b.addr()));
  EXPECT_EQ(a.host->conn_count(), 2u);
  auto f = watcher.wait_frames(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(u64_of(f[0], "seq"), UINT64_MAX - 1);
  EXPECT_NE(err.text().find(
                "NET_HOST: presence event connected of conn 2 refused: the presence seq is at its maximum"),
            std::string::npos)
      << err.text();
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
  f = late.wait_frames(3);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(u64_of(f[0], "seq"), 1u);
  EXPECT_EQ(u64_of(f[1], "seq"), 2u);
  EXPECT_EQ(f[2].kind, "net-stream-eof");
  Client beyond;
  ASSERT_TRUE(a.host->subscribe_stream(10, beyond.writer, 9));
  f = beyond.wait_frames(1);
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

// Every chunk of a replay, in order, with no seq missing, and then the end.
std::string replayed_bytes(Client& c, uint64_t next_seq) {
  std::vector<frame::Envelope> f;
  EXPECT_TRUE(eventually([&] {
    f = c.frames();
    return !f.empty() && f.back().kind == "net-stream-eof";
  }));
  std::string got;
  uint64_t want = next_seq - (f.size() - 1);
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    EXPECT_EQ(u64_of(f[i], "seq"), want + i);
    got += data_of(f[i]);
  }
  EXPECT_EQ(u64_of(f.back(), "next_seq"), next_seq);
  return got;
}

std::string pattern(size_t n, size_t salt) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return out;
}

TEST(NetHostStreams, ALongStreamKeepsOnlyItsNewestBytesWithinItsBudget) {
  constexpr size_t kKeep = 256 * 1024;
  Peer a({.stream_log_bytes = kKeep});
  auto lb = a.host->dial_loopback();
  auto s = a.host->open_stream(lb.conn_id);
  ASSERT_TRUE(s);
  std::string sent;
  for (size_t i = 0; i < 128; ++i) {  // 8 MiB, nobody subscribed
    std::string piece = pattern(64 * 1024, i);
    ASSERT_TRUE(a.host->send(*s, piece, false));
    sent += piece;
  }
  ASSERT_TRUE(a.host->send(*s, "", true));
  ASSERT_TRUE(eventually([&] { return stream_info(*a.host, *s - 1)->finished; }));
  EXPECT_LE(a.host->budget_bytes(), kKeep + 2 * kStreamRowCharge);

  // What is kept is the stream's newest bytes, whole.
  Client late;
  ASSERT_TRUE(a.host->subscribe_stream(*s - 1, late.writer, 0));
  std::string kept = replayed_bytes(late, stream_info(*a.host, *s - 1)->next_seq);
  EXPECT_GT(kept.size(), kKeep / 2);
  EXPECT_LE(kept.size(), kKeep);
  EXPECT_EQ(kept, sent.substr(sent.size() - kept.size()));
}

// The streams a member at the far side opened on its connection to the host, once the host has
// entered n of them.
std::vector<msg::NetStreamInfo> streams_of(QuicNetHost& host, uint64_t conn_id, size_t n) {
  std::vector<msg::NetStreamInfo> out;
  EXPECT_TRUE(eventually([&] {
    out.clear();
    for (const auto& info : host.list_streams()) {
      if (info.conn_id == conn_id) out.push_back(info);
    }
    return out.size() >= n;
  })) << out.size() << " of " << n << " streams";
  return out;
}

// Neither host finishes its half of any stream, so each stream the host opens keeps counting
// against the far side's limit with no room on its way: the open past it is answered at once with
// an error naming the limit, not left to the bound. A stream both sides finished gives its count
// back.
TEST(NetHostStreams, AnOpenPastTheFarSidesStreamLimitFailsAtOnceNamingIt) {
  Peer a({.op_bound_ms = 30000}), b;  // an open that waited for room would meet this bound instead
  auto d = a.host->dial(b.addr());
  ASSERT_TRUE(d) << d.error().message();
  const uint64_t b_conn = b.wait_accepted(1).first;
  std::vector<uint64_t> mine;
  for (uint64_t i = 0; i < quic::kMaxOpenStreams; ++i) {
    auto s = a.host->open_stream(d->conn_id);
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    ASSERT_TRUE(a.host->send(*s, "x", false));
    mine.push_back(*s);
  }
  const std::string limit =
      "stream limit reached: all 256 streams the peer allows on this connection are open, and a stream stays "
      "open until both sides have finished it";
  for (int i = 0; i < 2; ++i) {
    auto past = a.host->open_stream(d->conn_id);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), limit);
  }
  // Both hosts finish their halves of the first stream: its count comes back and an open succeeds
  // again.
  ASSERT_TRUE(a.host->send(mine[0], "", true));
  auto theirs = streams_of(*b.host, b_conn, quic::kMaxOpenStreams);
  ASSERT_EQ(theirs.size(), quic::kMaxOpenStreams);
  const auto first = std::min_element(theirs.begin(), theirs.end(), [](const auto& x, const auto& y) {
    return x.stream_id < y.stream_id;
  });
  ASSERT_TRUE(b.host->send(first->stream_id, "", true));
  ASSERT_TRUE(eventually([&] { return stream_info(*a.host, mine[0])->finished; }));
  std::optional<IoResult<uint64_t>> next;
  ASSERT_TRUE(eventually([&] {
    next = a.host->open_stream(d->conn_id);
    return next->has_value() || next->error().message() != limit;
  }));
  ASSERT_TRUE(*next) << next->error().message();
}

// This host has finished its halves of every stream the far side allows, and the far side keeps
// its own open, answering all the while: an open waits its bound for one of them to end, and then
// fails naming the stream limit, not an unresponsive peer. Once the far side finishes one, an open
// gets its stream.
TEST(NetHostStreams, AnOpenThatWaitsForThePeersHalvesFailsNamingTheStreamLimit) {
  Peer a({.op_bound_ms = 30000}), b;
  auto d = a.host->dial(b.addr());
  ASSERT_TRUE(d) << d.error().message();
  const uint64_t b_conn = b.wait_accepted(1).first;
  for (uint64_t i = 0; i < quic::kMaxOpenStreams; ++i) {
    auto s = a.host->open_stream(d->conn_id);
    ASSERT_TRUE(s) << i << ": " << s.error().message();
    ASSERT_TRUE(a.host->send(*s, "x", true));
  }
  a.host->set_op_bound_ms(300);  // only the open past the limit waits it out
  auto past = a.host->open_stream(d->conn_id);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "stream limit reached: all 256 streams the peer allows on this connection are open, and none of the 256 "
            "that may end did so within the wait: a stream finished here ends once the peer has finished its half "
            "too");
  auto theirs = streams_of(*b.host, b_conn, quic::kMaxOpenStreams);
  ASSERT_EQ(theirs.size(), quic::kMaxOpenStreams);
  ASSERT_TRUE(b.host->send(theirs.front().stream_id, "", true));
  a.host->set_op_bound_ms(30000);
  std::optional<IoResult<uint64_t>> next;
  ASSERT_TRUE(eventually([&] {
    next = a.host->open_stream(d->conn_id);
    return next->has_value();
  })) << next->error().message();
}

// One member fills the host's budget with ended streams nobody reads; another member's new stream
// is still taken and kept whole, and the first member's oldest chunks made room for it.
TEST(NetHostStreams, TheHostsBudgetIsKeptByTheOldestChunksOfTheMemberHoldingTheMost) {
  testing::StderrCapture err;
  constexpr uint64_t kBudget = 8 * kStreamRowCharge + 512 * 1024;
  Peer host({.log_budget = kBudget}), a, c;
  auto from_a = a.host->dial(host.addr());
  ASSERT_TRUE(from_a) << from_a.error().message();
  const uint64_t a_conn = host.wait_accepted(1).first;
  std::string all;
  for (size_t i = 0; i < 16; ++i) all += pattern(64 * 1024, i);
  for (int n = 0; n < 2; ++n) {  // 2 MiB, four times the budget
    auto s = a.host->open_stream(from_a->conn_id);
    ASSERT_TRUE(s) << s.error().message();
    for (size_t i = 0; i < 16; ++i) ASSERT_TRUE(a.host->send(*s, all.substr(i * 64 * 1024, 64 * 1024), false));
    ASSERT_TRUE(a.host->send(*s, "", true));
  }
  ASSERT_TRUE(eventually([&] {
    auto mine = streams_of(*host.host, a_conn, 2);
    return mine.size() == 2 && mine[0].finished && mine[1].finished;
  }));
  EXPECT_LE(host.host->budget_bytes(), kBudget);

  auto from_c = c.host->dial(host.addr());
  ASSERT_TRUE(from_c) << from_c.error().message();
  const uint64_t c_conn = host.wait_accepted(2).first;
  auto s = c.host->open_stream(from_c->conn_id);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(c.host->send(*s, "hello", true));
  auto theirs = streams_of(*host.host, c_conn, 1);
  ASSERT_TRUE(eventually([&] { return stream_info(*host.host, theirs[0].stream_id)->finished; }));
  Client reader;
  ASSERT_TRUE(host.host->subscribe_stream(theirs[0].stream_id, reader.writer, 0));
  EXPECT_EQ(replayed_bytes(reader, 1), "hello");
  EXPECT_LE(host.host->budget_bytes(), kBudget);

  // The first member's streams lost their oldest chunks only: each replays a whole tail.
  for (const auto& info : streams_of(*host.host, a_conn, 2)) {
    Client late;
    ASSERT_TRUE(host.host->subscribe_stream(info.stream_id, late.writer, 0));
    std::string tail = replayed_bytes(late, info.next_seq);
    EXPECT_LT(tail.size(), all.size());
    EXPECT_EQ(tail, all.substr(all.size() - tail.size()));
  }
  const std::string text = err.text();
  const std::string line = fmt::format("NET_HOST: the host's stream logs reached their budget of {} bytes", kBudget);
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once per run of trims";
}

// Past the budget a new stream is still taken; ended streams nobody reads, with nothing left to
// keep, are let go to make room.
TEST(NetHostStreams, AStreamPastTheBudgetIsTakenAndEndedUnreadOnesAreLetGo) {
  Peer a({.log_budget = 2 * kStreamRowCharge + 512});
  auto lb = a.host->dial_loopback();
  auto first = a.host->open_stream(lb.conn_id);
  auto second = a.host->open_stream(lb.conn_id);  // its two rows take the budget past its limit
  ASSERT_TRUE(first && second) << (first ? second : first).error().message();
  EXPECT_EQ(a.host->list_streams().size(), 4u);
  for (uint64_t s : {*first, *second}) ASSERT_TRUE(a.host->send(s, "", true));
  // The far ends ended unread and hold nothing: they go until the rest fits. (A row let go drops
  // its sending half too, so its near end may end and go in its place.)
  EXPECT_TRUE(eventually([&] { return a.host->list_streams().size() == 2; }));
  EXPECT_EQ(a.host->budget_bytes(), 2 * kStreamRowCharge);
}

TEST(NetHostStreams, AStreamEndedBothWaysAndReadLeavesTheTable) {
  Peer a;
  auto lb = a.host->dial_loopback();
  auto s = a.host->open_stream(lb.conn_id);
  ASSERT_TRUE(s);
  Client near, far;
  ASSERT_TRUE(a.host->subscribe_stream(*s, near.writer, 0));
  ASSERT_TRUE(a.host->send(*s, "ask", true));
  ASSERT_TRUE(eventually([&] { return stream_info(*a.host, *s - 1)->finished; }));
  ASSERT_TRUE(a.host->subscribe_stream(*s - 1, far.writer, 0));  // subscribed after the end arrived
  EXPECT_EQ(far.wait_frames(2)[1].kind, "net-stream-eof");
  // The far end was read, but it may still answer.
  EXPECT_TRUE(stream_info(*a.host, *s - 1));
  ASSERT_TRUE(a.host->send(*s - 1, "answer", true));
  EXPECT_EQ(near.wait_frames(2)[1].kind, "net-stream-eof");
  EXPECT_TRUE(eventually([&] { return a.host->list_streams().empty() && a.host->budget_bytes() == 0; }))
      << a.host->list_streams().size() << " streams, " << a.host->budget_bytes() << " bytes";
  EXPECT_EQ(a.host->send(*s, "x", false).error().message(), fmt::format("no such stream {}", *s));
}

// What a subscriber that was let go got, once it reads again: the data events written to it before
// it was let go, from first_seq with no seq missing, then the word naming the seq after the last of
// them, which it returns.
uint64_t told_from(Client& c, uint64_t stream_id, uint64_t first_seq) {
  std::vector<frame::Envelope> f;
  EXPECT_TRUE(eventually([&] {
    f = c.frames();
    return !f.empty() && f.back().kind == "error";
  }));
  uint64_t next = first_seq;
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    EXPECT_EQ(f[i].kind, "net-stream-data");
    EXPECT_EQ(u64_of(f[i], "seq"), next);
    next = u64_of(f[i], "seq") + 1;
  }
  if (!f.empty()) {
    EXPECT_EQ(f.back().payload["message"], fmt::format("stream {} subscriber fell behind and was dropped: "
                                                       "subscribe again from seq {}",
                                                       stream_id, next));
  }
  return next;
}

// Two loopback streams x and y, the far end of each (x - 1, y - 1) with its subscriber; nothing
// when one could not be opened or subscribed to.
std::optional<std::pair<uint64_t, uint64_t>> two_subscribed_streams(QuicNetHost& host, Client& on_x, Client& on_y) {
  auto lb = host.dial_loopback();
  auto x = host.open_stream(lb.conn_id);
  auto y = host.open_stream(lb.conn_id);
  if (!x || !y || !host.subscribe_stream(*x - 1, on_x.writer, 0) || !host.subscribe_stream(*y - 1, on_y.writer, 0))
    return std::nullopt;
  return std::make_pair(*x, *y);
}

TEST(NetHostSubscribers, OneThatStopsReadingHoldsUpNeitherTheStreamNorAnotherSubscriber) {
  testing::StderrCapture err;
  Peer a({.op_bound_ms = 10000, .subscriber_queue_bytes = 256 * 1024});
  Client stuck(true), fast, again;
  auto x_y = two_subscribed_streams(*a.host, stuck, fast);
  ASSERT_TRUE(x_y);
  const uint64_t x = x_y->first, y = x_y->second;

  // Far more than the stuck client's queue takes: the stream's reader keeps going, so every send
  // lands, and the stuck client is dropped from the stream.
  std::string sent;
  for (size_t i = 0; i < 16; ++i) {
    std::string piece = pattern(64 * 1024, i);
    ASSERT_TRUE(a.host->send(x, piece, false)) << i;
    sent += piece;
  }
  ASSERT_TRUE(a.host->send(y, "live", false));
  EXPECT_EQ(data_of(fast.wait_frames(1)[0]), "live");
  EXPECT_TRUE(eventually([&] {
    return err.text().find(fmt::format("NET_HOST: stream {} subscriber fell behind", x - 1)) !=
           std::string::npos;
  })) << err.text();
  // Once it reads again it gets the write that was under way and is told where to go on from.
  stuck.release();
  told_from(stuck, x - 1, 0);

  // The next subscriber of the same stream gets its newest data and its end at once.
  ASSERT_TRUE(a.host->send(x, "", true));
  ASSERT_TRUE(eventually([&] { return stream_info(*a.host, x - 1)->finished; }));
  ASSERT_TRUE(a.host->subscribe_stream(x - 1, again.writer, 0));
  std::string kept = replayed_bytes(again, stream_info(*a.host, x - 1)->next_seq);
  EXPECT_EQ(kept, sent.substr(sent.size() - kept.size()));
}

// The host's budget covers what its subscribers' queues hold: past it, once no chunk is left to give,
// the subscriber with the most queued is let go, what was queued for it with it, and is told from
// which seq to subscribe again; a subscriber that keeps up keeps its place.
TEST(NetHostSubscribers, TheirQueuesCountAgainstTheHostsBudget) {
  testing::StderrCapture err;
  // Far less than its queue's bound in events, however finely the stream's reads cut the bytes.
  constexpr uint64_t kBudget = 4 * kStreamRowCharge + 256 * 1024;
  Peer a({.op_bound_ms = 30000, .log_budget = kBudget, .subscriber_queue_bytes = 64 << 20});
  Client stalled(true), keeping_up, again;
  auto x_y = two_subscribed_streams(*a.host, stalled, keeping_up);
  ASSERT_TRUE(x_y);
  const uint64_t x = x_y->first, y = x_y->second;
  std::string sent;
  for (size_t i = 0; i < 32; ++i) {  // 2 MiB: within the subscriber's own bound, eight times the budget
    std::string piece = pattern(64 * 1024, i);
    ASSERT_TRUE(a.host->send(x, piece, false)) << i;
    sent += piece;
  }
  ASSERT_TRUE(a.host->send(x, "", true));
  ASSERT_TRUE(eventually([&] { return stream_info(*a.host, x - 1)->finished; }));
  const std::string line = fmt::format("NET_HOST: stream {} subscriber held ", x - 1);
  EXPECT_NE(err.text().find(line), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(fmt::format("bytes the host's budget of {} bytes needed; dropped", kBudget)),
            std::string::npos);
  // What is left of its queue is the event being written to it.
  EXPECT_LE(a.host->budget_bytes(), kBudget + event_bytes(64 * 1024));
  ASSERT_TRUE(a.host->send(y, "live", false));
  EXPECT_EQ(data_of(keeping_up.wait_frames(1)[0]), "live");
  EXPECT_EQ(err.text().find(fmt::format("NET_HOST: stream {} subscriber", y - 1)), std::string::npos);

  stalled.release();
  const uint64_t next = told_from(stalled, x - 1, 0);
  ASSERT_TRUE(a.host->subscribe_stream(x - 1, again.writer, next));
  std::string kept = replayed_bytes(again, stream_info(*a.host, x - 1)->next_seq);
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept, sent.substr(sent.size() - kept.size()));
}

// A subscriber that another takes the stream from gets nothing more: what was queued for it goes at
// once, not when it reads again, and it is not told.
TEST(NetHostSubscribers, OneReplacedGetsNothingMoreAndItsQueueGoesAtOnce) {
  Peer a({.stream_log_capacity = 1});
  Client replaced(true), taking;
  auto lb = a.host->dial_loopback();
  auto s = a.host->open_stream(lb.conn_id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(a.host->subscribe_stream(*s - 1, replaced.writer, 0));
  for (size_t i = 0; i < 8; ++i) ASSERT_TRUE(a.host->send(*s, pattern(64 * 1024, i), false));
  // The log keeps one chunk; the rest is held by the queue of the subscriber that stopped reading.
  const uint64_t rows = 2 * kStreamRowCharge, kept = 64 * 1024;
  ASSERT_TRUE(eventually([&] { return a.host->budget_bytes() >= rows + 4 * kept; })) << a.host->budget_bytes();
  ASSERT_TRUE(replaced.wait_held());
  ASSERT_TRUE(a.host->subscribe_stream(*s - 1, taking.writer, 0));
  EXPECT_LE(a.host->budget_bytes(), rows + kept + event_bytes(kept));
  replaced.release();
  ASSERT_TRUE(eventually([&] { return a.host->budget_bytes() <= rows + kept; })) << a.host->budget_bytes();
  const auto f = replaced.frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].kind, "net-stream-data");
}

TEST(NetHostSubscribers, OneThatStopsReadingHoldsUpNoPresenceEvent) {
  Peer a, b;
  StuckClient stuck;
  Client watcher;
  a.host->subscribe_presence(stuck.writer, 0);
  // A dial ends while the stuck client holds the presence feed...
  auto dialed = std::async(std::launch::async, [&] { return a.host->dial(b.addr()); });
  bool ended = dialed.wait_for(kHang) == std::future_status::ready;
  if (!ended) stuck.release();
  ASSERT_TRUE(ended) << "the dial waited for the stuck client";
  ASSERT_TRUE(dialed.get());
  // ...and the next subscriber gets the event at once.
  auto took_over = std::async(std::launch::async, [&] { a.host->subscribe_presence(watcher.writer, 0); });
  ended = took_over.wait_for(kHang) == std::future_status::ready;
  if (!ended) stuck.release();
  ASSERT_TRUE(ended) << "the subscription waited for the stuck client";
  auto f = watcher.wait_frames(1);
  expect_presence(f[0], 0, "connected", 1, b.ep.node_id());
}

TEST(NetHostStreams, StreamsOfAClosedConnectionLeaveOnceTheirEndIsRead) {
  Peer a, b;
  auto d = a.host->dial(b.addr());
  ASSERT_TRUE(d);
  auto s = a.host->open_stream(d->conn_id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(a.host->send(*s, "unanswered", false));
  b.wait_accepted(1).second.close(0, "bye");
  ASSERT_TRUE(eventually([&] {
    auto info = stream_info(*a.host, *s);
    return a.host->conn_count() == 0 && info && info->finished;
  }));
  EXPECT_TRUE(stream_info(*a.host, *s)) << "kept until its end is read";
  Client reader;
  ASSERT_TRUE(a.host->subscribe_stream(*s, reader.writer, 0));
  EXPECT_EQ(reader.wait_frames(1).back().kind, "net-stream-eof");
  EXPECT_TRUE(eventually([&] { return !stream_info(*a.host, *s); }));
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
  // The lines are written once the log's lock is released, after the frame may have left.
  std::string text;
  for (auto until = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < until;) {
    text = err.text();
    if (text.find("live-send seq=1") != std::string::npos) break;
    std::this_thread::yield();
  }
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

TEST(NetHostShutdown, ConnectionsAndStreamsEndAndASubscriberStuckInAWriteIsNamed) {
  Peer a, b;
  auto d = a.host->dial(b.addr());
  ASSERT_TRUE(d);
  (void)b.wait_accepted(1);
  ASSERT_TRUE(a.host->open_stream(d->conn_id));
  auto lb = a.host->dial_loopback();
  auto x = a.host->open_stream(lb.conn_id);
  ASSERT_TRUE(x);
  Client presence;
  a.host->subscribe_presence(presence.writer, 0);
  StuckClient stuck;  // its writes wait until released: no shutdown can end them
  ASSERT_TRUE(a.host->subscribe_stream(*x - 1, stuck.writer, 0));
  ASSERT_TRUE(a.host->send(*x, "held", false));
  ASSERT_TRUE(stuck.wait_held());

  testing::StderrCapture err;
  const auto start = std::chrono::steady_clock::now();
  // Room for every other thread to end on a loaded machine; the stuck sender never can, and its
  // write is held for kHang, so a shutdown that waited for it would be seen.
  EXPECT_EQ(a.host->shutdown(start + 5s), std::vector<std::string>{"feed-sender"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHang / 2);
  EXPECT_NE(err.text().find("NET_HOST_SHUTDOWN: 1 thread(s) still running at the deadline: feed-sender"),
            std::string::npos)
      << err.text();
  // The far side sees the connection go; once the stuck write returns, nothing of the host is left.
  EXPECT_TRUE(eventually([&] { return b.host->conn_count() == 0; }));
  stuck.release();
  EXPECT_EQ(a.host->shutdown(std::chrono::steady_clock::now() + kHang), std::vector<std::string>{});
}

}  // namespace
}  // namespace zor::nethost

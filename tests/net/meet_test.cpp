#include "net/meet.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "net/rendezvous.hpp"

namespace zor::meet {
namespace {

using namespace std::chrono_literals;
using endpoint::NetEndpoint;
using endpoint::PeerAddr;

quic::Deadline soon() {
  return quic::deadline_in(30s);
}

std::string hex(std::span<const uint8_t> b) {
  return identity::hex_encode(b);
}

// Handshakes here finish or fail by what the sides do, not by how fast a loaded machine runs them.
quic::Limits patient() {
  quic::Limits l;
  l.handshake_stall = 10min;
  l.handshake_timeout = 10min;
  return l;
}

NetEndpoint bind_ep(const identity::SigningKey& key, std::string_view alpn) {
  return NetEndpoint::bind(key, "127.0.0.1:0", {std::string(alpn)}, patient()).value();
}

NetEndpoint bind_joiner() {
  return NetEndpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}, patient()).value();
}

std::vector<uint8_t> reply_of(const std::string& json, size_t pad_to = 0) {
  std::string body = json;
  if (body.size() < pad_to) body.append(pad_to - body.size(), ' ');
  std::vector<uint8_t> out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(body.size() >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A meeting endpoint for one rendezvous key: takes every probe's connection, answers the first
// with `reply` (or none of them, when silent), and keeps how each connection it took ended.
// before_reply runs once the probe is read.
class MeetingPoint {
 public:
  MeetingPoint(const rendezvous::Key& key, std::optional<std::vector<uint8_t>> reply,
               std::function<void()> before_reply = {})
      : ep_(bind_ep(rendezvous::rendezvous_id(key), endpoint::MEET_ALPN)) {
    th_ = std::thread([this, reply = std::move(reply), before_reply = std::move(before_reply)]() mutable {
      while (auto conn = ep_.accept()) {
        {
          std::lock_guard lk(mu_);
          ++accepted_;
          holding_ = true;
        }
        cv_.notify_all();
        if (reply) answer(*conn, *reply, before_reply);
        reply.reset();
        auto why = conn->closed();
        std::lock_guard lk(mu_);
        if (why) closes_.push_back(why->message());
        holding_ = false;
        cv_.notify_all();
      }
    });
  }
  ~MeetingPoint() {
    ep_.close();
    th_.join();
  }
  const NetEndpoint& ep() const { return ep_; }
  // Waits until this point has taken a probe's connection.
  void wait_accepted() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 120s, [&] { return accepted_ > 0; });
  }
  // Waits until the point holds no connection; how each one it took ended.
  std::vector<std::string> let_go() {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 120s, [&] { return !holding_; })) << "a probe's connection was never closed";
    return closes_;
  }
  // Whether the prober finished its sending half after the probe byte.
  bool probe_finished() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  void answer(const quic::Connection& conn, const std::vector<uint8_t>& reply,
              const std::function<void()>& before_reply) {
    auto s = conn.accept_bi(soon());
    if (!s) return;
    std::array<uint8_t, 1> probe{};
    if (!s->recv.read_exact(probe, soon()) || probe[0] != 0x01) return;
    const bool ended = s->recv.read_chunk(1, soon()).value_or(std::vector<uint8_t>{1}) == std::nullopt;
    {
      std::lock_guard lk(mu_);
      ended_ = ended;
    }
    if (before_reply) before_reply();
    (void)s->send.write_all(reply, soon());
    (void)s->send.finish();
  }

  NetEndpoint ep_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  size_t accepted_ = 0;
  bool holding_ = false;  // a connection it took is not closed yet
  bool ended_ = false;
  std::vector<std::string> closes_;
  std::thread th_;
};

TEST(Rendezvous, WindowsKeysAndIdsAreFixedByNameAndWindow) {
  EXPECT_EQ(rendezvous::time_window(0), 0u);
  EXPECT_EQ(rendezvous::time_window(59), 1u);
  EXPECT_EQ(rendezvous::time_window(60), 2u);
  // Pinned bytes: every member must derive the same meeting identity.
  const auto k = rendezvous::rendezvous_key("home", 7);
  EXPECT_EQ(hex(k), "e733d49161c3229ad4e3abcecd172f4d62c0afd35aa144d8dcb36a441ec07568");
  EXPECT_EQ(identity::node_id_hex(rendezvous::rendezvous_id(k).public_key()),
            "6f60efbe864c967cc28908259d6de344982e3227ca8b0cae3fbc0a767d8e2a2a");
  // The name's length goes in before its bytes, so moving a byte across the boundary changes it.
  const std::string_view label = "zor-core/pair/rendezvous-key/0";
  std::vector<uint8_t> in(label.begin(), label.end());
  for (uint8_t b : std::initializer_list<uint8_t>{0, 0, 0, 4, 'h', 'o', 'm', 'e', 0, 0, 0, 0, 0, 0, 0, 7})
    in.push_back(b);
  rendezvous::Key manual{};
  crypto_hash_sha256(manual.data(), in.data(), in.size());
  EXPECT_EQ(manual, k);
  const rendezvous::Key others[] = {
      rendezvous::rendezvous_key("Home", 7), rendezvous::rendezvous_key("home ", 7),
      rendezvous::rendezvous_key("hom", 7), rendezvous::rendezvous_key("home", 8)};
  for (const auto& o : others) EXPECT_NE(o, k);
  auto keys = rendezvous::rendezvous_keys("home", 7);
  EXPECT_EQ(keys[0], rendezvous::rendezvous_key("home", 6));
  EXPECT_EQ(keys[1], k);
  EXPECT_EQ(keys[2], rendezvous::rendezvous_key("home", 8));
  auto first = rendezvous::rendezvous_keys("home", 0);
  EXPECT_EQ(first[0], first[1]);
  EXPECT_EQ(first[2], rendezvous::rendezvous_key("home", 1));
}

// The probes' limit is far off, so the answer wins however slow the machine, and the silent probe
// can end only by being cancelled.
TEST(Meet, TheFirstAnswerWinsAndTheOtherProbesAreCancelled) {
  const uint64_t w = 1000;
  auto keys = rendezvous::rendezvous_keys("home", w);
  NetEndpoint pairing = bind_ep(identity::signing_key_generate(), endpoint::PAIR_ALPN);
  NetEndpoint joiner = bind_joiner();
  MeetingPoint silent(keys[0], std::nullopt);  // w - 1: takes the probe and never answers
  // w + 1. It answers only once the silent point holds its probe: a connection that ends before
  // its server accepts it is dropped unseen, and a loaded machine could otherwise let the meet
  // cancel that probe first, leaving nothing for the silent point to observe.
  MeetingPoint answering(keys[2], reply_of(endpoint_addr::to_json(pairing.addr()).dump()),
                         [&silent] { silent.wait_accepted(); });
  joiner.remember(silent.ep().addr());
  joiner.remember(answering.ep().addr());  // w has no meeting endpoint at all

  tasks::TaskGroup probes;
  auto conn = meet(joiner, "home", w, probes, 10min);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->alpn(), endpoint::PAIR_ALPN);
  EXPECT_EQ(conn->remote_key(), pairing.public_key());
  EXPECT_EQ(answering.let_go(), std::vector<std::string>{"closed by peer: code 0 (met)"});
  EXPECT_TRUE(answering.probe_finished());
  EXPECT_EQ(silent.let_go(), std::vector<std::string>{"closed by peer: code 0"});
  // The cancelled probes end, so their owner can join them.
  EXPECT_EQ(probes.join_until(std::chrono::steady_clock::now() + 2min), std::vector<std::string>{});
}

TEST(Meet, ReplyBoundsAndBadAddresses) {
  NetEndpoint joiner = bind_joiner();
  const std::string addr_json = endpoint_addr::to_json(joiner.addr()).dump();
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    std::string want;  // empty: the probe returns the address
  };
  const Case cases[] = {
      {"exactly 4096", reply_of(addr_json, 4096), ""},
      {"4097", reply_of(addr_json, 4097), "rendezvous meet protocol error: meet reply too large: 4097"},
      {"empty", reply_of(""), "rendezvous meet protocol error: decode addr: parse error at line 1, column 1"},
      {"not an address", reply_of("{\"id\":1}"), "rendezvous meet protocol error: decode addr: "},
      {"short",
       {0, 0, 0, 9, '{'},
       "rendezvous meet protocol error: read addr: stream finished early: 1 of 9 bytes"},
  };
  for (const auto& c : cases) {
    auto key = rendezvous::rendezvous_key(c.name, 1);
    MeetingPoint point(key, c.reply);
    joiner.remember(point.ep().addr());
    auto got = meet_probe(joiner, point.ep().public_key());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, joiner.addr()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), MeetError::Kind::Protocol);
      EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want) << c.name;
    }
  }
  // A meeting endpoint nobody knows the address of: the endpoint's connect error, wrapped.
  auto stranger = rendezvous::rendezvous_id(rendezvous::rendezvous_key("nowhere", 1)).public_key();
  auto none = meet_probe(joiner, stranger);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), MeetError::Kind::Endpoint);
  EXPECT_EQ(none.error().message(),
            "rendezvous meet: connect failed: no known address for peer " + identity::node_id_hex(stranger));
}

// No window answers, so every probe runs past its limit, however long its handshake took.
TEST(Meet, SilentWindowsEndInTheProbeTimeOut) {
  auto keys = rendezvous::rendezvous_keys("quiet", 50);
  NetEndpoint joiner = bind_joiner();
  MeetingPoint a(keys[0], std::nullopt), b(keys[1], std::nullopt), c(keys[2], std::nullopt);
  for (auto* p : {&a, &b, &c}) joiner.remember(p->ep().addr());
  tasks::TaskGroup probes;
  auto got = meet(joiner, "quiet", 50, probes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rendezvous meet protocol error: meet probe timed out");
  // The joiner lets go of every probe connection a point took.
  for (auto* p : {&a, &b, &c}) {
    for (const auto& why : p->let_go()) EXPECT_EQ(why, "closed by peer: code 0");
  }
}

}  // namespace
}  // namespace zor::meet

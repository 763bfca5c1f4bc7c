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

NetEndpoint bind_ep(const identity::SigningKey& key, std::string_view alpn) {
  return NetEndpoint::bind(key, "127.0.0.1:0", {std::string(alpn)}).value();
}

std::vector<uint8_t> reply_of(const std::string& json, size_t pad_to = 0) {
  std::string body = json;
  if (body.size() < pad_to) body.append(pad_to - body.size(), ' ');
  std::vector<uint8_t> out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(body.size() >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A meeting endpoint for one rendezvous key: answers one probe with `reply`, or with nothing when
// silent, and keeps how the prober's connection ended. before_reply runs once the probe is read.
class MeetingPoint {
 public:
  MeetingPoint(const rendezvous::Key& key, std::optional<std::vector<uint8_t>> reply,
               std::function<void()> before_reply = {})
      : ep_(bind_ep(rendezvous::rendezvous_id(key), endpoint::MEET_ALPN)) {
    th_ = std::thread([this, reply = std::move(reply), before_reply = std::move(before_reply)] {
      auto conn = ep_.accept(soon());
      {
        std::lock_guard lk(mu_);
        accepted_ = true;
      }
      cv_.notify_all();
      if (!conn) return;
      if (reply) {
        auto s = conn->accept_bi(soon());
        if (!s) return;
        std::array<uint8_t, 1> probe{};
        if (!s->recv.read_exact(probe, soon()) || probe[0] != 0x01) return;
        ended_ = s->recv.read_chunk(1, soon()).value_or(std::vector<uint8_t>{1}) == std::nullopt;
        if (before_reply) before_reply();
        (void)s->send.write_all(*reply, soon());
        (void)s->send.finish();
      }
      closed_ = conn->closed(soon());
    });
  }
  ~MeetingPoint() {
    if (th_.joinable()) th_.join();
  }
  const NetEndpoint& ep() const { return ep_; }
  // Waits until this point's accept has returned.
  void wait_accepted() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return accepted_; });
  }
  // Waits for the prober to let go; how its connection ended.
  std::optional<quic::CloseReason> closed() {
    if (th_.joinable()) th_.join();
    return closed_;
  }
  // Whether the prober finished its sending half after the probe byte.
  bool probe_finished() {
    closed();
    return ended_;
  }

 private:
  NetEndpoint ep_;
  std::mutex mu_;  // guards accepted_
  std::condition_variable cv_;
  bool accepted_ = false;
  std::thread th_;
  bool ended_ = false;
  std::optional<quic::CloseReason> closed_;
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

TEST(Meet, TheFirstAnswerWinsAndTheOtherProbesAreCancelled) {
  const uint64_t w = 1000;
  auto keys = rendezvous::rendezvous_keys("home", w);
  NetEndpoint pairing = bind_ep(identity::signing_key_generate(), endpoint::PAIR_ALPN);
  NetEndpoint joiner = NetEndpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  MeetingPoint silent(keys[0], std::nullopt);  // w - 1: takes the probe and never answers
  // w + 1. It answers only once the silent point holds its probe: a connection that ends before
  // its server accepts it is dropped unseen, and a loaded machine could otherwise let the meet
  // cancel that probe first, leaving nothing for the silent point to observe.
  MeetingPoint answering(keys[2], reply_of(endpoint_addr::to_json(pairing.addr()).dump()),
                         [&silent] { silent.wait_accepted(); });
  joiner.remember(silent.ep().addr());
  joiner.remember(answering.ep().addr());  // w has no meeting endpoint at all

  tasks::TaskGroup probes;
  auto conn = meet(joiner, "home", w, probes);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->alpn(), endpoint::PAIR_ALPN);
  EXPECT_EQ(conn->remote_key(), pairing.public_key());
  auto met = answering.closed();
  EXPECT_TRUE(answering.probe_finished());
  ASSERT_TRUE(met);
  EXPECT_EQ(met->message(), "closed by peer: code 0 (met)");
  auto cancelled = silent.closed();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->message(), "closed by peer: code 0");
  // The cancelled probes end, so their owner can join them.
  EXPECT_EQ(probes.join_until(std::chrono::steady_clock::now() + 10s), std::vector<std::string>{});
}

TEST(Meet, ReplyBoundsAndBadAddresses) {
  NetEndpoint joiner = NetEndpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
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

TEST(Meet, SilentWindowsEndInTheProbeTimeOut) {
  auto keys = rendezvous::rendezvous_keys("quiet", 50);
  NetEndpoint joiner = NetEndpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  MeetingPoint a(keys[0], std::nullopt), b(keys[1], std::nullopt), c(keys[2], std::nullopt);
  for (auto* p : {&a, &b, &c}) joiner.remember(p->ep().addr());
  tasks::TaskGroup probes;
  auto got = meet(joiner, "quiet", 50, probes);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rendezvous meet protocol error: meet probe timed out");
  // The joiner lets go of every probe connection.
  for (auto* p : {&a, &b, &c}) EXPECT_TRUE(p->closed());
}

}  // namespace
}  // namespace zor::meet

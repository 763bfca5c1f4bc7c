// The QUIC layer under the loads a member meets, each figure beside its baseline in the same run,
// over loopback: honest dials while five sources hold sixteen silent, address-proved dialers each
// (beside the same dials with nobody else about); honest dials under a 2 s deadline while 64 or
// 256 sources hold one such dialer each, by the endpoint's rule and by the rule that waits for the
// stall bound (each beside the same dials with nobody else about, measured in the same iteration);
// honest dials under a 2 s deadline while 64 sources, and under a 2 s and a 5 s one while 250
// (IPv4 sources, and IPv6 /64s for the 5 s one), hold one dialer each that proved its address and
// trickles its ClientHello a few bytes every 200-400 ms, dialing again whenever the endpoint ends
// or drops its attempt, against the product's limits, the honest dials spread over the age bound;
// the same 5 s dials from the address of one of 250 such tricklers (a NAT) and from its IPv6 /64,
// and past 1,000 IPv4 sources and 1,000 and 5,000 IPv6 /64s (each beside the same dials with nobody
// else about, in the same iteration); dials over links of 300, 600 and 1000 ms each way (the last
// under the handshake's own bound, since three round trips there pass the net host's) while 64
// such sources trickle, and how many of them reported connected the server never took (beside
// dials over 1000 ms each way with nobody else about); a hundred concurrent dials from one host
// (beside the same hundred one after another); and what 256 streams whose far side never reads
// hold once their timed-out sends have failed (beside the bytes handed to those sends).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/quic.hpp"
#include "support/quicrelay.hpp"

namespace {

using namespace std::chrono_literals;
using zor::quic::Connection;
using zor::quic::deadline_in;
using zor::quic::Endpoint;
using zor::quic::Limits;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "t/1";
constexpr auto kBound = 5000ms;  // the net host's per-operation bound

// Where an iteration's endpoints and sources are: on IPv4 loopback, or in fd00::/16, which the
// machine must route to its loopback (run-bench.sh does so, as root, in a namespace of its own).
struct Family {
  const char* server;  // bind addresses
  const char* client;
  bool v6;
};
constexpr Family kV4{"127.0.0.1:0", "127.0.0.1:0", false};
constexpr Family kV6{"[fd00::1]:0", "[fd00:0:0:ffff::1]:0", true};

Endpoint bind(Limits limits = {}, std::vector<std::string> alpns = {kAlpn}, const char* at = kV4.server) {
  return Endpoint::bind(zor::identity::signing_key_generate(), at, std::move(alpns), limits).value();
}

// Accepts every connection and holds it until it goes.
class Acceptor {
 public:
  explicit Acceptor(const Endpoint& ep) : ep_(ep) {
    th_ = std::thread([this] {
      while (auto c = ep_.accept()) {
        std::lock_guard lk(mu_);
        held_.push_back(std::move(*c));
      }
    });
  }
  ~Acceptor() {
    ep_.close();
    th_.join();
  }
  // Whether it took a connection from the holder of key.
  bool took(const zor::identity::VerifyingKey& key) {
    std::lock_guard lk(mu_);
    return std::any_of(held_.begin(), held_.end(),
                       [&](const Connection& c) { return c.remote_key() == key; });
  }

 private:
  Endpoint ep_;
  std::mutex mu_;  // guards held_
  std::vector<Connection> held_;
  std::thread th_;
};

// Each benchmark here runs one iteration and reports in milliseconds.
void once(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Twenty honest dials one after another; silent: with 5 x 16 silent dialers holding slots first.
void BM_HonestDials(benchmark::State& state, bool silent) {
  Limits limits;
  limits.retry_after_per_source = 0;  // every dialer proves its address, the silent ones too
  limits.handshake_stall = 600s;      // the silent handshakes hold their slots the whole run
  limits.handshake_timeout = 600s;
  for (auto _ : state) {
    Endpoint server = bind(limits);
    Acceptor acceptor(server);
    std::optional<zor::testing::SilentDialers> dialers;
    if (silent) {
      dialers.emplace(server, std::vector<const char*>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"},
                      16);
      if (!dialers->wait_all_answered()) {
        state.SkipWithError("the silent dialers were not all answered");
        break;
      }
    }
    Endpoint client = bind({}, {});
    int ok = 0;
    double worst = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) {
      const auto t1 = Clock::now();
      if (client.connect(server.local_addr(), server.public_key(), kAlpn, deadline_in(kBound))) ++ok;
      worst = std::max(worst, ms_since(t1));
    }
    state.counters["connected_pct"] = ok * 100.0 / 20;
    state.counters["dial_mean_ms"] = ms_since(t0) / 20;
    state.counters["dial_max_ms"] = worst;
  }
}
BENCHMARK_CAPTURE(BM_HonestDials, quiet, false)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDials, past_80_silent, true)->Apply(once);

// Twenty honest dials one after another, each with a 2 s deadline: how many connect and the median
// and slowest connect times.
struct DialFigures {
  double connected_pct = 0;
  double p50_ms = 0;
  double max_ms = 0;
};
DialFigures honest_dials(const Endpoint& server, std::chrono::milliseconds deadline = 2000ms,
                         std::chrono::milliseconds spread = 0ms, const char* client_at = kV4.client) {
  constexpr int kDials = 20;
  Endpoint client = bind({}, {}, client_at);
  std::vector<double> took;
  int ok = 0;
  std::mt19937 rng{std::random_device{}()};
  for (int i = 0; i < kDials; ++i) {
    // Each dial at a moment of its own, not in step with a flood's rounds.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<long>(0, spread.count())(rng)));
    const auto t1 = Clock::now();
    if (client.connect(server.local_addr(), server.public_key(), kAlpn, deadline_in(deadline))) ++ok;
    took.push_back(ms_since(t1));
  }
  std::sort(took.begin(), took.end());
  return {ok * 100.0 / kDials, took[took.size() / 2], took.back()};
}

// Source addresses, one per source: from 127.0.`first`.1 up, or from the /64 fd00:0:0:`first`00::
// up (a /64 is one source), one address each.
struct Sources {
  Sources(size_t n, size_t first, bool v6 = false) {
    for (size_t i = 0; i < n; ++i) {
      ips.push_back(v6 ? fmt::format("fd00:0:0:{:x}::1", first * 0x100 + i)
                       : fmt::format("127.0.{}.{}", first + i / 250, 1 + i % 250));
    }
    for (const auto& ip : ips) from.push_back(ip.c_str());
  }
  std::vector<std::string> ips;
  std::vector<const char*> from;
};

// One iteration: the honest dials to an endpoint with nobody else about, then to one whose slots
// flood(server) holds until the dials it runs are done (nothing when it could not hold them: the
// benchmark then fails with why).
template <class Flood>
void dials_beside_quiet(benchmark::State& state, const Limits& limits, Flood&& flood,
                        const Family& at = kV4) {
  for (auto _ : state) {
    DialFigures quiet;
    {
      Endpoint server = bind(limits, {kAlpn}, at.server);
      Acceptor acceptor(server);
      quiet = honest_dials(server, 2000ms, 0ms, at.client);
    }
    Endpoint server = bind(limits, {kAlpn}, at.server);
    Acceptor acceptor(server);
    const std::optional<DialFigures> past = flood(server);
    if (!past) break;
    state.counters["quiet_connected_pct"] = quiet.connected_pct;
    state.counters["quiet_p50_ms"] = quiet.p50_ms;
    state.counters["connected_pct"] = past->connected_pct;
    state.counters["p50_ms"] = past->p50_ms;
    state.counters["max_ms"] = past->max_ms;
    state.counters["p50_ratio"] = past->p50_ms / quiet.p50_ms;
  }
}

// sources sources hold one silent, address-proved handshake each, for the whole run (as dialers
// that dial again at once would), with the endpoint's give-way rule or, waits_for_stall, with
// only the stall bound to free a slot.
void BM_HonestDialsPastSilentSources(benchmark::State& state, size_t sources, bool waits_for_stall) {
  Limits limits;
  limits.retry_after_per_source = 0;  // every dialer proves its address, the silent ones too
  limits.handshake_stall = 600s;
  limits.handshake_timeout = 600s;
  if (waits_for_stall) limits.handshake_give_way = limits.handshake_stall;
  const Sources at(sources, 1);
  dials_beside_quiet(state, limits, [&](const Endpoint& server) -> std::optional<DialFigures> {
    zor::testing::SilentDialers dialers(server, at.from, 1);
    if (!dialers.wait_all_answered()) {
      state.SkipWithError("the silent dialers were not all answered");
      return std::nullopt;
    }
    return honest_dials(server);
  });
}
BENCHMARK_CAPTURE(BM_HonestDialsPastSilentSources, s64_give_way, 64, false)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastSilentSources, s64_wait_for_stall, 64, true)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastSilentSources, s256_give_way, 256, false)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastSilentSources, s256_wait_for_stall, 256, true)->Apply(once);

// sources sources hold one handshake each that trickles its ClientHello, dialing again whenever the
// endpoint ends it with a word, against the product's limits; with the rate of new ClientHello
// pieces the flood sent while the honest dials ran. Shared: the honest dialer is behind the address
// of one trickler (IPv4, a NAT) or in its /64 (IPv6).
void BM_HonestDialsPastTricklingSources(benchmark::State& state, size_t sources,
                                        std::chrono::milliseconds deadline, const Family& family,
                                        bool shared = false) {
  if (!Endpoint::bind(zor::identity::signing_key_generate(), family.server, {})) {
    state.SkipWithError(
        fmt::format("cannot bind {}: fd00::/16 is not routed to loopback", family.server).c_str());
    return;
  }
  const Sources at(sources, 3, family.v6);
  const std::string behind =
      family.v6 ? fmt::format("[{}2]:0", at.ips[0].substr(0, at.ips[0].size() - 1)) : at.ips[0] + ":0";
  const char* client_at = shared ? behind.c_str() : family.client;
  dials_beside_quiet(
      state, Limits{},
      [&](const Endpoint& server) -> std::optional<DialFigures> {
        zor::testing::TricklingDialers dialers(server, at.from, 1);
        // The flood holds every slot, and every trickler has had time to dial again a few times.
        if (!dialers.wait_admissions(std::min(sources, Limits{}.backlog))) {
          state.SkipWithError("the trickling dialers did not hold every slot");
          return std::nullopt;
        }
        std::this_thread::sleep_for(1000ms + std::chrono::milliseconds(sources));
        const size_t pieces = dialers.pieces_sent();
        const auto t0 = Clock::now();
        // The dials spread over the age bound, so they meet every phase of the flood's rounds.
        const DialFigures past = honest_dials(server, deadline, Limits{}.handshake_give_way_age, client_at);
        state.counters["trickle_pkts_per_s"] =
            static_cast<double>(dialers.pieces_sent() - pieces) / (ms_since(t0) / 1000);
        return past;
      },
      family);
}
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s64, 64, 2000ms, kV4)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s250_2s, 250, 2000ms, kV4)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s250_5s, 250, 5000ms, kV4)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s250_5s_v6, 250, 5000ms, kV6)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s250_5s_nat, 250, 5000ms, kV4, true)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s250_5s_v6_same64, 250, 5000ms, kV6, true)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s1000_5s, 1000, 5000ms, kV4)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s1000_5s_v6, 1000, 5000ms, kV6)->Apply(once);
BENCHMARK_CAPTURE(BM_HonestDialsPastTricklingSources, s5000_5s_v6, 5000, 5000ms, kV6)->Apply(once);

// Eight dials at once, each over a link of its own of `delay` each way and from a source of its own,
// with the net host's bound (or `deadline`), while `sources` sources hold one trickling handshake
// each (none: with nobody else about): how many connect, and how many of those reported connected
// the server never took (it gave their handshake's slot away).
void BM_SlowDialsPastTricklingSources(benchmark::State& state, size_t sources,
                                      std::chrono::milliseconds delay,
                                      std::chrono::milliseconds deadline = kBound) {
  constexpr size_t kDials = 8;
  for (auto _ : state) {
    Endpoint server = bind();
    Acceptor acceptor(server);
    const Sources at(sources, 3);
    std::optional<zor::testing::TricklingDialers> flood;
    if (sources > 0) {
      flood.emplace(server, at.from, 1);
      if (!flood->wait_all_admitted()) {
        state.SkipWithError("the trickling dialers were not all admitted");
        break;
      }
    }
    const Sources links_at(kDials, 9);
    std::vector<std::unique_ptr<zor::testing::SlowLink>> links;
    std::vector<Endpoint> clients;
    for (size_t i = 0; i < kDials; ++i) {
      links.push_back(
          std::make_unique<zor::testing::SlowLink>(server.local_addr(), delay, false, links_at.from[i]));
      clients.push_back(bind({}, {}));
    }
    std::vector<std::optional<Connection>> made(kDials);
    std::vector<std::thread> dials;
    for (size_t i = 0; i < kDials; ++i) {
      dials.emplace_back([&, i] {
        if (auto c = clients[i].connect(links[i]->addr(), server.public_key(), kAlpn, deadline_in(deadline)))
          made[i] = std::move(*c);
      });
    }
    for (auto& t : dials) t.join();
    // A handshake the server kept is taken within a trip of the link from the dial's end at most.
    std::this_thread::sleep_for(2 * delay + 100ms);
    int connected = 0, not_kept = 0;
    for (size_t i = 0; i < kDials; ++i) {
      if (!made[i]) continue;
      ++connected;
      if (!acceptor.took(clients[i].public_key())) ++not_kept;
    }
    state.counters["connected_pct"] = connected * 100.0 / kDials;
    state.counters["not_kept"] = not_kept;
  }
}
BENCHMARK_CAPTURE(BM_SlowDialsPastTricklingSources, quiet_1000ms, 0, 1000ms)->Apply(once);
BENCHMARK_CAPTURE(BM_SlowDialsPastTricklingSources, s64_300ms, 64, 300ms)->Apply(once);
BENCHMARK_CAPTURE(BM_SlowDialsPastTricklingSources, s64_600ms, 64, 600ms)->Apply(once);
// Three round trips of 2 s, the Retry's among them, are past the net host's bound: the handshake's
// own bound instead.
BENCHMARK_CAPTURE(BM_SlowDialsPastTricklingSources, s64_1000ms, 64, 1000ms, Limits{}.handshake_timeout)
    ->Apply(once);

// A hundred dials from one host to one endpoint, each under the bound; concurrent or one by one.
void BM_DialBurst(benchmark::State& state, bool concurrent) {
  constexpr int kDials = 100;
  for (auto _ : state) {
    Endpoint server = bind();
    Acceptor acceptor(server);
    Endpoint client = bind({}, {});
    std::atomic<int> ok{0};
    std::vector<double> took(kDials);
    auto dial = [&](int i) {
      const auto t1 = Clock::now();
      if (client.connect(server.local_addr(), server.public_key(), kAlpn, deadline_in(kBound))) ++ok;
      took[i] = ms_since(t1);
    };
    const auto t0 = Clock::now();
    if (concurrent) {
      std::vector<std::thread> dials;
      for (int i = 0; i < kDials; ++i) dials.emplace_back(dial, i);
      for (auto& t : dials) t.join();
    } else {
      for (int i = 0; i < kDials; ++i) dial(i);
    }
    state.counters["connected"] = ok.load();
    state.counters["all_ms"] = ms_since(t0);
    state.counters["dial_max_ms"] = *std::max_element(took.begin(), took.end());
  }
}
BENCHMARK_CAPTURE(BM_DialBurst, one_by_one, false)->Apply(once);
BENCHMARK_CAPTURE(BM_DialBurst, concurrent, true)->Apply(once);

// 256 streams the far side opened and never reads; a 1 MiB send on each, all at once, each timed
// out at 500 ms. Held: what the connection still holds for them afterwards.
void BM_NeverReadStreams(benchmark::State& state) {
  constexpr int kStreams = 256;
  constexpr size_t kSend = 1 << 20;
  for (auto _ : state) {
    Endpoint server = bind();
    Endpoint client = bind({}, {});
    auto c = client.connect(server.local_addr(), server.public_key(), kAlpn, deadline_in(kBound)).value();
    auto sc = server.accept(deadline_in(kBound)).value();
    std::vector<zor::quic::BiStream> far;  // the never-reading side's halves, kept open
    std::vector<zor::quic::BiStream> near;
    for (int i = 0; i < kStreams; ++i) {
      auto s = sc.open_bi(deadline_in(kBound)).value();
      (void)s.send.write_all(std::string_view("x"), deadline_in(kBound));
      far.push_back(std::move(s));
      near.push_back(c.accept_bi(deadline_in(kBound)).value());
    }
    const std::vector<uint8_t> block(kSend, 0x5a);
    std::atomic<int> timed_out{0};
    std::vector<std::thread> sends;
    for (auto& s : near) {
      sends.emplace_back([&] {
        if (!s.send.write_all(block, deadline_in(500ms))) ++timed_out;
      });
    }
    for (auto& t : sends) t.join();
    state.counters["sent_MiB"] = kStreams * kSend / double(1 << 20);
    state.counters["timed_out"] = timed_out.load();
    state.counters["held_after_MiB"] = static_cast<double>(c.send_bytes_held()) / (1 << 20);
  }
}
BENCHMARK(BM_NeverReadStreams)->Apply(once);

}  // namespace

BENCHMARK_MAIN();

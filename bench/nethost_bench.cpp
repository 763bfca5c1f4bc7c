// A net-host dial (connect, then the seed-proof exchange as dialer, then registration) beside a
// bare QUIC handshake to the same kind of endpoint in the same run, both over loopback. The far
// endpoint accepts on a thread of its own; for the dial it runs the acceptor's exchange, as a
// member's accept path does. Connections are kept open until the benchmark ends, so a close never
// overlaps the next handshake.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/peer/nethost_impl.hpp"
#include "daemon/peer/seedproofx.hpp"
#include "net/endpoint.hpp"

namespace {

using namespace zor;

std::vector<seedproofx::SubnetSeed> seeds() {
  return {seedproofx::SubnetSeed{"home", seedproofx::Bytes(32, 7), 1, std::nullopt}};
}

endpoint::NetEndpoint bind_endpoint() {
  auto ep = endpoint::NetEndpoint::bind(identity::signing_key_generate(), "127.0.0.1:0",
                                        {std::string(endpoint::NET_ALPN)});
  if (!ep) std::abort();
  return std::move(*ep);
}

// The far side: takes every connection, proving its subnet first when asked to.
class Far {
 public:
  explicit Far(bool exchange) : ep_(bind_endpoint()), exchange_(exchange) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Far() {
    ep_.close();
    thread_.join();
  }
  endpoint::PeerAddr addr() const { return ep_.addr(); }

 private:
  void serve() {
    auto own = seeds();
    for (;;) {
      auto conn = ep_.accept();
      if (!conn) return;
      if (exchange_) {
        opbound::OpBound bound(5000);
        (void)seedproofx::exchange(*conn, ep_.public_key(), seedproofx::MeetRole::Acceptor, own, nullptr,
                                   fields::Json(), bound);
      }
      held_.push_back(std::move(*conn));
    }
  }

  endpoint::NetEndpoint ep_;
  bool exchange_;
  std::vector<quic::Connection> held_;  // touched by the serving thread only
  std::thread thread_;
};

// Per-iteration times, reported as p50 and p99 in milliseconds beside the mean.
class Spread {
 public:
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void stop() {
    ms_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count());
  }
  void report(benchmark::State& state) {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state.counters["p50_ms"] = ms_[ms_.size() / 2];
    state.counters["p99_ms"] = ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)];
  }

 private:
  std::chrono::steady_clock::time_point t0_;
  std::vector<double> ms_;
};

void BM_QuicHandshake(benchmark::State& state) {
  Far far(false);
  auto near = bind_endpoint();
  std::vector<quic::Connection> held;
  Spread spread;
  for (auto _ : state) {
    spread.start();
    auto conn = near.connect_net(far.addr(), quic::deadline_in(std::chrono::milliseconds(5000)));
    spread.stop();
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    held.push_back(std::move(*conn));
  }
  spread.report(state);
  near.close();
}

void BM_NetHostDial(benchmark::State& state) {
  Far far(true);
  nethost::NetHostConfig cfg;
  cfg.seed_source = seeds;
  nethost::QuicNetHost host(bind_endpoint(), std::move(cfg));
  Spread spread;
  for (auto _ : state) {
    spread.start();
    auto d = host.dial(far.addr());
    spread.stop();
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      break;
    }
  }
  spread.report(state);
}

BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_NetHostDial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();

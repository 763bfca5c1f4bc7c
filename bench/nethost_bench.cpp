// A net-host dial (connect, then the seed-proof exchange as dialer, then registration) beside a
// bare QUIC handshake to the same kind of endpoint in the same run, both over loopback. The far
// endpoint accepts on a thread of its own; for the dial it runs the acceptor's exchange, as a
// member's accept path does. Connections are kept open until the benchmark ends, so a close never
// overlaps the next handshake.
//
// Beside them, what a host holds for streams nobody reads: a member opens 256 streams to it and
// sends 2 MiB on each; the resident growth once the sends have ended (after malloc_trim) and at
// its peak, beside the host's log budget, with the bytes the host's receive buffers and logs hold
// by their own count.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/peer/nethost_impl.hpp"
#include "daemon/peer/seedproofx.hpp"
#include "net/endpoint.hpp"
#include "platform/process.hpp"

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

// Resident bytes of this process.
double resident_mib() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

constexpr int kUnreadStreams = 256;
constexpr size_t kUnreadSend = size_t{2} << 20;
constexpr const char* kFarSenderEnv = "ZOR_BENCH_FAR_SENDER";

// The sending member, in a process of its own so that only the host's memory is measured: prints
// its address as one JSON line, takes the host's connection, sends 2 MiB on each of 256 streams of
// its own in 64 KiB writes, prints "sent" once every byte is acknowledged, and ends when its
// standard input does.
int far_sender() {
  auto far = bind_endpoint();
  std::printf("%s\n", fields::dump(endpoint_addr::to_json(far.addr())).c_str());
  std::fflush(stdout);
  auto conn = far.accept(quic::deadline_in(std::chrono::seconds(30)));
  if (!conn) return 1;
  const std::vector<uint8_t> piece(64 * 1024, 0x5a);
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kUnreadStreams; ++i) {
    senders.emplace_back([&] {
      auto s = conn->open_bi(quic::deadline_in(std::chrono::seconds(60)));
      if (!s) return void(++failed);
      for (size_t at = 0; at < kUnreadSend; at += piece.size()) {
        if (!s->send.write_all(piece, quic::deadline_in(std::chrono::seconds(60)))) return void(++failed);
      }
      if (!s->send.finish()) ++failed;
    });
  }
  for (auto& t : senders) t.join();
  while (conn->send_bytes_held() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("sent %d\n", failed.load());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void BM_UnreadPeerStreams(benchmark::State& state) {
  for (auto _ : state) {
    auto to_child = process::make_pipe().value();
    auto from_child = process::make_pipe().value();
    auto env = process::current_environment();
    process::env_set(env, kFarSenderEnv, "1");
    auto child = process::spawn({.program = "/proc/self/exe",
                                 .env = env,
                                 .in = process::Stdio::fd(to_child.first.get()),
                                 .out = process::Stdio::fd(from_child.second.get())});
    if (!child) {
      state.SkipWithError("the sending member did not start");
      break;
    }
    to_child.first.reset();
    from_child.second.reset();
    auto far_addr = endpoint_addr::from_json(fields::parse(read_line(from_child.first.get())).value());
    if (!far_addr) {
      state.SkipWithError("the sending member gave no address");
      break;
    }
    ::malloc_trim(0);
    const double before = resident_mib();
    auto near = bind_endpoint();
    std::atomic<bool> sampling{true};
    std::atomic<double> peak{before};
    std::atomic<uint64_t> recv_peak{0};
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak.load(), resident_mib());
        recv_peak = std::max(recv_peak.load(), near.recv_bytes_held());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    {
      nethost::QuicNetHost host(near, {});
      auto d = host.dial(*far_addr);
      if (!d) {
        state.SkipWithError(d.error().message().c_str());
      } else {
        const std::string sent = read_line(from_child.first.get());
        // Every stream the host entered is read to its end.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
          size_t open = 0;
          for (const auto& info : host.list_streams()) open += info.finished ? 0 : 1;
          if (open == 0 || std::chrono::steady_clock::now() > give_up) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::malloc_trim(0);
        state.counters["failed_sends"] = sent == "sent 0" ? 0 : 1;
        state.counters["rss_after_MiB"] = resident_mib() - before;
        state.counters["rss_peak_MiB"] = peak.load() - before;
        state.counters["log_MiB"] = static_cast<double>(host.log_bytes()) / (1 << 20);
        state.counters["budget_MiB"] = static_cast<double>(nethost::kDefaultLogBudget) / (1 << 20);
        state.counters["rows"] = static_cast<double>(host.list_streams().size());
        state.counters["recv_buffers_MiB"] = static_cast<double>(near.recv_bytes_held()) / (1 << 20);
        state.counters["recv_buffers_peak_MiB"] = static_cast<double>(recv_peak.load()) / (1 << 20);
      }
    }
    sampling = false;
    sampler.join();
    to_child.second.reset();
    (void)child->wait();
  }
}

BENCHMARK(BM_UnreadPeerStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_NetHostDial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kFarSenderEnv) != nullptr) return far_sender();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

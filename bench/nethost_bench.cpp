// A net-host dial (connect, then the seed-proof exchange as dialer, then registration) and a QUIC
// handshake of the endpoint alone (a connect), each beside a bare ngtcp2/GnuTLS handshake written
// against the libraries alone (barequic.hpp), which no change to the project moves; the two take
// turns in each iteration, over loopback, so the machine's load falls on both. The far endpoint
// accepts on a thread of its own; for the dial it runs the acceptor's exchange, as a member's accept
// path does. Connections are kept open until the benchmark ends, so a close never overlaps the next
// handshake.
//
// Beside them, what a host holds for streams nobody reads: a member opens 256 streams to it and
// sends 2 MiB on each; the resident growth once the sends have ended (after malloc_trim) and at
// its peak, beside the host's log budget, with the bytes the host's receive buffers and logs hold
// by their own count. And the same 256 streams behind a broker, each with a subscriber over the
// broker's socket that read 64 KiB and stopped: the same two figures beside the same budget.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "barequic.hpp"
#include "daemon/core/broker.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/ipc/transport.hpp"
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
  double p50() {
    std::sort(ms_.begin(), ms_.end());
    return ms_.empty() ? 0 : ms_[ms_.size() / 2];
  }
  void report(benchmark::State& state, const std::string& prefix = "") {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state.counters[prefix + "p50_ms"] = ms_[ms_.size() / 2];
    state.counters[prefix + "p99_ms"] = ms_[std::min(ms_.size() - 1, ms_.size() * 99 / 100)];
  }

 private:
  std::chrono::steady_clock::time_point t0_;
  std::vector<double> ms_;
};

// One bare handshake, timed into spread; false when it failed.
bool bare_handshake(bench::BareQuic& bare, Spread& spread) {
  spread.start();
  const bool ok = bare.handshake();
  spread.stop();
  return ok;
}

// The bare handshakes' p50 and p99 beside the benchmark's own, and its p50 over theirs.
void report_beside_bare(benchmark::State& state, Spread& own, Spread& bare) {
  own.report(state);
  bare.report(state, "bare_");
  if (bare.p50() > 0) state.counters["bare_p50_ratio"] = own.p50() / bare.p50();
}

void BM_QuicHandshake(benchmark::State& state) {
  Far far(false);
  auto near = bind_endpoint();
  std::vector<quic::Connection> held;
  bench::BareQuic bare;
  Spread spread, bare_spread;
  for (auto _ : state) {
    if (!bare_handshake(bare, bare_spread)) {
      state.SkipWithError("the bare handshake failed");
      break;
    }
    spread.start();
    auto conn = near.connect_net(far.addr(), quic::deadline_in(std::chrono::milliseconds(5000)));
    spread.stop();
    if (!conn) {
      state.SkipWithError(conn.error().message().c_str());
      break;
    }
    held.push_back(std::move(*conn));
  }
  report_beside_bare(state, spread, bare_spread);
  near.close();
}

void BM_NetHostDial(benchmark::State& state) {
  Far far(true);
  nethost::NetHostConfig cfg;
  cfg.seed_source = seeds;
  nethost::QuicNetHost host(bind_endpoint(), std::move(cfg));
  bench::BareQuic bare;
  Spread spread, bare_spread;
  for (auto _ : state) {
    if (!bare_handshake(bare, bare_spread)) {
      state.SkipWithError("the bare handshake failed");
      break;
    }
    spread.start();
    auto d = host.dial(far.addr());
    spread.stop();
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      break;
    }
  }
  report_beside_bare(state, spread, bare_spread);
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
constexpr const char* kWaitForGo = "wait";  // the far sender's mode that waits for "go"

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The sending member, in a process of its own so that only the host's memory is measured: prints
// its address as one JSON line, takes the host's connection, sends 2 MiB on each of 256 streams of
// its own in 64 KiB writes, prints "sent" once every byte is acknowledged, and ends when its
// standard input does. Waiting for go, it first opens the streams and sends one byte on each, says
// "opened", and sends the rest once a line comes in.
int far_sender(bool wait_for_go) {
  auto far = bind_endpoint();
  std::printf("%s\n", fields::dump(endpoint_addr::to_json(far.addr())).c_str());
  std::fflush(stdout);
  auto conn = far.accept(quic::deadline_in(std::chrono::seconds(30)));
  if (!conn) return 1;
  std::vector<quic::BiStream> opened;
  if (wait_for_go) {
    for (int i = 0; i < kUnreadStreams; ++i) {
      auto s = conn->open_bi(quic::deadline_in(std::chrono::seconds(60)));
      if (!s || !s->send.write_all(std::string_view("x"), quic::deadline_in(std::chrono::seconds(60)))) return 1;
      opened.push_back(std::move(*s));
    }
    std::printf("opened\n");
    std::fflush(stdout);
    (void)read_line(0);
  }
  const std::vector<uint8_t> piece(64 * 1024, 0x5a);
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kUnreadStreams; ++i) {
    senders.emplace_back([&, i] {
      std::optional<quic::BiStream> s;
      if (wait_for_go) {
        s = std::move(opened[static_cast<size_t>(i)]);
      } else if (auto o = conn->open_bi(quic::deadline_in(std::chrono::seconds(60)))) {
        s = std::move(*o);
      } else {
        return void(++failed);
      }
      for (size_t at = 0; at < kUnreadSend; at += piece.size()) {
        if (!s->send.write_all(piece, quic::deadline_in(std::chrono::minutes(10)))) return void(++failed);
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

// The far member's process, with its address once it has printed it; it ends when `to` closes.
struct FarMember {
  static std::optional<FarMember> start(const char* mode) {
    FarMember m;
    auto to_child = process::make_pipe().value();
    auto from_child = process::make_pipe().value();
    auto env = process::current_environment();
    process::env_set(env, kFarSenderEnv, mode);
    auto child = process::spawn({.program = "/proc/self/exe",
                                 .env = env,
                                 .in = process::Stdio::fd(to_child.first.get()),
                                 .out = process::Stdio::fd(from_child.second.get())});
    if (!child) return std::nullopt;
    m.child.emplace(std::move(*child));
    m.to = std::move(to_child.second);
    m.from = std::move(from_child.first);
    auto addr = fields::parse(read_line(m.from.get()));
    if (!addr) return std::nullopt;
    auto parsed = endpoint_addr::from_json(*addr);
    if (!parsed) return std::nullopt;
    m.addr = std::move(*parsed);
    return m;
  }
  FarMember() = default;
  FarMember(FarMember&&) = default;
  ~FarMember() {
    to.reset();
    if (child) (void)child->wait();
  }
  std::optional<process::Child> child;
  UniqueFd to, from;
  endpoint::PeerAddr addr;
};

// The process's resident growth over `before`, sampled every 5 ms until it stops, and its peak.
class Resident {
 public:
  explicit Resident(std::function<void()> also = {}) : also_(std::move(also)) {
    ::malloc_trim(0);
    before_ = resident_mib();
    peak_ = before_;
    sampler_ = std::thread([this] {
      while (sampling_) {
        peak_ = std::max(peak_.load(), resident_mib());
        if (also_) also_();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~Resident() { stop(); }
  void stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }
  double peak() const { return peak_.load() - before_; }
  // After malloc_trim, so what the allocator keeps free is not counted.
  double now() const {
    ::malloc_trim(0);
    return resident_mib() - before_;
  }

 private:
  std::function<void()> also_;
  double before_ = 0;
  std::atomic<double> peak_{0};
  std::atomic<bool> sampling_{true};
  std::thread sampler_;
};

// Waits until every stream the host entered has been read to its end, or two minutes have passed.
void wait_all_finished(nethost::QuicNetHost& host) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    size_t open = 0;
    for (const auto& info : host.list_streams()) open += info.finished ? 0 : 1;
    if (open == 0 || std::chrono::steady_clock::now() > give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void BM_UnreadPeerStreams(benchmark::State& state) {
  for (auto _ : state) {
    auto far = FarMember::start("1");
    if (!far) {
      state.SkipWithError("the sending member did not start");
      break;
    }
    std::optional<endpoint::NetEndpoint> near;
    std::atomic<bool> bound{false};
    std::atomic<uint64_t> recv_peak{0};
    Resident rss([&] {
      if (bound) recv_peak = std::max(recv_peak.load(), near->recv_bytes_held());
    });
    near.emplace(bind_endpoint());
    bound = true;
    {
      nethost::QuicNetHost host(*near, {});
      auto d = host.dial(far->addr);
      if (!d) {
        state.SkipWithError(d.error().message().c_str());
      } else {
        const std::string sent = read_line(far->from.get());
        wait_all_finished(host);
        state.counters["failed_sends"] = sent == "sent 0" ? 0 : 1;
        state.counters["rss_after_MiB"] = rss.now();
        state.counters["rss_peak_MiB"] = rss.peak();
        state.counters["log_MiB"] = static_cast<double>(host.budget_bytes()) / (1 << 20);
        state.counters["budget_MiB"] = static_cast<double>(nethost::kDefaultLogBudget) / (1 << 20);
        state.counters["rows"] = static_cast<double>(host.list_streams().size());
        state.counters["recv_buffers_MiB"] = static_cast<double>(near->recv_bytes_held()) / (1 << 20);
        state.counters["recv_buffers_peak_MiB"] = static_cast<double>(recv_peak.load()) / (1 << 20);
      }
    }
  }
}

// A broker client over the real socket that subscribes to one stream, reads the first 64 KiB the
// broker writes it and then reads nothing more.
struct StalledClient {
  explicit StalledClient(const std::string& socket) {
    auto s = transport::connect_as_brain(socket);
    if (!s) return;
    stream = std::move(*s);
    ok = true;
  }
  bool subscribe(uint64_t stream_id) {
    auto env = frame::Envelope::make(std::string(msg::kind::kNetStreamSubscribe),
                                     fields::Json{{"stream_id", stream_id}, {"from_seq", 0}});
    return ok && codec::write_frame(stream, env).has_value();
  }
  // Reads what is there without waiting, up to the 64 KiB; true once they are all read.
  bool read_some() {
    while (got < kTaken) {
      std::array<char, 16384> buf{};
      ssize_t n = ::recv(stream.fd(), buf.data(), std::min(buf.size(), kTaken - got), MSG_DONTWAIT);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  static constexpr size_t kTaken = 64 * 1024;
  FdStream stream;
  bool ok = false;
  size_t got = 0;
};

// The host behind a broker, its far member sending 2 MiB on each of 256 streams, each stream with a
// subscriber over the broker's socket that read 64 KiB and stopped: the resident growth once every
// stream has ended (after malloc_trim) and at its peak, beside the host's budget and what it
// counts. The broker's bound on a write to a client is raised past the run, so that no stalled
// client is cut off before the figures are taken: they are what the host holds for subscribers
// that may still read again.
void BM_StalledStreamSubscribers(benchmark::State& state, std::chrono::milliseconds send_bound) {
  for (auto _ : state) {
    auto far = FarMember::start(kWaitForGo);
    if (!far) {
      state.SkipWithError("the sending member did not start");
      break;
    }
    const std::string effects = fmt::format("/tmp/zor-bench-effects-{}.log", ::getpid());
    const std::string socket = fmt::format("zor-bench-stalled-{}.sock", ::getpid());
    Resident rss;
    {
      auto host = std::make_shared<nethost::QuicNetHost>(bind_endpoint(), nethost::NetHostConfig{});
      broker::Tuning tuning;
      tuning.send_timeout = send_bound;
      auto bound = broker::Broker::bind_with(socket, effects, host, broker::kOutputRingCapacity, tuning);
      if (!bound) {
        state.SkipWithError(bound.error().message().c_str());
        break;
      }
      std::thread serving([b = *bound] { (void)broker::Broker::serve(b); });
      auto d = host->dial(far->addr);
      if (!d || read_line(far->from.get()) != "opened") {
        state.SkipWithError("the far member's streams did not open");
      } else {
        std::vector<uint64_t> ids;
        while (ids.size() < static_cast<size_t>(kUnreadStreams)) {
          ids.clear();
          for (const auto& info : host->list_streams()) ids.push_back(info.stream_id);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::vector<std::unique_ptr<StalledClient>> clients;
        for (uint64_t id : ids) {
          clients.push_back(std::make_unique<StalledClient>(socket));
          (void)clients.back()->subscribe(id);
        }
        (void)::write(far->to.get(), "go\n", 3);
        // Each client takes its first 64 KiB as they come, until every stream has ended.
        std::atomic<bool> ended{false};
        std::string sent;
        std::thread waiting([&] {
          sent = read_line(far->from.get());
          wait_all_finished(*host);
          ended = true;
        });
        size_t stalled = 0;
        for (bool last = false; stalled < clients.size() && !last;) {
          last = ended.load();
          stalled = 0;
          for (auto& c : clients) stalled += c->read_some() ? 1 : 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiting.join();
        state.counters["failed_sends"] = sent == "sent 0" ? 0 : 1;
        state.counters["took_64KiB"] = static_cast<double>(stalled);
        state.counters["rss_after_MiB"] = rss.now();
        state.counters["rss_peak_MiB"] = rss.peak();
        state.counters["held_MiB"] = static_cast<double>(host->budget_bytes()) / (1 << 20);
        state.counters["budget_MiB"] = static_cast<double>(nethost::kDefaultLogBudget) / (1 << 20);
      }
      (void)(*bound)->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      serving.join();
      (void)host->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }
    std::remove(effects.c_str());
  }
}

BENCHMARK(BM_UnreadPeerStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_StalledStreamSubscribers, held, std::chrono::milliseconds(std::chrono::minutes(10)))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_StalledStreamSubscribers, cut_at_5s, broker::kClientStale)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_NetHostDial)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  if (const char* mode = std::getenv(kFarSenderEnv)) return far_sender(std::string_view(mode) == kWaitForGo);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

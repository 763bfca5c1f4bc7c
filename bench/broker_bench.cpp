// The session broker end to end over its local socket, each beside its baseline in the same run:
// - output throughput: a child writes 256 MiB into its terminal and a controller client receives
//   it as "output" events, alone and with 8 and 32 viewers attached, beside a bare read of the same
//   child's terminal; "ratio" is the broker's time over the bare time;
// - keystroke round trip: one "input" frame to the "output" event that echoes it (p50, p99 in
//   microseconds), beside writing the byte into a bare terminal and reading its echo.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "daemon/core/broker.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/ipc/transport.hpp"
#include "platform/process.hpp"
#include "proto/base64.hpp"

namespace {

using namespace std::chrono;
using zor::frame::Envelope;
using Json = zor::fields::Json;

constexpr uint64_t kBytes = uint64_t{256} << 20;
constexpr int kRoundTrips = 2000;

const std::string kWriter = "read x; exec head -c " + std::to_string(kBytes) + " /dev/zero";
const std::string kEcho = "stty raw -echo; printf R; exec cat";

double g_bare_output_seconds = 0;

std::shared_ptr<zor::broker::Broker>& broker() {
  static std::shared_ptr<zor::broker::Broker> b = [] {
    auto bound = zor::broker::Broker::bind(
        "zor-bench-broker-" + std::to_string(::getpid()) + ".sock");
    if (!bound) {
      std::fprintf(stdout, "bind failed: %s\n", bound.error().message().c_str());
      std::exit(1);
    }
    std::thread([b = *bound] { (void)zor::broker::Broker::serve(b); }).detach();
    return *bound;
  }();
  return b;
}

struct Client {
  Client() {
    auto s = zor::transport::connect("zor-bench-broker-" + std::to_string(::getpid()) + ".sock");
    if (!s) std::exit(1);
    stream = std::move(*s);
    (void)zor::transport::send_hello(stream, zor::frame::Role::Brain);
  }
  void send(std::string_view kind, Json payload) {
    (void)zor::codec::write_frame(stream, Envelope::make(std::string(kind), std::move(payload)));
  }
  std::optional<Envelope> recv() {
    auto e = zor::codec::read_frame(stream);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  std::optional<Envelope> recv_kind(std::string_view kind) {
    while (auto e = recv()) {
      if (e->kind == kind) return e;
    }
    return std::nullopt;
  }
  uint64_t spawn(const std::string& script) {
    send("spawn", Json{{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}});
    auto e = recv_kind("spawned");
    return e ? e->payload.at("session_id").get<uint64_t>() : 0;
  }
  void input(uint64_t sid, std::string_view bytes) {
    send("input", Json{{"session_id", sid}, {"data_b64", zor::base64::encode(bytes)}});
  }
  zor::FdStream stream;
};

// Output bytes until "exit": the encoded length stands for the bytes, without decoding them.
uint64_t drain_until_exit(Client& c, uint64_t sid) {
  uint64_t bytes = 0;
  while (auto e = c.recv()) {
    if (e->kind == "output" && e->payload.at("session_id") == sid) {
      bytes += e->payload.at("data_b64").get_ref<const std::string&>().size() / 4 * 3;
    } else if ((e->kind == "exit" || e->kind == "viewer_evicted") && e->payload.at("session_id") == sid) {
      break;
    }
  }
  return bytes;
}

struct BarePty {
  explicit BarePty(const std::string& script) {
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    auto c = zor::process::spawn({.program = "/bin/sh",
                                  .args = {"-c", script},
                                  .in = zor::process::Stdio::fd(slave),
                                  .out = zor::process::Stdio::fd(slave),
                                  .err = zor::process::Stdio::fd(slave)});
    ::close(slave);
    if (c) child.emplace(std::move(*c));
  }
  ~BarePty() {
    if (child) (void)child->kill(SIGKILL);
    if (master >= 0) ::close(master);
    if (child) (void)child->wait();
  }
  // Reads until the byte arrives; false at end of stream.
  bool read_until(char want) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (std::find(buf, buf + n, want) != buf + n) return true;
    }
  }
  int master = -1;
  std::optional<zor::process::Child> child;
};

void BM_BarePtyOutput(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = steady_clock::now();
    BarePty p(kWriter);
    if (::write(p.master, "\n", 1) != 1) state.SkipWithError("write failed");
    char buf[8192];
    uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(p.master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
    g_bare_output_seconds = duration<double>(steady_clock::now() - start).count();
    state.counters["delivered_MiB"] = static_cast<double>(total >> 20);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

void BM_BrokerOutput(benchmark::State& state) {
  const auto viewers = static_cast<int>(state.range(0));
  broker();
  for (auto _ : state) {
    Client controller;
    const auto start = steady_clock::now();
    const uint64_t sid = controller.spawn(kWriter);
    std::vector<std::thread> watchers;
    std::atomic<int> subscribed{0};
    std::atomic<uint64_t> viewer_bytes{0};
    for (int i = 0; i < viewers; ++i) {
      watchers.emplace_back([&] {
        Client v;
        v.send("subscribe", Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
        (void)v.recv_kind("subscribed");
        ++subscribed;
        viewer_bytes += drain_until_exit(v, sid);
      });
    }
    while (subscribed.load() < viewers) std::this_thread::yield();
    controller.input(sid, "\n");
    const uint64_t got = drain_until_exit(controller, sid);
    for (auto& t : watchers) t.join();
    const double seconds = duration<double>(steady_clock::now() - start).count();
    state.counters["delivered_MiB"] = static_cast<double>(got >> 20);
    if (viewers > 0) state.counters["viewer_avg_MiB"] = static_cast<double>((viewer_bytes.load() / viewers) >> 20);
    if (g_bare_output_seconds > 0) state.counters["ratio"] = seconds / g_bare_output_seconds;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_BarePtyEcho(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    BarePty p(kEcho);
    if (!p.read_until('R')) state.SkipWithError("no ready marker");
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = steady_clock::now();
      if (::write(p.master, "x", 1) != 1 || !p.read_until('x')) {
        state.SkipWithError("echo lost");
        break;
      }
      us.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
  }
  report_percentiles(state, us);
}

void BM_BrokerKeystroke(benchmark::State& state) {
  broker();
  std::vector<double> us;
  for (auto _ : state) {
    Client c;
    const uint64_t sid = c.spawn(kEcho);
    auto until = [&](char want) {
      while (auto e = c.recv_kind("output")) {
        auto bytes = zor::base64::decode(e->payload.at("data_b64").get<std::string>());
        if (bytes && bytes->find(want) != std::string::npos) return true;
      }
      return false;
    };
    if (!until('R')) state.SkipWithError("no ready marker");
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = steady_clock::now();
      c.input(sid, "x");
      if (!until('x')) {
        state.SkipWithError("echo lost");
        break;
      }
      us.push_back(duration<double, std::micro>(steady_clock::now() - start).count());
    }
    c.send("kill", Json{{"session_id", sid}});
    (void)c.recv_kind("exit");
  }
  report_percentiles(state, us);
}

BENCHMARK(BM_BarePtyOutput)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrokerOutput)->Arg(0)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BarePtyEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrokerKeystroke)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zor::ignore_sigpipe();
  // A private home for the broker's effect journal.
  char home[] = "/tmp/zor-bench-home-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("ZOR_HOME", home, 1);
  // The broker traces every output chunk and input write on stderr; the figures go to stdout.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home);
  return 0;
}

// The brain client against the session broker, each figure beside its baseline in the same run
// (p50 and p99 in microseconds):
// - keystroke round trip: Brain::inject of one byte to the "output" that echoes it, beside writing
//   the byte into a bare terminal running the same child and reading its echo;
// - handoff: Brain::handoff of a running session until its "subscribed" arrives, beside a bare
//   reconnect that sends one "sessions" request and reads its reply.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_broker.hpp"
#include "bench_support.hpp"
#include "daemon/core/broker.hpp"
#include "daemon/host/brain.hpp"

namespace {

using namespace std::chrono;
namespace brain = zor::brain;
using zor::bench::BarePty;
using zor::bench::report_percentiles;

constexpr int kRoundTrips = 2000;
constexpr int kHandoffs = 1000;

// The child waits for a first byte before it prints its ready marker, so the marker cannot come
// before "spawned" whatever order the broker writes them in.
const std::string kEcho = "stty raw -echo; head -c 1 >/dev/null; printf R; exec cat";

const std::string& socket_name() { return zor::bench::bench_broker("zor-bench-brain-"); }

void serve_broker() { (void)socket_name(); }

double micros_since(steady_clock::time_point start) {
  return duration<double, std::micro>(steady_clock::now() - start).count();
}

void BM_BarePtyEcho(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    BarePty p(kEcho);
    if (::write(p.master, "\n", 1) != 1 || !p.read_until('R')) {
      state.SkipWithError("no ready marker");
      return;
    }
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = steady_clock::now();
      if (::write(p.master, "x", 1) != 1 || !p.read_until('x')) {
        state.SkipWithError("echo lost");
        return;
      }
      us.push_back(micros_since(start));
    }
  }
  report_percentiles(state, us);
}

// A cold-started brain with a spawned session of the echoing child, past its ready marker.
std::optional<brain::Brain> echo_session(benchmark::State& state) {
  auto b = brain::Brain::cold_start(socket_name(), brain::now_ms());
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return std::nullopt;
  }
  auto s = b->spawn_and_attach(zor::msg::SpawnReq{"/bin/sh", {"-c", kEcho}, 24, 80, "", {}, {}, {}});
  std::string acc;
  if (!s || !b->inject("\n") || !b->wait_for_output("R", acc)) {
    state.SkipWithError("no ready marker");
    return std::nullopt;
  }
  return std::move(*b);
}

void BM_BrainKeystroke(benchmark::State& state) {
  serve_broker();
  std::vector<double> us;
  for (auto _ : state) {
    auto b = echo_session(state);
    if (!b) return;
    for (int i = 0; i < kRoundTrips; ++i) {
      std::string acc;
      const auto start = steady_clock::now();
      if (!b->inject("x") || !b->wait_for_output("x", acc)) {
        state.SkipWithError("echo lost");
        return;
      }
      us.push_back(micros_since(start));
    }
    (void)b->kill();
  }
  report_percentiles(state, us);
}

// The floor of any reconnect: connect, hello, one request and its reply.
void BM_BareReconnect(benchmark::State& state) {
  serve_broker();
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kHandoffs; ++i) {
      const auto start = steady_clock::now();
      auto b = brain::Brain::cold_start(socket_name(), brain::now_ms());
      if (!b || !b->sessions()) {
        state.SkipWithError("sessions failed");
        return;
      }
      us.push_back(micros_since(start));
    }
  }
  report_percentiles(state, us);
}

void BM_BrainHandoff(benchmark::State& state) {
  serve_broker();
  std::vector<double> us;
  for (auto _ : state) {
    auto first = echo_session(state);
    if (!first) return;
    auto snap = first->snapshot();
    std::optional<brain::Brain> b = std::move(*first);
    for (int i = 0; i < kHandoffs; ++i) {
      const auto start = steady_clock::now();
      b.reset();
      auto next = brain::Brain::handoff(socket_name(), snap, brain::now_ms());
      if (!next) {
        state.SkipWithError(next.error().message().c_str());
        return;
      }
      for (;;) {
        auto ev = next->next_event();
        if (!ev) {
          state.SkipWithError(ev.error().message().c_str());
          return;
        }
        if (std::holds_alternative<brain::event::Subscribed>(*ev)) break;
      }
      us.push_back(micros_since(start));
      snap = next->snapshot();
      b.emplace(std::move(*next));
    }
    (void)b->kill();
  }
  report_percentiles(state, us);
}

BENCHMARK(BM_BarePtyEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrainKeystroke)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareReconnect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrainHandoff)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zor::bench::run_in_private_home(argc, argv, zor::bench::end_bench_broker);
}

// The brain client against the session broker, each figure beside its baseline in the same run
// (p50 and p99 in microseconds):
// - keystroke round trip: Brain::inject of one byte to the "output" that echoes it, beside writing
//   the byte into a bare terminal running the same child and reading its echo;
// - handoff: Brain::handoff of a running session until its "subscribed" arrives, beside a bare
//   reconnect that sends one "sessions" request and reads its reply;
// - marker wait: Brain::wait_for_output for a marker after about 4 MiB of "CCC-<n>" lines, beside a
//   reader that takes the same events with next_event and searches only the bytes each one adds
//   (milliseconds from the go to the marker, and MB/s of output).
#include <unistd.h>

#include <algorithm>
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

// The child waits for a go byte, then prints its lines and the marker, and stays.
constexpr int kFloodLines = 350000;  // about 4 MiB with the terminal's CR LF line ends
const std::string kMarker = "CCC-MARK";
const std::string kFlood = "head -c 1 >/dev/null; seq -f 'CCC-%.0f' 1 " + std::to_string(kFloodLines) +
                           "; printf CCC-MARK; exec sleep 600";

// Times one wait for the marker after the flood: reads an attached session's output with `wait`,
// from the go byte to the marker, and reports its time and rate.
template <class Wait>
void time_flood(benchmark::State& state, Wait&& wait) {
  serve_broker();
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = brain::Brain::cold_start(socket_name(), brain::now_ms());
    if (!b || !b->spawn_and_attach(zor::msg::SpawnReq{"/bin/sh", {"-c", kFlood}, 24, 80, "", {}, {}, {}})) {
      state.SkipWithError("no session");
      return;
    }
    std::string acc;
    const auto start = steady_clock::now();
    if (!b->inject("\n") || !wait(*b, acc)) {
      state.SkipWithError("no marker");
      return;
    }
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
    bytes = acc.size();
    (void)b->kill();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["ms"] = ms[ms.size() / 2];
  state.counters["MB_per_s"] = static_cast<double>(bytes) / 1e3 / ms[ms.size() / 2];
  state.counters["output_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

void BM_BrainMarkerWait(benchmark::State& state) {
  time_flood(state, [](brain::Brain& b, std::string& acc) { return b.wait_for_output(kMarker, acc).has_value(); });
}

// The floor: the same events, each searched only where it can complete the marker.
void BM_NewBytesReader(benchmark::State& state) {
  time_flood(state, [](brain::Brain& b, std::string& acc) {
    for (;;) {
      auto ev = b.next_event();
      if (!ev) return false;
      const auto* out = std::get_if<brain::event::Output>(&*ev);
      if (!out) continue;
      const size_t from = acc.size() - std::min(acc.size(), kMarker.size() - 1);
      acc += out->data;
      if (acc.find(kMarker, from) != std::string::npos) return true;
    }
  });
}

BENCHMARK(BM_BarePtyEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrainKeystroke)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BareReconnect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrainHandoff)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_NewBytesReader)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BrainMarkerWait)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zor::bench::run_in_private_home(argc, argv, zor::bench::end_bench_broker);
}

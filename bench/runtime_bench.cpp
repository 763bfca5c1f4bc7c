// The fixed cost of one bounded run of /bin/true (split, spawn in a new session, reader threads,
// pidfd polling, reaping), beside a bare posix_spawn + waitpid of the same program in the same run.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "runtime/runtime.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

void BM_BoundedRunTrue(benchmark::State& state) {
  const zor::runtime::TemplateVars vars;
  for (auto _ : state) {
    auto out = zor::runtime::run_command("/bin/true", vars, 30s, std::nullopt);
    if (!out || !out->success()) {
      state.SkipWithError("bounded run failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["runs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareSpawnWaitTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    benchmark::DoNotOptimize(st);
  }
  state.counters["runs/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_BoundedRunTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpawnWaitTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

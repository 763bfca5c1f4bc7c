// The fixed cost of one bounded run of /bin/true (split, spawn in a new session, reader threads,
// pidfd polling, reaping), beside a bare posix_spawn + waitpid of the same program in the same run.
// And the memory of a bounded run whose child prints 400 MiB, beside a bare drain of the same
// child's pipe into a 64 KiB buffer: the growth of the process's peak resident size during each.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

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

constexpr const char* kLoud = "head -c 419430400 /dev/zero";  // 400 MiB on standard output

double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_BareDrainOfLoudChild(benchmark::State& state) {
  const double before = peak_rss_mib();
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, fds[0]);
    char sh[] = "/bin/sh", c[] = "-c";
    std::string cmd = kLoud;
    char* argv[] = {sh, c, cmd.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, sh, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      state.SkipWithError("posix_spawn failed");
      break;
    }
    static char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - before;
}

void BM_BoundedRunOfLoudChild(benchmark::State& state) {
  const zor::runtime::TemplateVars vars;
  const double before = peak_rss_mib();
  size_t kept = 0;
  for (auto _ : state) {
    auto out = zor::runtime::run_command(kLoud, vars, 300s, std::nullopt);
    if (!out || !out->success()) {
      state.SkipWithError("bounded run failed");
      break;
    }
    kept = out->stdout.size();
  }
  state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - before;
  state.counters["kept_MiB"] = double(kept) / (1024.0 * 1024.0);
}

}  // namespace

BENCHMARK(BM_BareDrainOfLoudChild)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedRunOfLoudChild)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedRunTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSpawnWaitTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

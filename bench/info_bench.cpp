// Locked info.json updates per second from one thread and from 8 threads contending for one
// record, and lock-free read_info, on the real disk (a folder under the system temp folder).
// Every update is measured twice in the same run: with the flushes to disk that write_atomic
// always makes, and with them swapped out, which is the figure a non-durable write would reach.
// The bare baseline is write_atomic of the same bytes without the lock or the JSON work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "store/atomic.hpp"
#include "store/info.hpp"

namespace {

namespace fs = std::filesystem;
using zor::info::InfoJson;

fs::path g_perch;

// Argument 0 swaps the flushes out. Thread 0 installs the swap before the loop's start barrier
// and removes it after the end barrier, so no write runs while the table changes.
void set_flushes(std::optional<zor::atomic::ScopedOps>& off, const benchmark::State& state) {
  if (state.thread_index() == 0 && state.range(0) == 0) {
    off.emplace(zor::atomic::Ops{.sync = [](int) -> zor::IoResult<void> { return {}; }});
  }
}

void BM_InfoLockedUpdate(benchmark::State& state) {
  std::optional<zor::atomic::ScopedOps> flushes;
  set_flushes(flushes, state);
  uint64_t n = 0;
  for (auto _ : state) {
    auto ok = zor::info::set_last_active_ms(g_perch, ++n);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  state.counters["updates/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareAtomicWrite(benchmark::State& state) {
  const std::string bytes = zor::info::render(InfoJson::make("quill", "epoch-ms:1", 1, "1", "live_agent"));
  fs::path target = g_perch / ("bare-" + std::to_string(state.thread_index()) + ".json");
  std::optional<zor::atomic::ScopedOps> flushes;
  set_flushes(flushes, state);
  for (auto _ : state) {
    auto ok = zor::atomic::write_atomic(target, bytes);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
  state.counters["writes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReadInfo(benchmark::State& state) {
  for (auto _ : state) {
    auto r = zor::info::read_info(g_perch);
    if (!r) state.SkipWithError("read_info gave none");
    benchmark::DoNotOptimize(r);
  }
  state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "zor-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  g_perch = tmpl;
  InfoJson record = InfoJson::make("quill", "epoch-ms:1700000000000", 4242, "1", "live_agent");
  record.status = "online";
  if (!zor::info::write_info(g_perch, record)) return 1;

  benchmark::RegisterBenchmark("read_info", BM_ReadInfo)->UseRealTime();
  for (auto* b : {benchmark::RegisterBenchmark("info_locked_update", BM_InfoLockedUpdate),
                  benchmark::RegisterBenchmark("bare_atomic_write", BM_BareAtomicWrite)}) {
    b->ArgName("fsync")->Arg(1)->Arg(0)->Threads(1)->Threads(8)->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_perch, ec);
  return 0;
}

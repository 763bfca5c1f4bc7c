// Effect journal runs per second: a durable run (two lines, each forced to disk) beside the bare
// cost of two appends with fdatasync on the same file system, and a session-input run, which never
// touches the file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "daemon/core/effect.hpp"

namespace {

namespace fs = std::filesystem;
using zor::effect::EffectJournal;
using zor::effect::EffectKind;

struct TempFolder {
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "zor-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : fs::temp_directory_path().string();
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void run_journal(benchmark::State& state, EffectKind kind) {
  TempFolder dir;
  auto journal = EffectJournal::open(dir.path / "daemon-effects.log");
  if (!journal) {
    state.SkipWithError(journal.error().message().c_str());
    return;
  }
  uint64_t op = 0;
  for (auto _ : state) {
    auto r = (*journal)->run(0, ++op, kind, []() -> zor::IoResult<void> { return {}; });
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_JournalRunDurable(benchmark::State& state) { run_journal(state, EffectKind::NetSend); }
void BM_JournalRunPty(benchmark::State& state) { run_journal(state, EffectKind::Pty); }

void BM_BareAppendSync(benchmark::State& state) {
  TempFolder dir;
  int fd = ::open((dir.path / "bare.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  uint64_t op = 0;
  for (auto _ : state) {
    ++op;
    std::string pending = fmt::format("PENDING 0 {} net-send\n", op), done = fmt::format("DONE 0 {}\n", op);
    benchmark::DoNotOptimize(::write(fd, pending.data(), pending.size()));
    ::fdatasync(fd);
    benchmark::DoNotOptimize(::write(fd, done.data(), done.size()));
    ::fdatasync(fd);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareAppendSync)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalRunDurable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalRunPty)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

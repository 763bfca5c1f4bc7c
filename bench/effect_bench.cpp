// Effect journal runs per second: durable runs (two lines, each on disk before run goes on) from 1
// and from 8 threads sharing one journal, beside the bare cost of one append with fdatasync on the
// same file system, and a session-input run, which never touches the file. Lines that wait while a
// flush is under way share the next one, so 8 threads should finish many runs per bare append.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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

// One journal for all threads of a run: thread 0 opens it before the start barrier and closes it
// after the stop barrier; the others touch it only between the two.
std::unique_ptr<TempFolder> g_dir;
std::shared_ptr<EffectJournal> g_journal;

void run_journal(benchmark::State& state, EffectKind kind) {
  if (state.thread_index() == 0) {
    g_dir = std::make_unique<TempFolder>();
    auto journal = EffectJournal::open(g_dir->path / "daemon-effects.log");
    if (!journal) state.SkipWithError(journal.error().message().c_str());
    g_journal = journal ? *journal : nullptr;
  }
  // Keys of different threads never meet.
  uint64_t op = static_cast<uint64_t>(state.thread_index()) << 40;
  for (auto _ : state) {
    if (!g_journal) break;
    auto r = g_journal->run(0, ++op, kind, []() -> zor::IoResult<void> { return {}; });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_journal.reset();
    g_dir.reset();
  }
}

void BM_JournalRunDurable(benchmark::State& state) { run_journal(state, EffectKind::NetSend); }
void BM_JournalRunPty(benchmark::State& state) { run_journal(state, EffectKind::Pty); }

// The floor of one durable line: an append and its fdatasync, one thread.
void BM_BareAppendSync(benchmark::State& state) {
  TempFolder dir;
  int fd = ::open((dir.path / "bare.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  uint64_t op = 0;
  for (auto _ : state) {
    std::string line = fmt::format("DONE 0 {}\n", ++op);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::fdatasync(fd);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareAppendSync)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_JournalRunDurable)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(BM_JournalRunPty)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

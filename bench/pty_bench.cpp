// Terminal output throughput: a child writes 256 MiB into its terminal and the session's output
// reader hands it to a callback, beside a bare openpty + read loop over the same child output in the
// same run. The surface should stay within 10% of the bare terminal.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/process.hpp"
#include "term/pty.hpp"
#include "term/reader.hpp"

namespace {

constexpr int64_t kBytes = int64_t{256} << 20;

zor::pty::PtyCommand writer_command() {
  return {.program = "/usr/bin/head", .args = {"-c", std::to_string(kBytes), "/dev/zero"}};
}

void BM_SurfaceReader(benchmark::State& state) {
  zor::tasks::TaskGroup tasks;
  for (auto _ : state) {
    auto surface = zor::pty::PtySurface::open(writer_command(), zor::pty::pty_size(24, 80));
    if (!surface) {
      state.SkipWithError(surface.error().message().c_str());
      return;
    }
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool ended = false;
      uint64_t bytes = 0;
    };
    auto done = std::make_shared<Done>();
    // Destroyed on the reader thread when it ends.
    auto guard = std::shared_ptr<Done>(done.get(), [done](Done*) {
      std::lock_guard lock(done->mu);
      done->ended = true;
      done->cv.notify_all();
    });
    auto h = zor::reader::spawn_output_reader(tasks, **surface, [guard](std::span<const std::byte> chunk) {
      guard->bytes += chunk.size();  // only the reader thread touches it until it ends
    });
    guard.reset();
    (void)(*surface)->wait();
    std::unique_lock lock(done->mu);
    done->cv.wait(lock, [&] { return done->ended; });
    if (done->bytes != static_cast<uint64_t>(kBytes)) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_BareOpenptyRead(benchmark::State& state) {
  std::vector<char> buf(8192);
  for (auto _ : state) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("openpty failed");
      return;
    }
    auto cmd = writer_command();
    auto child = zor::process::spawn({.program = cmd.program,
                                      .args = cmd.args,
                                      .in = zor::process::Stdio::fd(slave),
                                      .out = zor::process::Stdio::fd(slave),
                                      .err = zor::process::Stdio::fd(slave)});
    ::close(slave);
    if (!child) {
      ::close(master);
      state.SkipWithError(child.error().message().c_str());
      return;
    }
    uint64_t total = 0;
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
    ::close(master);
    (void)child->wait();
    if (total != static_cast<uint64_t>(kBytes)) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_BareOpenptyRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SurfaceReader)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

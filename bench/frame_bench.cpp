// Frame write+read over a socketpair, beside a raw write/read of the same bytes over the same
// socketpair. A reader thread drains the other end so neither side blocks on a full buffer.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "daemon/ipc/codec.hpp"
#include "platform/fd.hpp"

namespace {

using zor::FdStream;
using zor::UniqueFd;

// Both ends stay open for the whole benchmark, so iterations share one connection and each must
// read exactly what it wrote.
struct Pair {
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    a = FdStream(UniqueFd(fds[0]));
    b = FdStream(UniqueFd(fds[1]));
  }
  FdStream a, b;
};

// Sizes the payload so the JSON text comes to body bytes: the empty envelope takes 51, so 100
// leaves 49 x's. A body below 51 would wrap the unsigned subtraction.
zor::frame::Envelope envelope_of(size_t body) {
  const size_t overhead = std::string(R"({"protocol_version":1,"kind":"output","payload":""})").size();
  return zor::frame::Envelope::make("output", std::string(body - overhead, 'x'));
}

void BM_FrameWriteRead(benchmark::State& state) {
  Pair p;
  auto env = envelope_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Starting and joining the thread is timed here and in the raw loop alike, so that cost falls
    // on both figures.
    std::thread writer([&] { (void)zor::codec::write_frame(p.a, env); });
    auto got = zor::codec::read_frame(p.b);
    writer.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawWriteRead(benchmark::State& state) {
  Pair p;
  // An argument of 100 moves 104 bytes, though the byte rate below counts only the 100.
  std::string bytes(static_cast<size_t>(state.range(0)) + 4, 'x');
  std::string in(bytes.size(), '\0');
  for (auto _ : state) {
    std::thread writer([&] { (void)zor::write_all(p.a, std::as_bytes(std::span(bytes))); });
    (void)zor::read_exact(p.b, std::as_writable_bytes(std::span(in)));
    writer.join();
    benchmark::DoNotOptimize(in);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall time is needed because the default CPU time covers the main thread and would miss the
// writer's share.
BENCHMARK(BM_FrameWriteRead)->Arg(100)->Arg(11 * 1024)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_RawWriteRead)->Arg(100)->Arg(11 * 1024)->Arg(1 << 20)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zor::ignore_sigpipe();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}

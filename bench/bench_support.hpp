// Shared by the broker-facing benchmarks: a child in a bare openpty terminal read straight from its
// master (the baseline), the p50/p99 counters every latency figure reports, and a main that runs the
// benchmarks in a private home with stderr silenced. One benchmark thread owns a BarePty; the child
// is killed and reaped when it goes.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace zor::bench {

// Reads fd until the byte arrives; false at end of stream.
inline bool read_until(int fd, char want) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (std::find(buf, buf + n, want) != buf + n) return true;
  }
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
  BarePty(const BarePty&) = delete;
  BarePty& operator=(const BarePty&) = delete;
  ~BarePty() {
    if (child) (void)child->kill(SIGKILL);
    if (master >= 0) ::close(master);
    if (child) (void)child->wait();
  }
  // Reads until the byte arrives; false at end of stream.
  bool read_until(char want) { return zor::bench::read_until(master, want); }
  int master = -1;
  std::optional<zor::process::Child> child;
};

// The p50 and p99 of samples there are some of; sorts them.
inline std::pair<double, double> percentiles(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Sorts the samples and sets the p50_us and p99_us counters; no samples set nothing.
inline void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  const auto [p50, p99] = percentiles(us);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}

// Runs the registered benchmarks with ZOR_HOME at a fresh temporary folder (removed afterwards)
// for the broker's effect journal, and stderr on /dev/null, since the broker may trace there; the
// figures go to stdout. `after` runs once the benchmarks are done, before the folder goes.
inline int run_in_private_home(int argc, char** argv, const std::function<void()>& after = {}) {
  zor::ignore_sigpipe();
  char home[] = "/tmp/zor-bench-home-XXXXXX";
  if (::mkdtemp(home) == nullptr) return 1;
  ::setenv("ZOR_HOME", home, 1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (after) after();
  std::filesystem::remove_all(home);
  return 0;
}

}  // namespace zor::bench

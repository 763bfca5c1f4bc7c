// What ending a session costs: the CPU time of one kill of a session of four processes (a shell and
// three jobs) beside 3,000 idle processes that are none of its business, against the same kill
// beside none, in one run: first beside the crowd, then beside none once it has gone. A kill that reads the
// machine's process table costs about what the machine holds; this one should cost what the session holds
// (ratio near 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/fd.hpp"
#include "platform/process.hpp"

namespace {

constexpr int kCrowd = 3000;
constexpr int kKills = 20;  // kills beside none and beside the crowd, per iteration

// Idle processes below init, not below us: started before this process is a child subreaper, by a
// child that leaves them and exits. They all read a pipe whose other end we hold, so they go when
// we close it, also when this process is killed.
class Crowd {
 public:
  Crowd() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    zor::UniqueFd in(fds[0]);
    hold_.reset(fds[1]);
    int up[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    zor::UniqueFd up_read(up[0]), up_write(up[1]);
    const pid_t first = ::fork();
    if (first == 0) {
      hold_.reset();  // the crowd must not hold its own pipe open
      up_read.reset();
      if (::fork() != 0) ::_exit(0);
      (void)::setsid();
      char c;
      for (int i = 0; i < kCrowd; ++i) {
        if (::fork() == 0) {
          while (::read(in.get(), &c, 1) > 0) {
          }
          ::_exit(0);
        }
      }
      const pid_t group = ::getpid();
      (void)!::write(up_write.get(), &group, sizeof group);
      while (::read(in.get(), &c, 1) > 0) {
      }
      ::_exit(0);
    }
    if (first < 0) return;
    int st;
    (void)::waitpid(first, &st, 0);
    up_write.reset();
    up_ = ::read(up_read.get(), &group_, sizeof group_) == sizeof group_;
  }
  bool up() const { return up_; }
  void end() { hold_.reset(); }
  pid_t group() const { return group_; }

 private:
  zor::UniqueFd hold_;
  bool up_ = false;
  pid_t group_ = 0;
};

double thread_cpu_us() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The CPU time of ending one fresh session, in microseconds; negative when it left something.
double one_kill() {
  auto out = zor::process::make_pipe();
  if (!out) return -1;
  auto child = zor::process::spawn({.program = "/bin/sh",
                                    .args = {"-c", "sleep 1000 & sleep 1000 & sleep 1000 & echo up; wait"},
                                    .in = zor::process::Stdio::null(),
                                    .out = zor::process::Stdio::fd(out->second.get())});
  if (!child) return -1;
  out->second.reset();
  char c;
  if (::read(out->first.get(), &c, 1) != 1) return -1;  // the jobs are started
  zor::process::Child* children[] = {&*child};
  const double before = thread_cpu_us();
  const auto ended =
      zor::process::kill_sessions(children, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  const double cpu = thread_cpu_us() - before;
  (void)child->wait();
  return ended.ended() ? cpu : -1;
}

double mean_kill(int n, bool& failed) {
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const double cpu = one_kill();
    if (cpu < 0) failed = true;
    sum += cpu;
  }
  return sum / n;
}

Crowd* g_crowd = nullptr;

void BM_KillBesideACrowd(benchmark::State& state) {
  bool failed = false;
  double beside = 0, baseline = 0;
  for (auto _ : state) {
    beside = mean_kill(kKills, failed);
    g_crowd->end();
    // Once the crowd has gone: its processes end as their own reaper takes them.
    while (::kill(-g_crowd->group(), 0) == 0 || errno != ESRCH) usleep(10000);
    baseline = mean_kill(kKills, failed);
  }
  if (failed) {
    state.SkipWithError("a kill left a process of its session running");
    return;
  }
  state.counters["cpu_us"] = beside;
  state.counters["baseline_cpu_us"] = baseline;
  state.counters["ratio"] = baseline > 0 ? beside / baseline : 0;
}
BENCHMARK(BM_KillBesideACrowd)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before anything this process starts, so the crowd is not below it.
  Crowd crowd;
  if (!crowd.up()) return 1;
  g_crowd = &crowd;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

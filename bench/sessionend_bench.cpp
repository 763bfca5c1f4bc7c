// What starting and ending a program costs, each beside its baseline in one run:
// - a kill: the CPU time of one kill of a session of four processes (a shell and three jobs), the
//   library's and its supervisor's together, beside 3,000 idle processes that are none of its
//   business and beside 500 idle sessions, against the same kill beside neither. Its supervisor's
//   looks cost what the session holds, so both ratios should be near 1;
// - a start: starting /bin/true through its supervisor and waiting for its exit, against starting
//   it with posix_spawn and waiting for it, alternately;
// - a supervisor's memory: what an idle session's supervisor holds of its own (its private pages,
//   among many supervisors that share the rest), beside what the idle program holds of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace {

constexpr int kCrowd = 3000;
constexpr int kSessions = 500;
constexpr int kKills = 20;   // kills per row
constexpr int kStarts = 200;  // starts of each kind
constexpr int kIdle = 20;     // idle sessions whose supervisors' memory is read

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

// The time a process has run on a CPU, in microseconds (its schedstat, which a zombie still has).
double ran_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1000;
}

// The CPU time of ending one fresh session, in microseconds: this thread's and its supervisor's
// from the kill on, read before this process (a subreaper for that, as an embedder may be) reaps
// it. Negative when it left something.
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
  const auto sup = child->supervisor();
  if (!sup) return -1;
  zor::process::Child* children[] = {&*child};
  const double sup_before = ran_us(sup->pid);
  const double before = thread_cpu_us();
  const auto ended =
      zor::process::kill_sessions(children, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  const double cpu = thread_cpu_us() - before;
  (void)child->wait();
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(sup->pid), &info, WEXITED | WNOWAIT) != 0) return -1;
  const double sup_cpu = ran_us(sup->pid) - sup_before;
  int st;
  if (::waitpid(sup->pid, &st, 0) != sup->pid) return -1;
  return ended.ended() ? cpu + sup_cpu : -1;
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
  double crowd = 0, sessions = 0, baseline = 0;
  for (auto _ : state) {
    crowd = mean_kill(kKills, failed);
    g_crowd->end();
    // Once the crowd has gone: its processes end as their own reaper takes them.
    while (::kill(-g_crowd->group(), 0) == 0 || errno != ESRCH) usleep(10000);
    baseline = mean_kill(kKills, failed);
    {
      std::vector<zor::process::Child> idle;
      for (int i = 0; i < kSessions; ++i) {
        auto c = zor::process::spawn({.program = "/bin/sleep", .args = {"1000"}, .in = zor::process::Stdio::null()});
        if (!c) {
          failed = true;
          break;
        }
        idle.push_back(std::move(*c));
      }
      sessions = mean_kill(kKills, failed);
      std::vector<zor::process::Child*> all;
      for (auto& c : idle) all.push_back(&c);
      (void)zor::process::kill_sessions(all, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      for (auto& c : idle) (void)c.wait();
      int st;
      while (::waitpid(-1, &st, 0) > 0) {
      }
    }
  }
  if (failed) {
    state.SkipWithError("a kill left a process of its session running");
    return;
  }
  state.counters["cpu_us_beside_processes"] = crowd;
  state.counters["cpu_us_beside_sessions"] = sessions;
  state.counters["baseline_cpu_us"] = baseline;
  state.counters["ratio_processes"] = baseline > 0 ? crowd / baseline : 0;
  state.counters["ratio_sessions"] = baseline > 0 ? sessions / baseline : 0;
}
BENCHMARK(BM_KillBesideACrowd)->Iterations(1)->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_StartThroughTheSupervisor(benchmark::State& state) {
  double supervised = 0, direct = 0;
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      auto t = std::chrono::steady_clock::now();
      auto c = zor::process::spawn({.program = "/bin/true"});
      if (!c || !c->wait()) failed = true;
      supervised += seconds_since(t);
      t = std::chrono::steady_clock::now();
      char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
      pid_t pid;
      int st;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &st, 0) != pid)
        failed = true;
      direct += seconds_since(t);
      // The supervisors of the starts above come back here, this process being their subreaper.
      while (::waitpid(-1, &st, WNOHANG) > 0) {
      }
    }
  }
  if (failed) {
    state.SkipWithError("a start failed");
    return;
  }
  state.counters["supervised_us"] = supervised / kStarts * 1e6;
  state.counters["direct_us"] = direct / kStarts * 1e6;
  state.counters["ratio"] = direct > 0 ? supervised / direct : 0;
}
BENCHMARK(BM_StartThroughTheSupervisor)->Iterations(1)->Unit(benchmark::kMillisecond);

// The KiB of a process's own pages (private clean and dirty, of /proc/<pid>/smaps_rollup); -1 when
// unreadable.
double private_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  double kib = -1;
  for (std::string line; std::getline(in, line);) {
    for (const char* field : {"Private_Clean:", "Private_Dirty:"}) {
      if (line.rfind(field, 0) == 0) kib = std::max(kib, 0.0) + std::stod(line.substr(std::strlen(field)));
    }
  }
  return kib;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

void BM_SupervisorMemory(benchmark::State& state) {
  std::vector<double> sup, program;
  for (auto _ : state) {
    std::vector<zor::process::Child> idle;
    for (int i = 0; i < kIdle; ++i) {
      auto c = zor::process::spawn({.program = "/bin/sleep", .args = {"1000"}, .in = zor::process::Stdio::null()});
      if (!c) {
        state.SkipWithError("a start failed");
        return;
      }
      idle.push_back(std::move(*c));
    }
    std::vector<zor::process::Child*> all;
    for (auto& c : idle) {
      sup.push_back(private_kib(c.supervisor()->pid));
      program.push_back(private_kib(c.pid()));
      all.push_back(&c);
    }
    (void)zor::process::kill_sessions(all, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    for (auto& c : idle) (void)c.wait();
    int st;
    while (::waitpid(-1, &st, WNOHANG) > 0) {
    }
  }
  state.counters["supervisor_private_KiB"] = median(sup);
  state.counters["program_private_KiB"] = median(program);
}
BENCHMARK(BM_SupervisorMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before anything this process starts, so the crowd is not below it.
  Crowd crowd;
  if (!crowd.up()) return 1;
  g_crowd = &crowd;
  // The embedder's choice, not the library's: supervisors come back here once their first process
  // is gone, so their CPU time can be read as they are reaped.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

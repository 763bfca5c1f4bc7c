// zor-supervisor: the small process that owns one program the library starts. It is the child
// subreaper of everything the program starts, so whatever the program leaves behind (a daemon made
// with setsid, a double fork) comes back to it and stays below it; it reaps all of it at once, and
// ends all of it when told (End), when its channel closes (unless told to Detach), when the
// process that started it dies (likewise), or on SIGTERM. It hands the program's exit status to
// the library over its channel (platform/superwire.hpp), so the library's own process is no
// subreaper and reaps nothing but the supervisor's first process. The program is tied to it: a
// program whose supervisor dies is killed (its parent-death signal), so it never runs on
// unsupervised. Single-threaded; it waits on a signalfd, its channel and a pidfd of its starter,
// never on a timer while idle.
//
//   zor-supervisor [--launch] [--no-session] [--nofile N] [--cwd DIR] [--open FD FLAGS PATH]
//                  [--same FD FROM] -- PROGRAM ARGV0 [ARG...]
//
// Its descriptors 0-2 are the program's, but those that --open names; 3 is its channel and 4 the
// hold pipe. The first process pins its starter by a pidfd, starts the supervisor as a process of
// its own that shares its memory until it exits (no copy of it is made), and waits on the hold
// pipe until the library, having pinned it by a pidfd, closes the pipe's other end; it then exits,
// so the supervisor is nobody's child of the library's. With --launch the first process starts the
// program, reports it and exits: nothing supervises it (the daemon's own launch).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/freeze.hpp"
#include "platform/procstat.hpp"
#include "platform/superwire.hpp"

extern char** environ;

namespace {

using zor::freeze::Frozen;
using zor::procstat::ProcStat;
using Clock = std::chrono::steady_clock;
namespace wire = zor::superwire;

// How long the end that a closed channel or SIGTERM asks for waits before it would report; nobody
// reads that report, but the supervisor goes on reaping until everything below it has gone.
constexpr uint64_t kDefaultWaitMs = 5000;
// Looks at most before an end kills what it holds: a process that cannot be stopped (of another
// user, after a setuid program) would otherwise be news for ever.
constexpr int kMaxLooks = 64;

struct Options {
  bool launch = false;
  bool session = true;
  std::optional<rlim_t> nofile;
  const char* cwd = nullptr;
  struct Open {
    int fd;
    int flags;
    const char* path;
  };
  std::vector<Open> opens;
  std::vector<std::pair<int, int>> sames;  // (fd, from)
  const char* program = nullptr;
  char** argv = nullptr;  // argv0 and the arguments, null-terminated
};

bool number(const char* text, long long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(text, &end, 10);
  return errno == 0 && *end == '\0';
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    long long n = 0, m = 0;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--launch") {
      o.launch = true;
    } else if (a == "--no-session") {
      o.session = false;
    } else if (a == "--nofile" && i + 1 < argc && number(argv[i + 1], n) && n >= 0) {
      o.nofile = static_cast<rlim_t>(n);
      ++i;
    } else if (a == "--cwd" && i + 1 < argc) {
      o.cwd = argv[++i];
    } else if (a == "--open" && i + 3 < argc && number(argv[i + 1], n) && number(argv[i + 2], m) && n >= 0 &&
               n <= 2) {
      o.opens.push_back({static_cast<int>(n), static_cast<int>(m), argv[i + 3]});
      i += 3;
    } else if (a == "--same" && i + 2 < argc && number(argv[i + 1], n) && number(argv[i + 2], m) && n >= 0 &&
               n <= 2 && m >= 0 && m < n) {
      o.sames.emplace_back(static_cast<int>(n), static_cast<int>(m));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  if (i + 1 >= argc) return std::nullopt;
  o.program = argv[i];
  o.argv = argv + i + 1;
  return o;
}

// Until the library has pinned the first process by a pidfd, that process must not exit.
void hold_until_let_go() {
  char b;
  while (::read(zor::superwire::kHoldFd, &b, 1) < 0 && errno == EINTR) {
  }
}

void send(const wire::Message& m) {
  // Never blocks: the few reports a supervisor makes fit the socket many times over, and a
  // library that went away reads none of them.
  (void)::send(wire::kChannelFd, &m, sizeof m, MSG_NOSIGNAL | MSG_DONTWAIT);
}

wire::Message message(wire::Kind kind) {
  wire::Message m;
  m.kind = kind;
  return m;
}

// Reports a start that failed; the first process stays until it is let go.
[[noreturn]] void fail(int err, bool first, int32_t step = wire::kStepStart) {
  auto m = message(wire::Kind::Failed);
  m.code = err;
  m.signal = step;
  send(m);
  if (first) hold_until_let_go();
  std::_Exit(1);
}

uint64_t start_of(pid_t pid) {
  auto st = zor::procstat::entry_of(pid);
  return st ? st->start_ticks : 0;
}

// What the program's start needs, made before it starts: its child side may only make system calls.
struct Prepared {
  const Options* o;
  bool tied;             // killed when its parent, the supervisor, dies
  pid_t parent;          // the supervisor
  std::optional<rlimit> limit;  // the open-file limit the program gets
  sigset_t none;
};

// The child side of the program's start, in the supervisor's memory while it waits (vfork): system
// calls only, each failure's errno left in *err, and no return.
// Where the program's start failed, and why.
struct Failure {
  int err = 0;
  int32_t step = wire::kStepStart;
};

[[noreturn]] void start_failed(volatile Failure* f, int32_t step) {
  f->err = errno != 0 ? errno : EINVAL;
  f->step = step;
  ::_exit(127);
}

[[noreturn]] __attribute__((noinline)) void become_program(const Prepared& p, volatile Failure* f) {
  auto failed = [f](int32_t step = wire::kStepStart) { start_failed(f, step); };
  if (p.o->session && ::setsid() < 0) failed();
  if (p.tied) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed();
    // The supervisor was killed before the tie was made: nothing would end this process with it.
    if (::getppid() != p.parent) {
      errno = ESRCH;
      failed();
    }
  }
  // Opened after the setsid, so a terminal opened so becomes its controlling terminal.
  for (const auto& op : p.o->opens) {
    const int fd = ::open(op.path, op.flags & ~O_CLOEXEC, 0600);
    if (fd < 0) failed(wire::kStepOpen);
    if (fd != op.fd) {
      if (::dup2(fd, op.fd) < 0) failed();
      ::close(fd);
    }
  }
  for (const auto& [fd, from] : p.o->sames) {
    if (::dup2(from, fd) < 0) failed();
  }
  if (p.o->cwd != nullptr && ::chdir(p.o->cwd) != 0) failed(wire::kStepCwd);
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) failed();
  // Every signal at its default: the supervisor ignores only SIGPIPE, and blocks the few it reads
  // through its signalfd.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  if (::sigaction(SIGPIPE, &dfl, nullptr) != 0) failed();
  if (p.limit && ::setrlimit(RLIMIT_NOFILE, &*p.limit) != 0) failed();
  if (::sigprocmask(SIG_SETMASK, &p.none, nullptr) != 0) failed();
  ::execve(p.o->program, p.o->argv, environ);
  start_failed(f, wire::kStepExec);
}

// Starts the program as the options say; its pid, or -1 and the failure. A tied program is killed
// when the supervisor dies. No copy of the supervisor is made: the program's side runs in its
// memory until the program's own is in place.
std::pair<pid_t, Failure> start_program(const Options& o, bool tied) {
  Prepared p{&o, tied, ::getpid(), std::nullopt, {}};
  sigemptyset(&p.none);
  // The program gets the open-file limit its starter had before any raise.
  if (rlimit mine{}; o.nofile && ::getrlimit(RLIMIT_NOFILE, &mine) == 0) {
    mine.rlim_cur = std::min(*o.nofile, mine.rlim_max);
    p.limit = mine;
  }
  volatile Failure failure;
  const pid_t pid = ::vfork();
  if (pid == 0) become_program(p, &failure);
  if (pid < 0) return {-1, Failure{errno, wire::kStepStart}};
  if (failure.err != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return {-1, Failure{failure.err, failure.step}};
  }
  return {pid, Failure{}};
}

// Every process below this one, each with the parent it was read from, read at once.
template <class Visit>
void each_below(Visit&& visit) {
  std::deque<std::pair<pid_t, pid_t>> next;
  const pid_t self = ::getpid();
  for (pid_t c : zor::procstat::children_of(self)) next.emplace_back(self, c);
  while (!next.empty()) {
    auto [parent, pid] = next.front();
    next.pop_front();
    if (visit(parent, pid)) {
      for (pid_t c : zor::procstat::children_of(pid)) next.emplace_back(pid, c);
    }
  }
}

// The live processes below, for a report; at most kMaxPids named, all counted.
wire::Message still_below() {
  auto m = message(wire::Kind::Ended);
  for (pid_t pid : zor::procstat::live_below(::getpid())) {
    if (m.count < wire::kMaxPids) m.pids[m.count] = pid;
    ++m.count;
  }
  return m;
}

// Stops everything below until a look finds nothing new, then kills it all. A process stopped
// while it forks still makes its child, unstopped and too late for the look that follows; a stop
// of its whole group reaches that child too, so each process's group is stopped with it, but only
// a group of a session the program made: one in this process's own session may hold the starter's
// other processes. A process that exits hands its children to this one, and a look made meanwhile
// can read them neither below it nor here; a group whose held members have all exited is not
// killed whole, as its id no longer pins it. So once the killed have gone (or the deadline has
// passed) a look is made again, and what it finds is stopped and killed the same way, until a look
// after a kill finds nothing new.
void freeze_and_kill(Clock::time_point deadline) {
  const pid_t own_session = ::getsid(0);
  Frozen frozen;
  std::set<pid_t> exits;  // members seen exited, not yet reaped (nothing is reaped meanwhile)
  size_t killed = 0;      // held processes the last kill reached
  for (int looks = 0; looks < kMaxLooks; ++looks) {
    bool news = false;
    each_below([&](pid_t parent, pid_t pid) {
      // A held process is stopped, so its children are all there is below it.
      if (frozen.holds(pid)) return true;
      auto st = zor::procstat::entry_of(pid);
      if (!st || st->ppid != parent) {
        news = true;
        return false;
      }
      if (st->exited) {
        news |= exits.insert(pid).second;
        return false;
      }
      auto took = frozen.take(*st, [&](const ProcStat& now) { return now.ppid == parent; }, st->sid != own_session);
      news = true;
      return took == Frozen::Took::Held;
    });
    if (news) continue;
    if (frozen.pids().size() == killed) return;
    frozen.kill_all();
    killed = frozen.pids().size();
    (void)frozen.wait_gone(deadline);
  }
  frozen.kill_all();
}

#ifdef ZOR_SUPERVISOR_TEST_HOOKS
// Tests stand for a process that outlives SIGKILL: one whose command name is ZOR_TEST_SPARE is never
// signalled by an end, and no group is signalled whole.
std::optional<zor::freeze::ScopedOps> spare_hook() {
  const char* spared = std::getenv("ZOR_TEST_SPARE");
  if (spared == nullptr || *spared == '\0') return std::nullopt;
  std::string name = spared;
  zor::freeze::Ops ops;
  ops.pidfd_signal = [name](pid_t pid, int fd, int sig) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    char comm[64] = {};
    int f = ::open(path, O_RDONLY | O_CLOEXEC);
    if (f >= 0) {
      ssize_t n = ::read(f, comm, sizeof comm - 1);
      ::close(f);
      if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
      if (name == comm) return 0;
    }
    return zor::freeze::system_ops().pidfd_signal(pid, fd, sig);
  };
  // A stop or kill of a whole group would reach the spared process too: under this hook only
  // each process's own signal is sent, and every process is held and signalled on its own anyway.
  ops.group_signal = [](pid_t, int) { return 0; };
  return std::optional<zor::freeze::ScopedOps>(std::in_place, std::move(ops));
}
#endif

class Supervisor {
 public:
  Supervisor(pid_t program, int program_fd, int signals, int starter, bool keeps)
      : program_(program), program_fd_(program_fd), sigfd_(signals), starter_fd_(starter), keeps_(keeps) {}

  [[noreturn]] void run() {
    for (;;) {
      pollfd fds[3] = {{sigfd_, POLLIN, 0},
                       {channel_open_ ? wire::kChannelFd : -1, POLLIN, 0},
                       {detached_ ? -1 : starter_fd_, POLLIN, 0}};
      int timeout = -1;
      if (owed_ > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(report_at_ - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      const int rc = ::poll(fds, 3, timeout);
      if (rc < 0 && errno != EINTR) std::_Exit(2);
      if (rc > 0 && fds[0].revents != 0) take_signals();
      if (rc > 0 && fds[1].revents != 0) take_message();
      if (rc > 0 && fds[2].revents != 0) starter_gone();
      reap();
      if (owed_ > 0 && Clock::now() >= report_at_) report(still_below());
    }
  }

 private:
  void take_signals() {
    signalfd_siginfo si;
    while (::read(sigfd_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      if (si.ssi_signo != SIGCHLD) end(kDefaultWaitMs);
    }
  }

  void take_message() {
    wire::Message m;
    // A library that closes leaving a report of ours unread makes the first read report a reset,
    // and one that sends its last message (a Detach) and closes just as a read finds the queue
    // empty makes that read report the end, each with that message still queued: it comes to the
    // reads after.
    ssize_t n = -1;
    for (int ends = 0; ends < 3; ++ends) {
      n = ::recv(wire::kChannelFd, &m, sizeof m, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) break;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n != static_cast<ssize_t>(sizeof m)) {
      // The library let go of the program, or its process died: a session ends with it.
      channel_open_ = false;
      owed_ = 0;
      ::close(wire::kChannelFd);
      if (!detached_) end(kDefaultWaitMs);
      return;
    }
    switch (m.kind) {
      case wire::Kind::Signal:
        if (!reaped_) (void)zor::freeze::system_ops().pidfd_signal(program_, program_fd_, m.signal);
        break;
      case wire::Kind::End:
        ++owed_;
        end(m.wait_ms);
        break;
      case wire::Kind::Detach:
        detached_ = true;
        break;
      default:
        break;
    }
  }

  // The process that started the program has died. Whoever else still holds a copy of the channel
  // (a child it forked without exec), the program was its to hold: it ends with it.
  void starter_gone() {
    ::close(starter_fd_);
    starter_fd_ = -1;
    if (!detached_) end(kDefaultWaitMs);
  }

  // Every end stops and kills what is there now, so one asked for again also takes what outlived
  // an earlier kill; each End asked for gets its answer.
  void end(uint64_t wait_ms) {
    const auto wait = std::chrono::milliseconds(std::min<uint64_t>(wait_ms, INT_MAX));
    // The wait for the killed counts from the end asked for, and bounds the kill's own wait.
    report_at_ = Clock::now() + wait;
    freeze_and_kill(report_at_);
  }

  void report(const wire::Message& m) {
    for (; owed_ > 0; --owed_) {
      if (channel_open_) send(m);
    }
  }

  void reap() {
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(-1, &st, WNOHANG);
      if (r > 0) {
        if (r == program_) exited(st);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == ECHILD) over();
      return;
    }
  }

  void exited(int st) {
    reaped_ = true;
    ::close(program_fd_);
    auto m = message(wire::Kind::Exit);
    m.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    m.signal = WIFSIGNALED(st) ? WTERMSIG(st) : -1;
    if (channel_open_) send(m);
  }

  // Nothing is below any more.
  [[noreturn]] void over() {
    // Whoever waits for what it names to be free (a git step's record) may go on once Over is read.
    if (keeps_) ::close(wire::kKeepFd);
    if (channel_open_) {
      report(message(wire::Kind::Ended));
      send(message(wire::Kind::Over));
    }
    std::_Exit(0);
  }

  pid_t program_;
  int program_fd_;
  int sigfd_;
  int starter_fd_;  // a pidfd of the process that started the program
  bool keeps_;      // holds wire::kKeepFd
  bool reaped_ = false;
  bool channel_open_ = true;
  bool detached_ = false;
  int owed_ = 0;  // answers owed to Ends asked for
  Clock::time_point report_at_{};
};

// What the first process hands the supervisor it starts.
struct Handover {
  const Options* options;
  int starter_fd;
  bool keeps;  // given a descriptor to keep (wire::kKeepFd)
};

[[noreturn]] void supervise(const Options& options, int starter_fd, bool keeps) {
  ::close(zor::superwire::kHoldFd);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&mask, s);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) fail(errno, false);

  auto [pid, failed] = start_program(options, true);
  if (pid < 0) fail(failed.err, false, failed.step);
  const int pidfd = zor::freeze::pidfd_open(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    fail(e, false);
  }
  auto m = message(wire::Kind::Started);
  m.pid = pid;
  m.pid_ticks = start_of(pid);
  // The library reads the supervisor's own start itself, as it pins it.
  m.sup = ::getpid();
  send(m);

  // The program's descriptors are its own: a pipe or terminal it was given ends when it and what
  // it started are done with it, never held open here. Nor is its folder kept busy.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  (void)!::chdir("/");
  Supervisor(pid, pidfd, sigfd, starter_fd, keeps).run();
}

int supervise_entry(void* arg) {
  const auto* h = static_cast<const Handover*>(arg);
  supervise(*h->options, h->starter_fd, h->keeps);
}

// The supervisor's stack: address space only, its pages taken as they are used.
constexpr size_t kStackBytes = size_t{8} << 20;

}  // namespace

int main(int argc, char** argv) {
  // Static, not on this process's stack: the supervisor goes on using them once it has exited.
  static const std::optional<Options> options = parse(argc, argv);
  if (!options) fail(EINVAL, true);
#ifdef ZOR_SUPERVISOR_TEST_HOOKS
  static const auto hook = spare_hook();
#endif

  if (options->launch) {
    auto [pid, failed] = start_program(*options, false);
    if (pid < 0) fail(failed.err, true, failed.step);
    auto m = message(wire::Kind::Started);
    m.pid = pid;
    m.pid_ticks = start_of(pid);
    send(m);
    hold_until_let_go();
    std::_Exit(0);
  }

  // Read before anything is opened here, which could take its number.
  const bool keeps = ::fcntl(wire::kKeepFd, F_GETFD) >= 0;
  // The starter is this process's parent while the hold keeps it here: pinned now, its pidfd names
  // it for good, unless it died before the pin, which the parent read again after it shows.
  const pid_t starter = ::getppid();
  const int starter_fd = zor::freeze::pidfd_open(starter);
  if (starter_fd < 0) fail(errno, true);
  if (::getppid() != starter) fail(ESRCH, true);

  // The supervisor shares this process's memory and copies nothing of it: this process only waits
  // on the hold and exits, and it clears its thread-id address first, so its exit writes nothing
  // into the memory the supervisor goes on using.
  void* stack = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) fail(errno, true);
  static Handover handover;
  handover = Handover{&*options, starter_fd, keeps};
  const pid_t sup = ::clone(supervise_entry, static_cast<char*>(stack) + kStackBytes, CLONE_VM | SIGCHLD, &handover);
  if (sup < 0) fail(errno, true);
  // The first process: held until the library has it pinned, then gone, so the supervisor is
  // reparented away from the library's process.
  hold_until_let_go();
  (void)::syscall(SYS_set_tid_address, nullptr);
  ::syscall(SYS_exit_group, 0);
  std::_Exit(0);
}

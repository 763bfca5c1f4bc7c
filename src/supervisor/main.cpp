// zor-supervisor: the small process that owns one program the library starts. It is the child
// subreaper of everything the program starts, so whatever the program leaves behind (a daemon made
// with setsid, a double fork) comes back to it and stays below it; it reaps all of it at once, and
// ends all of it when told (End), when its channel closes (unless told to Detach), or on SIGTERM.
// It hands the program's exit status to the library over its channel (platform/superwire.hpp), so
// the library's own process is no subreaper and reaps nothing but the supervisor's first process.
// Single-threaded; it waits on a signalfd and its channel, never on a timer while idle.
//
//   zor-supervisor [--launch] [--no-session] [--nofile N] [--cwd DIR] [--open FD FLAGS PATH]
//                  [--same FD FROM] -- PROGRAM ARGV0 [ARG...]
//
// Its descriptors 0-2 are the program's, but those that --open names; 3 is its channel and 4 the
// hold pipe. The first process forks the supervisor and waits on the hold pipe until the library,
// having pinned it by a pidfd, closes the pipe's other end; it then exits, so the supervisor is
// nobody's child of the library's. With --launch the first process starts the program, reports
// it and exits: nothing supervises it (the daemon's own launch).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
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
bool g_first = true;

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

void fail(int err) {
  auto m = message(wire::Kind::Failed);
  m.code = err;
  send(m);
  if (g_first) hold_until_let_go();
  std::_Exit(1);
}

uint64_t start_of(pid_t pid) {
  auto st = zor::procstat::entry_of(pid);
  return st ? st->start_ticks : 0;
}

// Starts the program as the options say; its pid, or the errno of the failure.
std::pair<pid_t, int> start_program(const Options& o, bool own_limit_after) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&at);
  int rc = 0;
  // Opened after the program's setsid, so a terminal opened so becomes its controlling terminal.
  for (const auto& op : o.opens) {
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&fa, op.fd, op.path, op.flags & ~O_CLOEXEC, 0600);
  }
  for (const auto& [fd, from] : o.sames) {
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa, from, fd);
  }
  if (rc == 0 && o.cwd != nullptr) rc = ::posix_spawn_file_actions_addchdir_np(&fa, o.cwd);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.session) flags |= POSIX_SPAWN_SETSID;
  // sigfillset leaves out the two signals the C library keeps for itself, which posix_spawn would
  // then leave as they are across exec; every signal the kernel knows is set here instead.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&at, flags);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&at, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&at, &none);
  // The program gets the open-file limit its starter had before any raise; the supervisor, which
  // holds a pidfd for each process it stops, takes the hard limit back afterwards.
  rlimit mine{};
  const bool limits = o.nofile && ::getrlimit(RLIMIT_NOFILE, &mine) == 0;
  if (limits) {
    rlimit theirs = mine;
    theirs.rlim_cur = std::min(*o.nofile, mine.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &theirs);
  }
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, o.program, &fa, &at, o.argv, environ);
  if (limits && own_limit_after) {
    mine.rlim_cur = mine.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &mine);
  }
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&at);
  return {rc == 0 ? pid : -1, rc};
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
  each_below([&](pid_t parent, pid_t pid) {
    auto st = zor::procstat::entry_of(pid);
    if (!st || st->ppid != parent) return false;
    if (!st->exited) {
      if (m.count < wire::kMaxPids) m.pids[m.count] = pid;
      ++m.count;
    }
    return true;
  });
  return m;
}

// Stops everything below until a look finds nothing new, then kills it all. A process stopped
// while it forks still makes its child, unstopped and too late for the look that follows; a stop
// of its whole group reaches that child too, so each process's group is stopped with it, but only
// a group of a session the program made: one in this process's own session may hold the starter's
// other processes.
void freeze_and_kill() {
  const pid_t own_session = ::getsid(0);
  Frozen frozen;
  std::set<pid_t> exits;  // members seen exited, not yet reaped (nothing is reaped meanwhile)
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
    if (!news) break;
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
  Supervisor(pid_t program, int program_fd, int signals) : program_(program), program_fd_(program_fd), sigfd_(signals) {}

  [[noreturn]] void run() {
    for (;;) {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {channel_open_ ? wire::kChannelFd : -1, POLLIN, 0}};
      int timeout = -1;
      if (owed_ > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(report_at_ - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      const int rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno != EINTR) std::_Exit(2);
      if (fds[0].revents != 0) take_signals();
      if (fds[1].revents != 0) take_message();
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
    const ssize_t n = ::recv(wire::kChannelFd, &m, sizeof m, MSG_DONTWAIT);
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

  // Every end stops and kills what is there now, so one asked for again also takes what outlived
  // an earlier kill; each End asked for gets its answer.
  void end(uint64_t wait_ms) {
    freeze_and_kill();
    // The wait for the killed counts from the kill.
    report_at_ = Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(wait_ms, INT_MAX));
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
    if (channel_open_) {
      report(message(wire::Kind::Ended));
      send(message(wire::Kind::Over));
    }
    std::_Exit(0);
  }

  pid_t program_;
  int program_fd_;
  int sigfd_;
  bool reaped_ = false;
  bool channel_open_ = true;
  bool detached_ = false;
  int owed_ = 0;  // answers owed to Ends asked for
  Clock::time_point report_at_{};
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) fail(EINVAL);
#ifdef ZOR_SUPERVISOR_TEST_HOOKS
  auto hook = spare_hook();
#endif

  if (options->launch) {
    auto [pid, err] = start_program(*options, false);
    if (pid < 0) fail(err);
    auto m = message(wire::Kind::Started);
    m.pid = pid;
    m.pid_ticks = start_of(pid);
    send(m);
    hold_until_let_go();
    std::_Exit(0);
  }

  const pid_t sup = ::fork();
  if (sup < 0) fail(errno);
  if (sup > 0) {
    // The first process: held until the library has it pinned, then gone, so the supervisor is
    // reparented away from the library's process.
    hold_until_let_go();
    std::_Exit(0);
  }
  g_first = false;
  ::close(zor::superwire::kHoldFd);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&mask, s);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int sigfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sigfd < 0) fail(errno);

  auto [pid, err] = start_program(*options, true);
  if (pid < 0) fail(err);
  const int pidfd = zor::freeze::pidfd_open(pid);
  if (pidfd < 0) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    fail(e);
  }
  auto m = message(wire::Kind::Started);
  m.pid = pid;
  m.pid_ticks = start_of(pid);
  m.sup = ::getpid();
  m.sup_ticks = start_of(m.sup);
  send(m);

  // The program's descriptors are its own: a pipe or terminal it was given ends when it and what
  // it started are done with it, never held open here. Nor is its folder kept busy.
  if (int null = ::open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
  (void)!::chdir("/");
  Supervisor(pid, pidfd, sigfd).run();
}

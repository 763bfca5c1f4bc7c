#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/fdlimit.hpp"
#include "platform/freeze.hpp"
#include "platform/procstat.hpp"

extern char** environ;

// The supervisor to run when no setting names one. The library holds no path of its own: the build
// that made it gives its programs the supervisor it built, and the installed package gives its
// consumers the installed one, each from a source compiled into the program itself.
extern "C" const char* zor_supervisor_default_path();

namespace zor::process {

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = superwire;

// How long past a kill's deadline an answer from a supervisor that runs is still waited for: its
// first look is made whole however late the kill came, and costs what is below it. One that is
// stopped (a tracer holds it) is not waited for past the deadline.
constexpr std::chrono::milliseconds kAnswerGrace{5000};
// How long a start waits for its supervisor's first report, and then for the first process to go:
// a supervisor that runs but never answers, or answers nonsense, fails the start instead of holding
// it for as long as it runs.
constexpr std::chrono::milliseconds kStartBound{5000};
// How long the end of what a lost supervisor held waits, from its kill, for the killed to go.
constexpr std::chrono::milliseconds kLostWait{5000};
// The descriptors below this one are set up for the supervisor's start; ours are lifted above.
constexpr int kFirstFree = wire::kKeepFd + 1;

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { ::posix_spawn_file_actions_init(&fa); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t at;
  Attr() { ::posix_spawnattr_init(&at); }
  ~Attr() { ::posix_spawnattr_destroy(&at); }
};

std::string working_dir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

// Absolute against our working directory, so a child's cwd cannot change which file runs.
std::string absolute(std::string_view p) {
  if (!p.empty() && p.front() == '/') return std::string(p);
  std::string base = working_dir();
  if (base.empty()) return std::string(p);
  if (p.empty()) return base;
  if (base.back() != '/') base += '/';
  return base + std::string(p);
}

// A path through /proc/self names the caller's own files, but the program is started by the
// supervisor, where it would name the supervisor's: it is made to name the caller by its pid.
std::string callers_view(std::string p) {
  for (std::string_view own : {"/proc/self/", "/proc/thread-self/"}) {
    if (p.starts_with(own)) {
      const std::string by_pid = own == "/proc/self/" ? fmt::format("/proc/{}/", ::getpid())
                                                      : fmt::format("/proc/{}/task/{}/", ::getpid(), ::gettid());
      return by_pid + p.substr(own.size());
    }
  }
  return p;
}

bool executable_file(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

IoResult<UniqueFd> lifted(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
  if (d < 0) return errno_fail(errno);
  return UniqueFd(d);
}

bool send_message(int fd, const wire::Message& m) {
  for (;;) {
    if (::send(fd, &m, sizeof m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof m)) return true;
    if (errno != EINTR) return false;
  }
}

// One report if one is there: the message (one of no kind when the packet was not a whole
// message), nullopt when none is waiting or when the channel has closed, which sets closed. A
// supervisor that exits leaving a message of ours unread makes the first read report a reset, and
// one that sends its last packet and exits just as a read finds the queue empty makes that read
// report the end, each with its last packets still queued: those come to the reads after.
std::optional<wire::Message> take_message(int fd, bool& closed) {
  wire::Message m;
  for (int ends = 0;;) {
    const ssize_t n = ::recv(fd, &m, sizeof m, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof m)) return m;
    if (n > 0) return wire::Message{};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (++ends <= 2) continue;
    closed = true;
    return std::nullopt;
  }
}

// Waits until fd is readable or the deadline passes (max(): no bound).
void wait_readable(int fd, Clock::time_point deadline) {
  int ms = -1;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
  }
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, ms);
}

// Reaps the first process through its pidfd once it exits, waiting at most until the deadline (it
// exits as soon as it is let go, but for one that does not, a kill ends it there); the pidfd is
// closed once it has been reaped.
void reap_first(UniqueFd& first, Clock::time_point deadline) {
  if (!freeze::has_exited(first.get())) {
    wait_readable(first.get(), deadline);
    if (!freeze::has_exited(first.get())) {
      (void)freeze::system_ops().pidfd_signal(0, first.get(), SIGKILL);
      wait_readable(first.get(), Clock::now() + kStartBound);
    }
  }
  siginfo_t info;
  int rc;
  do {
    rc = ::waitid(P_PIDFD, static_cast<id_t>(first.get()), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  // Not reaped only when it outlived even the kill; it is then left to go on its own.
  if (rc == 0 && info.si_pid != 0) first.reset();
}

ExitStatus status_of(const wire::Message& m) {
  ExitStatus s;
  if (m.code >= 0) s.code = m.code;
  if (m.signal >= 0) s.signal = m.signal;
  return s;
}

}  // namespace

std::string supervisor_path() {
  if (auto set = env::get_nonempty("ZOR_SUPERVISOR")) return *set;
  return zor_supervisor_default_path();
}

struct Child::State {
  Identity program;
  std::optional<Identity> sup;
  UniqueFd channel;
  UniqueFd sup_fd;  // a pidfd of the supervisor: it is let go if stopped, and known gone when it is
  UniqueFd first_fd;  // a pidfd of the supervisor's first process until it is reaped
  pid_t owner = 0;  // the process that started it; only there does dropping the Child end the program
  std::mutex mu;  // guards what follows and the reads of the channel; a leaf lock, never held while waiting
  std::condition_variable news;  // a reader took what the channel had: waiters look again
  bool reading = false;          // one thread at a time waits on the channel; the others wait for news
  std::optional<ExitStatus> status;
  uint64_t asked = 0;     // ends asked for
  uint64_t answered = 0;  // Ended reports taken
  wire::Message last_ended;
  bool over = false;    // the supervisor said nothing is left below it
  bool closed = false;  // the channel has reached its end
  // The supervisor died without its last word: what it held is ended from what this process knows
  // of the program (its identity, and the session and group it leads), once.
  std::mutex lost_mu;  // held while that end runs; taken before mu, never while mu is held
  std::optional<sessionend::Ended> lost_end;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Closing the channel asks the supervisor to end everything below it; a shutdown of the socket
  // says so also while a copy of it lives in a child this process forked without exec. A copy of
  // the Child held in such a child ends nothing when it is dropped there.
  ~State() {
    if (!channel.valid() || owner != ::getpid()) return;
    {
      std::lock_guard lock(mu);
      pump();
    }
    if (closed && !over) (void)end_lost();
    (void)::shutdown(channel.get(), SHUT_RDWR);
    if (first_fd.valid()) reap_first(first_fd, Clock::now() + kStartBound);
  }

  // Takes every report waiting, and reaps the first process once it has gone. Holding mu.
  void pump() {
    if (first_fd.valid() && freeze::has_exited(first_fd.get())) reap_first(first_fd, Clock::now());
    while (!closed) {
      auto m = take_message(channel.get(), closed);
      if (!m) return;
      switch (m->kind) {
        case wire::Kind::Exit: status = status_of(*m); break;
        case wire::Kind::Ended:
          ++answered;
          last_ended = *m;
          break;
        case wire::Kind::Over: over = true; break;
        default: break;
      }
    }
  }

  // The supervisor is gone without saying that nothing is left below it (killed, or dead of a
  // fault): the program was killed with it, and what it left in the session and group it leads is
  // ended here, as the look for a process recorded by an earlier daemon does. Once; a caller that
  // comes meanwhile waits for the first one's end. Without mu.
  sessionend::Ended end_lost() {
    std::lock_guard lock(lost_mu);
    if (lost_end) return *lost_end;
    lost_end = sessionend::end_recorded(program.pid, program.start_ticks, kLostWait);
    const auto& e = *lost_end;
    std::string left;
    if (e.still_running() != 0) {
      left = fmt::format("; {} process(es) it left still run", e.still_running());
    } else if (e.unfinished != 0) {
      left = "; the looks for what it left never came to rest, and what they found was killed";
    }
    diag::line(fmt::format("SUPERVISOR_LOST: the supervisor (pid {}) of pid {} died before the program's end was "
                           "known; the program was killed with it and what it left was ended{}",
                           sup ? sup->pid : 0, program.pid, left));
    return e;
  }

  // The supervisor runs but is stopped: by a tracer, since a kill lets a stopped one go first.
  bool sup_stopped() const {
    if (!sup || !sup_fd.valid() || freeze::has_exited(sup_fd.get())) return false;
    auto st = procstat::entry_of(sup->pid);
    return st && st->start_ticks == sup->start_ticks && st->stopped;
  }

  // What runs below the supervisor now, by this process's own look (a supervisor that did not
  // answer); nothing once it has gone.
  std::vector<pid_t> running_below() const {
    if (!sup || !sup_fd.valid() || freeze::has_exited(sup_fd.get())) return {};
    auto st = procstat::entry_of(sup->pid);
    if (!st || st->start_ticks != sup->start_ticks) return {};
    return procstat::live_below(sup->pid);
  }

  // Waits until done() holds or the channel has closed (true), or until the deadline (false).
  // Whichever thread waits on the channel hands what it reads to the others, so a report one
  // thread takes is never a wake-up another misses.
  template <class Done>
  bool await(Done done, Clock::time_point deadline) {
    std::unique_lock lock(mu);
    for (;;) {
      pump();
      if (done() || closed) return true;
      if (Clock::now() >= deadline) return false;
      if (reading) {
        if (deadline == Clock::time_point::max()) {
          news.wait(lock);
        } else {
          news.wait_until(lock, deadline);
        }
        continue;
      }
      reading = true;
      lock.unlock();
      wait_readable(channel.get(), deadline);
      lock.lock();
      reading = false;
      pump();
      news.notify_all();
    }
  }
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) s_ = std::move(o.s_);
  return *this;
}

Child::~Child() = default;

pid_t Child::pid() const { return s_ ? s_->program.pid : -1; }
uint64_t Child::start_ticks() const { return s_ ? s_->program.start_ticks : 0; }
std::optional<Identity> Child::supervisor() const { return s_ ? s_->sup : std::nullopt; }
int Child::event_fd() const { return s_ ? s_->channel.get() : -1; }

IoResult<ExitStatus> Child::wait() {
  for (;;) {
    auto r = wait_for(std::chrono::milliseconds(-1));
    if (!r) return io_fail(r.error());
    if (*r) return **r;
  }
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (!s_) return errno_fail(ECHILD);
  const auto deadline = timeout.count() < 0 ? Clock::time_point::max() : Clock::now() + timeout;
  (void)s_->await([&] { return s_->status.has_value(); }, deadline);
  {
    std::lock_guard lock(s_->mu);
    if (s_->status) return s_->status;
    if (!s_->closed || s_->over) return std::optional<ExitStatus>();
  }
  // The supervisor died before it reported the program's end: the program was killed with it.
  (void)s_->end_lost();
  std::lock_guard lock(s_->mu);
  if (!s_->status) s_->status = ExitStatus{std::nullopt, SIGKILL, true};
  return s_->status;
}

IoResult<void> Child::kill(int sig) {
  if (!s_) return errno_fail(ECHILD);
  std::lock_guard lock(s_->mu);
  s_->pump();
  if (s_->status || s_->closed) return {};
  wire::Message m;
  m.kind = wire::Kind::Signal;
  m.signal = sig;
  // A supervisor that went meanwhile has reaped the program.
  (void)send_message(s_->channel.get(), m);
  return {};
}

void Child::release() {
  if (!s_) return;
  std::unique_ptr<State> s = std::move(s_);
  wire::Message m;
  m.kind = wire::Kind::Detach;
  (void)send_message(s->channel.get(), m);
}

namespace {

void add_ended(sessionend::Ended& to, const sessionend::Ended& e) {
  to.running.insert(to.running.end(), e.running.begin(), e.running.end());
  to.unnamed += e.unnamed;
  to.unfinished += e.unfinished;
}

}  // namespace

sessionend::Ended kill_sessions(std::span<Child* const> children, Clock::time_point deadline) {
  std::vector<Child::State*> states;
  for (Child* c : children) {
    if (c != nullptr && c->s_) states.push_back(c->s_.get());
  }
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  // Every supervisor is told first, so they all stop and kill at once.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  std::vector<std::pair<Child::State*, uint64_t>> waiting;  // and the answer count that answers this end
  std::vector<Child::State*> lost;
  for (Child::State* s : states) {
    std::lock_guard lock(s->mu);
    s->pump();
    if (s->over) continue;
    wire::Message m;
    m.kind = wire::Kind::End;
    m.wait_ms = static_cast<uint64_t>(std::max<int64_t>(left, 0));
    if (!s->closed && !send_message(s->channel.get(), m)) {
      // A supervisor that went meanwhile may have said its last word first.
      s->pump();
      if (s->over) continue;
    }
    if (s->closed) {
      lost.push_back(s);
      continue;
    }
    // One that was stopped takes the end once let go.
    if (s->sup_fd.valid()) (void)freeze::system_ops().pidfd_signal(s->sup->pid, s->sup_fd.get(), SIGCONT);
    waiting.emplace_back(s, ++s->asked);
  }
  sessionend::Ended ended;
  // What a lost supervisor held is ended here while the others work.
  for (Child::State* s : lost) add_ended(ended, s->end_lost());
  // They work at once; their answers are taken in turn.
  const auto give_up = deadline + kAnswerGrace;
  for (const auto& entry : waiting) {
    Child::State* s = entry.first;
    const uint64_t want = entry.second;
    auto done = [&] { return s->answered >= want || s->over; };
    if (!s->await(done, deadline) && !s->sup_stopped()) (void)s->await(done, give_up);
    bool answered = false, is_lost = false;
    {
      std::lock_guard lock(s->mu);
      if (s->answered >= want) {
        const auto& e = s->last_ended;
        const int named = std::clamp(e.count, 0, wire::kMaxPids);
        ended.running.insert(ended.running.end(), e.pids, e.pids + named);
        ended.unnamed += static_cast<size_t>(std::max(0, e.count - named));
        answered = true;
      } else if (s->over) {
        // Everything below went before the end got to it.
        answered = true;
      } else {
        is_lost = s->closed;
      }
    }
    if (answered) continue;
    if (is_lost) {
      // The supervisor died during the end: what it held is ended here.
      add_ended(ended, s->end_lost());
      continue;
    }
    // No answer by the bound (a tracer holds the supervisor, or it is slower than the bound): what
    // still runs below it, by a look of this process's own.
    auto below = s->running_below();
    ended.running.insert(ended.running.end(), below.begin(), below.end());
  }
  return ended;
}

std::optional<sessionend::Ended> end_supervisor(const Identity& supervisor, std::chrono::milliseconds kill_wait) {
  if (sessionend::never_signalled(supervisor.pid)) return std::nullopt;
  UniqueFd fd(freeze::pidfd_open(supervisor.pid));
  if (!fd.valid()) return std::nullopt;
  // Pinned by the pidfd; a stranger at the pid, or one of another user, is never signalled.
  auto st = procstat::entry_of(supervisor.pid);
  if (!st || st->exited || st->start_ticks != supervisor.start_ticks || st->uid != ::geteuid()) return std::nullopt;
  const auto& ops = freeze::system_ops();
  if (ops.pidfd_signal(supervisor.pid, fd.get(), SIGTERM) != 0) return std::nullopt;
  // A stopped one takes the SIGTERM once let go.
  (void)ops.pidfd_signal(supervisor.pid, fd.get(), SIGCONT);
  wait_readable(fd.get(), Clock::now() + kill_wait + kAnswerGrace);
  if (freeze::has_exited(fd.get())) return sessionend::Ended{};
  // It stays while anything below it runs: those are named.
  sessionend::Ended ended;
  ended.running = procstat::live_below(supervisor.pid);
  if (ended.running.empty()) ended.running.push_back(supervisor.pid);
  return ended;
}


EnvList current_environment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

void env_set(EnvList& env, std::string_view name, std::string_view value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = std::string(value);
      return;
    }
  }
  env.emplace_back(std::string(name), std::string(value));
}

void env_set_all(EnvList& env, const EnvList& over) {
  // No growth past this, so the names of env that the index points into stay where they are.
  env.reserve(env.size() + over.size());
  std::unordered_map<std::string_view, size_t> first;  // name -> its first entry, as env_set finds it
  first.reserve(env.size() + over.size());
  for (size_t i = 0; i < env.size(); ++i) first.try_emplace(env[i].first, i);
  for (const auto& [name, value] : over) {
    auto [it, added] = first.try_emplace(name, env.size());
    if (added) {
      env.emplace_back(name, value);
    } else {
      env[it->second].second = value;
    }
  }
}

void env_remove(EnvList& env, std::string_view name) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
}

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value) {
  if (name.empty() || name.find('/') != std::string_view::npos || has_nul(name)) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t colon = path_value.find(':', start);
    std::string_view dir = path_value.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = absolute(dir);
    if (!candidate.empty() && candidate.back() != '/') candidate += '/';
    candidate += name;
    if (!has_nul(candidate) && executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

IoResult<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_fail(errno);
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}


namespace {

// A started supervisor's first report, its channel, a pidfd of it (none for a launch) and one of
// its first process, still to be reaped.
struct Started {
  wire::Message report;
  UniqueFd channel;
  UniqueFd sup_fd;
  UniqueFd first_fd;
};

// Starts the supervisor for the spec (with launch, the first process only starts the program and
// reports it), reaps its first process, and returns its first report: Started, or the failure of
// the program's start as an error.
IoResult<Started> start_supervised(const Spec& spec, bool launch) {
  if (has_nul(spec.program)) return errno_fail(EINVAL);
  for (const auto& a : spec.args)
    if (has_nul(a)) return errno_fail(EINVAL);
  if (spec.cwd && has_nul(*spec.cwd)) return errno_fail(EINVAL);
  if (spec.env) {
    for (const auto& [name, value] : *spec.env) {
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
        return errno_fail(EINVAL);
    }
  }
  const Stdio* stdio[3] = {&spec.in, &spec.out, &spec.err};
  for (const Stdio* s : stdio)
    if (s->kind() == Stdio::Kind::Path && has_nul(s->path_text())) return errno_fail(EINVAL);

  std::string program;
  if (spec.search_path && spec.program.find('/') == std::string::npos) {
    env::Var path = env::lookup("PATH");
    std::optional<std::string> found;
    if (path.state != env::VarState::Missing) found = find_in_path(spec.program, path.value);
    if (!found) return errno_fail(ENOENT, fmt::format("cannot run {}", spec.program));
    program = std::move(*found);
  } else {
    program = spec.program.empty() ? std::string() : callers_view(absolute(spec.program));
  }
  const std::string sup_path = supervisor_path();

  // The supervisor's words: its options, then the program and the program's argv.
  std::vector<std::string> words = {sup_path};
  if (launch) words.push_back("--launch");
  if (!spec.new_session) words.push_back("--no-session");
  if (auto before = fdlimit::limit_before_raise()) words.insert(words.end(), {"--nofile", std::to_string(*before)});
  if (spec.cwd) words.insert(words.end(), {"--cwd", *spec.cwd});
  FileActions fa;
  std::vector<UniqueFd> kept;  // copies above the descriptors set up, so setting those up cannot clobber them
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *stdio[i];
    int rc = 0;
    switch (s.kind()) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        rc = ::posix_spawn_file_actions_addopen(&fa.fa, i, "/dev/null", O_RDWR, 0);
        break;
      case Stdio::Kind::Fd: {
        if (s.descriptor() < 0) return errno_fail(EBADF);
        auto copy = lifted(s.descriptor());
        if (!copy) return io_fail(copy.error());
        rc = ::posix_spawn_file_actions_adddup2(&fa.fa, copy->get(), i);
        kept.push_back(std::move(*copy));
        break;
      }
      case Stdio::Kind::Path:
        // Opened by the program's own start, after its setsid: a terminal becomes its controlling one.
        words.insert(words.end(), {"--open", std::to_string(i), std::to_string(s.flags()), s.path_text()});
        rc = ::posix_spawn_file_actions_addopen(&fa.fa, i, "/dev/null", O_RDWR, 0);
        break;
      case Stdio::Kind::SameAs:
        if (s.descriptor() < 0 || s.descriptor() >= i) return errno_fail(EINVAL);
        if (stdio[s.descriptor()]->kind() == Stdio::Kind::Path) {
          words.insert(words.end(), {"--same", std::to_string(i), std::to_string(s.descriptor())});
        } else {
          rc = ::posix_spawn_file_actions_adddup2(&fa.fa, s.descriptor(), i);
        }
        break;
    }
    if (rc != 0) return errno_fail(rc);
  }
  words.push_back("--");
  words.push_back(program);
  words.push_back(spec.program);
  words.insert(words.end(), spec.args.begin(), spec.args.end());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno_fail(errno);
  UniqueFd ours(pair[0]);
  auto theirs = lifted(pair[1]);
  ::close(pair[1]);
  if (!theirs) return io_fail(theirs.error());
  auto hold = make_pipe();
  if (!hold) return io_fail(hold.error());
  auto hold_in = lifted(hold->first.get());
  if (!hold_in) return io_fail(hold_in.error());
  hold->first.reset();
  std::vector<std::pair<int, int>> moves = {{theirs->get(), wire::kChannelFd}, {hold_in->get(), wire::kHoldFd}};
  std::optional<UniqueFd> keep;
  if (spec.keep >= 0 && !launch) {
    auto k = lifted(spec.keep);
    if (!k) return io_fail(k.error());
    keep = std::move(*k);
    moves.emplace_back(keep->get(), wire::kKeepFd);
  }
  for (auto [from, to] : moves) {
    if (int rc = ::posix_spawn_file_actions_adddup2(&fa.fa, from, to); rc != 0) return errno_fail(rc);
  }
  // Everything we hold is close-on-exec already; this also covers descriptors that a library or a
  // test opened without it.
  const int first_closed = keep ? kFirstFree : wire::kKeepFd;
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.fa, first_closed); rc != 0) return errno_fail(rc);

  Attr attr;
  // Its own session, so a hang-up or Ctrl-C of our terminal reaches neither it nor the program;
  // only a launch that is to stay in our session does not.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (!launch || spec.new_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setflags(&attr.at, flags); rc != 0) return errno_fail(rc);
  if (int rc = ::posix_spawnattr_setsigdefault(&attr.at, &all); rc != 0) return errno_fail(rc);
  if (int rc = ::posix_spawnattr_setsigmask(&attr.at, &none); rc != 0) return errno_fail(rc);

  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (spec.env) {
    env_text.reserve(spec.env->size());
    for (const auto& [name, value] : *spec.env) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t first = -1;
  if (int rc = ::posix_spawn(&first, sup_path.c_str(), &fa.fa, &attr.at, argv.data(),
                             spec.env ? envp.data() : environ);
      rc != 0) {
    // Too long an argument list or environment is the program's, which would not start either.
    if (rc == E2BIG) return errno_fail(rc, fmt::format("cannot run {}", spec.program));
    return io_fail(IoError(IoError::from_errno(rc).kind(),
                           fmt::format("cannot run the supervisor {}: {}", sup_path, std::strerror(rc))));
  }
  theirs->reset();
  hold_in->reset();
  kept.clear();
  // The first process waits on the hold pipe, so its pid is still its own here: pinned, it is let
  // go and reaped through the pidfd alone, never by a pid that an embedder's reaping may have handed
  // out anew. While it waits, the supervisor it started is its child and nobody reaps that either.
  UniqueFd first_fd(freeze::pidfd_open(first));

  Started started;
  bool closed = false, came = false;
  const auto answer_by = Clock::now() + kStartBound;
  for (;;) {
    if (auto m = take_message(ours.get(), closed)) {
      started.report = *m;
      came = true;
      break;
    }
    if (closed || Clock::now() >= answer_by) break;
    wait_readable(ours.get(), answer_by);
  }
  const wire::Message& r = started.report;
  bool sound = came && (r.kind == wire::Kind::Failed || (r.kind == wire::Kind::Started && r.pid > 0));
  int pin_error = 0;
  if (sound && r.kind == wire::Kind::Started && !launch) {
    // The supervisor is the first process's child, held there: pinned now, it is known gone as
    // soon as it goes.
    auto st = procstat::entry_of(r.sup);
    sound = r.sup > 0 && st && st->ppid == first;
    if (sound) {
      started.report.sup_ticks = st->start_ticks;
      started.sup_fd = UniqueFd(freeze::pidfd_open(r.sup));
      if (!started.sup_fd.valid()) pin_error = errno;
    }
    sound = sound && started.sup_fd.valid();
  }
  // A first process that did not start a sound supervisor is ended, not waited for.
  if (!sound && first_fd.valid()) (void)freeze::system_ops().pidfd_signal(first, first_fd.get(), SIGKILL);
  hold->second.reset();
  const bool started_one = sound && r.kind == wire::Kind::Started && !launch;
  if (first_fd.valid()) {
    // A supervised program's first process is reaped by its Child as soon as it has gone, which
    // it does while the program starts; every other is reaped here.
    if (started_one) {
      started.first_fd = std::move(first_fd);
    } else {
      reap_first(first_fd, Clock::now() + kStartBound);
    }
  }
  if (!came && closed) {
    return io_fail(
        IoError(IoKind::Other, fmt::format("the supervisor {} ended before it started the program", sup_path)));
  }
  if (!came) {
    return io_fail(IoError(IoKind::TimedOut,
                           fmt::format("the supervisor {} did not answer within {} ms; the start was given up",
                                       sup_path, kStartBound.count())));
  }
  if (pin_error != 0) return errno_fail(pin_error, fmt::format("cannot watch the supervisor {}", sup_path));
  if (!sound) {
    return io_fail(IoError(IoKind::InvalidData, fmt::format("the supervisor {} answered out of turn", sup_path)));
  }
  if (r.kind == wire::Kind::Failed) {
    // The program's own start failed: named with what failed.
    const int err = r.code > 0 ? r.code : EINVAL;
    switch (r.signal) {
      case wire::kStepExec: return errno_fail(err, fmt::format("cannot run {}", spec.program));
      case wire::kStepCwd:
        return errno_fail(err, fmt::format("cannot run {} in {}", spec.program, spec.cwd.value_or("")));
      case wire::kStepOpen: {
        std::string path;
        for (const Stdio* io : stdio)
          if (path.empty() && io->kind() == Stdio::Kind::Path) path = io->path_text();
        return errno_fail(err, fmt::format("cannot open {} for {}", path, spec.program));
      }
      default: return errno_fail(err, fmt::format("cannot start {}", spec.program));
    }
  }
  started.channel = std::move(ours);
  return started;
}

}  // namespace

IoResult<Child> spawn(const Spec& spec) {
  auto started = start_supervised(spec, false);
  if (!started) return io_fail(started.error());
  auto state = std::make_unique<Child::State>();
  state->program = Identity{started->report.pid, started->report.pid_ticks};
  state->sup = Identity{started->report.sup, started->report.sup_ticks};
  state->channel = std::move(started->channel);
  state->sup_fd = std::move(started->sup_fd);
  state->first_fd = std::move(started->first_fd);
  state->owner = ::getpid();
  return Child(std::move(state));
}

IoResult<pid_t> launch(const Spec& spec) {
  auto started = start_supervised(spec, true);
  if (!started) return io_fail(started.error());
  return started->report.pid;
}

namespace {

// A bound beyond this is as good as none; it keeps deadline arithmetic clear of overflow.
constexpr std::chrono::nanoseconds kFarBound = std::chrono::hours(24 * 365 * 100);
constexpr size_t kReadChunk = 65536;  // bytes per read of an output pipe
constexpr int kLastReads = 64;        // reads per pipe at most once the run is over

// SIGPIPE held back on this thread while it writes into a child's input, so a child that stops
// reading is an EPIPE for the write, never a signal to the process. A SIGPIPE that a write raised
// meanwhile is taken before the mask is restored.
class PipeSignalHold {
 public:
  PipeSignalHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalHold() {
    if (!held_) return;
    if (broke_ && !was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;

  void broke() { broke_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool held_ = false;
  bool was_pending_ = false;
  bool broke_ = false;
};

bool set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

// One read of a pipe into out, which keeps at most kKeptOutput bytes; what comes after them is
// read all the same, so the child never waits on a full pipe, and counted in cut. At the pipe's end
// (or on an error, which ends it as well) the pipe is closed. False when nothing was there to read.
bool read_some(UniqueFd& pipe, std::string& out, uint64_t& cut) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      const size_t kept = std::min(got, kKeptOutput - std::min(out.size(), kKeptOutput));
      out.append(buf, kept);
      cut += got - kept;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    pipe.reset();
    return false;
  }
}

// The program has exited: its supervisor said so.
bool has_exited(Child& child) {
  auto st = child.wait_for(std::chrono::milliseconds(0));
  return !st || st->has_value();
}

}  // namespace

IoResult<BoundedRun> run_bounded(Spec spec, const std::optional<std::string>& input,
                                 std::chrono::nanoseconds bound) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return io_fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return io_fail(err_pipe.error());
  std::optional<std::pair<UniqueFd, UniqueFd>> in_pipe;
  if (input) {
    auto p = make_pipe();
    if (!p) return io_fail(p.error());
    in_pipe = std::move(*p);
  }
  spec.in = in_pipe ? Stdio::fd(in_pipe->first.get()) : Stdio::null();
  spec.out = Stdio::fd(out_pipe->second.get());
  spec.err = Stdio::fd(err_pipe->second.get());
  // Its own session and group: at the end of the run the group takes what the child left with it.
  spec.new_session = true;
  auto child = spawn(spec);
  if (!child) return io_fail(child.error());

  // Only the child keeps the partners of our ends, so a pipe reports its end once the child and
  // everything it left are done with it; an empty input is over as soon as our write end closes.
  UniqueFd out = std::move(out_pipe->first);
  UniqueFd err = std::move(err_pipe->first);
  out_pipe->second.reset();
  err_pipe->second.reset();
  UniqueFd in;
  std::string_view left;
  if (in_pipe) {
    in_pipe->first.reset();
    left = *input;
    if (!left.empty()) in = std::move(in_pipe->second);
    in_pipe->second.reset();
  }

  BoundedRun run;
  std::optional<IoError> failure;
  bool exited = false;
  {
    std::optional<PipeSignalHold> hold;
    if (in.valid()) hold.emplace();
    if (!set_nonblocking(out.get()) || !set_nonblocking(err.get()) ||
        (in.valid() && !set_nonblocking(in.get()))) {
      failure = IoError::from_errno(errno);
    }
    const auto bound_at = Clock::now() + std::min(bound, kFarBound);
    Clock::time_point end_at = bound_at;
    while (!failure && !(exited && !out.valid() && !err.valid())) {
      const auto now = Clock::now();
      if (now >= end_at) {
        // An exit that came with the bound still counts as an exit.
        if (!exited && has_exited(*child)) {
          exited = true;
          end_at = now + kDrainGrace;
          continue;
        }
        run.timed_out = !exited;
        break;
      }
      pollfd fds[4];
      nfds_t n = 0;
      int at_out = -1, at_err = -1, at_in = -1, at_exit = -1;
      if (out.valid()) fds[at_out = static_cast<int>(n++)] = pollfd{out.get(), POLLIN, 0};
      if (err.valid()) fds[at_err = static_cast<int>(n++)] = pollfd{err.get(), POLLIN, 0};
      if (in.valid()) fds[at_in = static_cast<int>(n++)] = pollfd{in.get(), POLLOUT, 0};
      if (!exited) fds[at_exit = static_cast<int>(n++)] = pollfd{child->event_fd(), POLLIN, 0};
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(end_at - now).count();
      int ready = ::poll(fds, n, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
      if (ready < 0) {
        if (errno != EINTR) failure = IoError::from_errno(errno);
        continue;
      }
      if (at_out >= 0 && fds[at_out].revents != 0) (void)read_some(out, run.out, run.out_cut);
      if (at_err >= 0 && fds[at_err].revents != 0) (void)read_some(err, run.err, run.err_cut);
      if (at_in >= 0 && fds[at_in].revents != 0) {
        ssize_t w = ::write(in.get(), left.data(), left.size());
        if (w > 0) {
          left.remove_prefix(static_cast<size_t>(w));
          if (left.empty()) in.reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          // A child that stops reading only ends its input.
          if (errno == EPIPE) hold->broke();
          in.reset();
        }
      }
      if (at_exit >= 0 && fds[at_exit].revents != 0 && has_exited(*child)) {
        exited = true;
        end_at = std::max(bound_at, Clock::now() + kDrainGrace);
      }
    }
    in.reset();
  }

  // Everything below the supervisor goes first; then whatever the killed writers had already put in
  // the pipes is still taken.
  Child* ended = &*child;
  (void)kill_sessions(std::span(&ended, 1), Clock::now() + kEndWait);
  for (int i = 0; i < kLastReads && out.valid() && read_some(out, run.out, run.out_cut); ++i) {
  }
  for (int i = 0; i < kLastReads && err.valid() && read_some(err, run.err, run.err_cut); ++i) {
  }
  auto status = child->wait();
  if (failure) return io_fail(*failure);
  if (!status) return io_fail(status.error());
  run.status = *status;
  return run;
}

}  // namespace zor::process

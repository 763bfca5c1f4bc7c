#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/children.hpp"
#include "platform/env.hpp"

extern char** environ;

namespace zor::process {

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Waits for released children, one pidfd each, on a single thread for the whole process.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: the thread may still be waiting while the process exits.
    static Reaper* r = new Reaper();
    return *r;
  }

  void add(pid_t pid, UniqueFd pidfd) {
    if (!started_) {
      // Without the reaper thread (no eventfd or thread), one plain waiter for this pid.
      try {
        std::thread([pid] {
          int st;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
          children::reaped(pid);
        }).detach();
      } catch (...) {
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      pending_.emplace_back(pid, std::move(pidfd));
    }
    wake();
  }

  // A session was started: its orphans are swept for from now on.
  void wake() {
    if (!started_) return;
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (...) {
    }
  }

  void run() {
    std::vector<pollfd> fds;
    bool sweeping = false;
    for (;;) {
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& [pid, fd] : pending_) fds.push_back(pollfd{fd.get(), POLLIN, 0});
      }
      // Only this thread removes entries, so the descriptors polled stay open. An orphan's exit
      // tells us nothing, so while sessions may have members they are swept for now and then.
      if (::poll(fds.data(), fds.size(), sweeping ? kSweepEvery : -1) < 0) continue;
      if (fds[0].revents != 0) {
        uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
      {
        std::lock_guard lock(mu_);
        // Reap whatever has exited; the poll only tells us when to look.
        for (auto it = pending_.begin(); it != pending_.end();) {
          int st;
          pid_t r = ::waitpid(it->first, &st, WNOHANG);
          if (r == it->first || (r < 0 && errno == ECHILD)) {
            children::reaped(it->first);
            it = pending_.erase(it);
          } else {
            ++it;
          }
        }
      }
      sweeping = children::sweep();
    }
  }

  static constexpr int kSweepEvery = 1000;  // ms between sweeps for orphans while sessions remain

  UniqueFd wake_;
  bool started_ = false;
  std::mutex mu_;  // guards pending_; a leaf lock
  std::vector<std::pair<pid_t, UniqueFd>> pending_;
};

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

bool executable_file(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

struct Child::State {
  pid_t pid;
  UniqueFd pidfd;
  bool own_group;
  std::mutex mu;  // guards status; a leaf lock, held while blocking only by kill_sessions, which
                  // holds several at once, taken in address order, up to its deadline
  std::optional<ExitStatus> status;
};

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() { release(); }

pid_t Child::pid() const { return s_ ? s_->pid : -1; }
int Child::pidfd() const { return s_ ? s_->pidfd.get() : -1; }

IoResult<ExitStatus> Child::wait() {
  for (;;) {
    auto r = wait_for(std::chrono::milliseconds(-1));
    if (!r) return io_fail(r.error());
    if (*r) return **r;
  }
}

IoResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  if (!s_) return errno_fail(ECHILD);
  const bool forever = timeout.count() < 0;
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->status) return s_->status;
      int st;
      pid_t r = ::waitpid(s_->pid, &st, WNOHANG);
      if (r == s_->pid) {
        s_->status = decode_status(st);
        children::reaped(s_->pid);
        return s_->status;
      }
      if (r < 0 && errno != EINTR) return errno_fail(errno);
    }
    int wait_ms = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::optional<ExitStatus>();
      wait_ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    }
    pollfd p{s_->pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return errno_fail(errno);
  }
}

IoResult<void> Child::kill(int sig) {
  if (!s_) return errno_fail(ECHILD);
  if (pidfd_send_signal(s_->pidfd.get(), sig) != 0 && errno != ESRCH) return errno_fail(errno);
  return {};
}

IoResult<void> Child::kill_group(int sig) {
  if (!s_) return errno_fail(ECHILD);
  if (!s_->own_group) return kill(sig);
  std::lock_guard lock(s_->mu);
  if (s_->status) return {};
  if (::kill(-s_->pid, sig) != 0 && errno != ESRCH) return errno_fail(errno);
  return {};
}

sessionend::Ended kill_sessions(std::span<Child* const> children, std::chrono::steady_clock::time_point deadline) {
  // While a child is unreaped no process outside what it started can have its pid as session id,
  // and its lock keeps it unreaped: the locks stay held through the end, which the deadline
  // bounds. They are taken in address order, so two calls never wait for each other.
  std::vector<Child::State*> states;
  for (Child* c : children) {
    if (c != nullptr && c->s_) states.push_back(c->s_.get());
  }
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(states.size());
  for (Child::State* s : states) locks.emplace_back(s->mu);

  std::vector<pid_t> leaders;
  for (Child::State* s : states) {
    if (s->status) continue;
    if (s->own_group) {
      leaders.push_back(s->pid);
    } else {
      (void)pidfd_send_signal(s->pidfd.get(), SIGKILL);  // it shares our group and session
    }
  }
  return sessionend::end_sessions(leaders, deadline);
}

void Child::release() {
  if (!s_) return;
  std::unique_ptr<State> s = std::move(s_);
  if (s->status) return;
  int st;
  if (::waitpid(s->pid, &st, WNOHANG) == s->pid) {
    children::reaped(s->pid);
    return;
  }
  Reaper::instance().add(s->pid, std::move(s->pidfd));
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

IoResult<Child> spawn(const Spec& spec) {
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
    if (!found) return errno_fail(ENOENT);
    program = std::move(*found);
  } else {
    program = spec.program.empty() ? std::string() : absolute(spec.program);
  }

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  std::vector<char*> envp;
  if (spec.env) {
    env_text.reserve(spec.env->size());
    for (const auto& [name, value] : *spec.env) env_text.push_back(name + "=" + value);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  FileActions fa;
  std::vector<UniqueFd> lifted;  // copies of sources below 3, so setting up 0-2 cannot clobber them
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
        int src = s.descriptor();
        if (src < 0) return errno_fail(EBADF);
        if (src < 3) {
          int d = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
          if (d < 0) return errno_fail(errno);
          lifted.emplace_back(d);
          src = d;
        }
        rc = ::posix_spawn_file_actions_adddup2(&fa.fa, src, i);
        break;
      }
      case Stdio::Kind::Path:
        rc = ::posix_spawn_file_actions_addopen(&fa.fa, i, s.path_text().c_str(), s.flags() & ~O_CLOEXEC,
                                                0600);
        break;
      case Stdio::Kind::SameAs:
        if (s.descriptor() < 0 || s.descriptor() >= i) return errno_fail(EINVAL);
        rc = ::posix_spawn_file_actions_adddup2(&fa.fa, s.descriptor(), i);
        break;
    }
    if (rc != 0) return errno_fail(rc);
  }
  if (spec.cwd) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&fa.fa, spec.cwd->c_str()); rc != 0) return errno_fail(rc);
  }
  // Everything we hold is close-on-exec already; this also covers descriptors that a library or a
  // test opened without it.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3); rc != 0) return errno_fail(rc);

  Attr attr;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  // sigfillset leaves out the two signals the C library keeps for itself, which posix_spawn would
  // then leave ignored across exec; every signal the kernel knows is set here instead.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  if (int rc = ::posix_spawnattr_setflags(&attr.at, flags); rc != 0) return errno_fail(rc);
  if (int rc = ::posix_spawnattr_setsigdefault(&attr.at, &all); rc != 0) return errno_fail(rc);
  if (int rc = ::posix_spawnattr_setsigmask(&attr.at, &none); rc != 0) return errno_fail(rc);

  children::adopt_orphans();
  Reaper& reaper = Reaper::instance();
  pid_t pid = -1;
  UniqueFd pidfd;
  {
    // The book has the child before any sweep can see it.
    children::Starting starting;
    int rc = ::posix_spawn(&pid, program.c_str(), &fa.fa, &attr.at, argv.data(), spec.env ? envp.data() : environ);
    if (rc != 0) return errno_fail(rc);
    pidfd.reset(pidfd_open(pid));
    if (!pidfd.valid()) {
      // A child we cannot track safely is not left running.
      int err = errno;
      ::kill(pid, SIGKILL);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return errno_fail(err);
    }
    starting.started(pid, spec.new_session);
  }
  if (spec.new_session) reaper.wake();
  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  state->pidfd = std::move(pidfd);
  state->own_group = spec.new_session;
  return Child(std::move(state));
}

namespace {

using Clock = std::chrono::steady_clock;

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

// The child has exited (its pidfd is readable); it is not reaped by this.
bool has_exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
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
        if (!exited && has_exited(child->pidfd())) {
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
      if (!exited) fds[at_exit = static_cast<int>(n++)] = pollfd{child->pidfd(), POLLIN, 0};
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
      if (at_exit >= 0 && (fds[at_exit].revents & POLLIN) != 0) {
        exited = true;
        end_at = std::max(bound_at, Clock::now() + kDrainGrace);
      }
    }
    in.reset();
  }

  // The session goes first, while the child is unreaped and its id cannot have been reused; then
  // whatever the killed writers had already put in the pipes is still taken.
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

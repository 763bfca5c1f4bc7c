// Started programs. spawn starts a program from an argv (never through a shell) below a small
// supervising process of its own (src/supervisor, found as supervisor_path() says): by default in
// a new session (no controlling terminal, its own process group), with every signal at its default,
// an empty signal mask, nothing open above descriptor 2 and the open-file limit this process had
// before the library raised it. The supervisor is the child subreaper of everything the program
// starts, reaps all of it, and reports over a channel of its own: this process sets nothing
// process-wide for it, reaps only the supervisor's short-lived first process (by a pidfd, at once),
// and an embedder may reap its own children as it likes, waitpid(-1) included. Ending a Child
// (kill_sessions) ends every process below its supervisor, however it forked or whichever session
// it made. A Child destroyed without release() ends them too (also while a child this process
// forked holds a copy of its channel), as does the death of this process. The program is tied to
// its supervisor: a supervisor that dies takes its program with it, and this process ends what the
// program left in its session and group, so nothing runs on unsupervised.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"
#include "platform/sessionend.hpp"
#include "platform/superwire.hpp"

namespace zor::process {

// What one of the child's descriptors 0, 1 and 2 becomes.
class Stdio {
 public:
  enum class Kind { Inherit, Null, Fd, Path, SameAs };

  // Our own descriptor of the same number.
  static Stdio inherit() { return Stdio(Kind::Inherit); }
  // /dev/null, opened in the child.
  static Stdio null() { return Stdio(Kind::Null); }
  // A copy of a descriptor of ours (which stays ours and may be close-on-exec).
  static Stdio fd(int fd) {
    Stdio s(Kind::Fd);
    s.fd_ = fd;
    return s;
  }
  // A path opened in the child with these open flags. In a new session, a terminal opened this
  // way (without O_NOCTTY) becomes the child's controlling terminal.
  static Stdio path(std::string path, int flags) {
    Stdio s(Kind::Path);
    s.path_ = std::move(path);
    s.flags_ = flags;
    return s;
  }
  // A copy of the child's own descriptor 0 or 1 once it is set up (for 1 and 2 only).
  static Stdio same_as(int child_fd) {
    Stdio s(Kind::SameAs);
    s.fd_ = child_fd;
    return s;
  }

  Kind kind() const { return kind_; }
  int descriptor() const { return fd_; }
  const std::string& path_text() const { return path_; }
  int flags() const { return flags_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  int fd_ = -1;
  std::string path_;
  int flags_ = 0;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// This process's environment as (name, value) pairs, in its own order.
EnvList current_environment();
// Sets name to value, replacing an entry of that name in place or appending a new one.
void env_set(EnvList& env, std::string_view name, std::string_view value);
// env_set for each entry of over in turn, in one pass over both lists.
void env_set_all(EnvList& env, const EnvList& over);
// Removes every entry of that name.
void env_remove(EnvList& env, std::string_view name);

struct Spec {
  // A path (a relative one is taken against our working directory, never the child's cwd), or,
  // with search_path, a name without '/' looked up on our PATH (see find_in_path).
  std::string program;
  std::vector<std::string> args;  // argv[1...]; argv[0] is program as given
  std::optional<std::string> cwd;
  std::optional<EnvList> env;  // the child's whole environment; absent: ours
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  bool new_session = true;
  bool search_path = false;
  // A descriptor the supervisor holds open, never handed to the program, until everything below it
  // has gone (not for a launch): an OFD lock on its open file is held until then, also when this
  // process dies first. Ours stays ours to close.
  int keep = -1;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  // The supervisor died before it reported the program's end: the program was killed with it
  // (SIGKILL, when no status of its own had come), and what it left was ended by this process.
  bool supervisor_lost = false;
  bool success() const { return code == 0; }
  // The exit code, or 128 + signal where a code must be given.
  int code_or_signal() const { return code ? *code : 128 + signal.value_or(0); }
};

// A process recorded by its pid and its kernel start (clock ticks since boot).
struct Identity {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
};

// wait, wait_for, kill and kill_sessions may run on several threads at once; moving, release and
// destruction need that no other thread is using the Child.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Closes the channel: the supervisor ends every process below it, unless released before.
  ~Child();

  pid_t pid() const;
  // The program's start, and its supervisor's (nothing for a launch, which has none).
  uint64_t start_ticks() const;
  std::optional<Identity> supervisor() const;
  // Readable whenever the supervisor has news (an exit, an end's answer, its going).
  int event_fd() const;

  // Blocks until the program has exited and returns its status (also on later calls). A
  // supervisor that went away without a word (killed) is news at once: what it held is ended
  // (platform/sessionend.hpp, from the program's recorded identity) and the status says so.
  IoResult<ExitStatus> wait();
  // As wait, but gives nullopt when the program is still running after the timeout.
  IoResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Sends a signal to the program while its supervisor has not reaped it; a program that has
  // already exited is not an error.
  IoResult<void> kill(int sig);
  // Lets the program go: it and what it starts run on below the supervisor, which reaps them,
  // whatever becomes of this process (a detached shell, a waker). A later process ends them through
  // the supervisor's identity (end_supervisor).
  void release();

 private:
  struct State;
  friend IoResult<Child> spawn(const Spec& spec);
  friend sessionend::Ended kill_sessions(std::span<Child* const> children,
                                        std::chrono::steady_clock::time_point deadline);
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Ends everything below each child's supervisor: stopped until a look finds nothing new, then
// killed, each supervisor at once (one that was stopped is let go first); waits for its answer
// until the deadline (the wait for the killed counts from the kill), and a while past it for an
// answer still on its way from a supervisor that runs. A child whose program and everything it
// left are gone already costs one message. What still ran after the kill is named: from the
// supervisor's answer, or, with none by the bound, from a look of this process's own below it. A
// supervisor that is gone, or dies meanwhile, has what it held ended by this process instead.
sessionend::Ended kill_sessions(std::span<Child* const> children, std::chrono::steady_clock::time_point deadline);

// Ends what runs below the supervisor recorded by identity (the supervisor of a released Child,
// perhaps of an earlier process): SIGTERM through a pidfd, confirmed by its start and owner (and
// SIGCONT, should it be stopped), then a wait of at most kill_wait past the end's own looks for it
// to go, which it does once nothing below it is left. Nothing when no such supervisor runs (it is
// gone, or a stranger holds its pid): nothing was signalled, and what it held, if anything, is
// to be ended by other means.
std::optional<sessionend::Ended> end_supervisor(const Identity& supervisor, std::chrono::milliseconds kill_wait);

// The supervisor executable: the setting ZOR_SUPERVISOR when it is set and not empty, else the one
// that the build of this library made (an installed library: the one installed with it).
std::string supervisor_path();

// Starts the program outside any supervision and lets it go at once: it is handed to whichever
// process adopts orphans (init, or a subreaper above us), never a child of ours, so nothing here
// waits for it. Only the daemon's own launch starts so. The started program's pid.
IoResult<pid_t> launch(const Spec& spec);

// Starts the program. A NUL in the program, an argument, the cwd, a stdio path or an environment
// entry, or an environment name that is empty or holds '=', fails with EINVAL before anything
// starts. A program that cannot be executed (missing, not executable, bad cwd) fails here with its
// errno; a supervisor that cannot be run fails with a text naming its path.
IoResult<Child> spawn(const Spec& spec);

// The first "<dir>/<name>" that is a regular file with an execute bit, for each ':'-separated entry
// of path_value in order; an empty entry is our working directory. The result is absolute.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value);

// A pipe whose two ends are close-on-exec: (read end, write end).
IoResult<std::pair<UniqueFd, UniqueFd>> make_pipe();

// After the child of a bounded run exits, what it left may still hold its output pipes open; they
// are read at least this long after the exit (and at least until the bound) before the run ends.
inline constexpr std::chrono::milliseconds kDrainGrace{250};

// How long the end of a bounded run waits for the processes it killed to exit.
inline constexpr std::chrono::milliseconds kEndWait{5000};

// Bytes of each output stream a bounded run keeps; the rest is read and thrown away.
inline constexpr size_t kKeptOutput = size_t{4} << 20;

// What a bounded run read and how its child ended.
struct BoundedRun {
  std::string out;       // the child's standard output as read, its first kKeptOutput bytes
  std::string err;       // its standard error, likewise
  uint64_t out_cut = 0;  // bytes of standard output read after the kept ones and thrown away
  uint64_t err_cut = 0;  // the same for standard error
  // How the child ended; with timed_out, by the kill at the bound.
  ExitStatus status;
  bool timed_out = false;  // the bound passed before the child exited
};

// Runs the described program in a new session with its standard output and error captured and, with
// input (also an empty one), the bytes fed to its standard input through a pipe that is closed
// after the last one; without input its standard input is the null device (spec.in, out, err and
// new_session are overridden). One poll loop on the caller's thread, no other thread: input is
// written and output read as the pipes allow, so neither side can block the other. The run ends
// once the child has exited and both pipes are at their end; when something the child left keeps
// them open, at max(bound, exit + kDrainGrace); when the child outlives the bound, at the bound
// (timed_out). Whichever way it ends, every process of the child's session is then ended
// (kill_sessions, waiting at most kEndWait) while the child is still unreaped (so the session id
// cannot have been reused), the child reaped, and what was read so far returned, at most
// kKeptOutput bytes of each stream (out_cut and err_cut say how much more there was). A start failure is its error; a failure of the loop itself ends the session,
// reaps the child and is returned.
IoResult<BoundedRun> run_bounded(Spec spec, const std::optional<std::string>& input,
                                 std::chrono::nanoseconds bound);

}  // namespace zor::process

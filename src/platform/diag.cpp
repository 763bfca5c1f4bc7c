#include "platform/diag.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/fd.hpp"

namespace zor::diag {

namespace {

// Guards the capture chain and every capture's lines; nothing is written to a descriptor and no
// other lock is taken under it.
std::mutex capture_mu;
Capture* newest = nullptr;           // guarded by capture_mu
std::atomic<bool> capturing{false};  // newest != nullptr, read without the lock

// A non-blocking description of the pipe or terminal descriptor 2 was when it was opened, with
// what it is (device, inode, the terminal's device number), so a line can tell whether descriptor
// 2 still is that pipe or terminal or was pointed elsewhere since.
struct Own {
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  mode_t type = 0;

  bool is(const struct stat& st) const {
    return fd.valid() && st.st_dev == dev && st.st_ino == ino && st.st_rdev == rdev &&
           (st.st_mode & S_IFMT) == type;
  }
};

// Serialises the writes to descriptor 2, so two lines never count on the same room; guards
// dropped, cut and own. A leaf lock, held for writes that do not wait.
std::mutex write_mu;
uint64_t dropped = 0;  // lines lost since the last line that went out
bool cut = false;      // the last bytes that went out end inside a line
Own own;               // kept from line to line while descriptor 2 stays what it is

// Keeps SIGPIPE and SIGTTOU from the calling thread while it lives. A write to a pipe whose reader
// has gone raises SIGPIPE at the writer, and a process that leaves it at its default would die of
// a diagnostic line; a write to its terminal by a process in the background while the terminal
// has `tostop` set raises SIGTTOU, which stops the process, unless the writer blocks it (the
// kernel then lets the write through). The SIGPIPE such a write raised is taken back before the
// thread's mask is given back; one that was already pending for the thread (it had SIGPIPE
// blocked) is left to it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t held = pipe_;
    sigaddset(&held, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &held, &saved_);
    // Only a thread that blocked SIGPIPE itself can have one pending.
    if (sigismember(&saved_, SIGPIPE) == 1) {
      sigset_t pending;
      sigpending(&pending);
      was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~SignalsHeld() {
    if (raised_ && !was_pending_) {
      const timespec now{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

  // A write's result: EPIPE means it raised SIGPIPE.
  ssize_t seen(ssize_t rc) {
    if (rc < 0 && errno == EPIPE) raised_ = true;
    return rc;
  }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool was_pending_ = false;
  bool raised_ = false;
};

void write_blocking(std::string_view whole) {
  SignalsHeld held;
  size_t done = 0;
  while (done < whole.size()) {
    ssize_t n = held.seen(::write(STDERR_FILENO, whole.data() + done, whole.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a stderr that is gone loses the line; the caller goes on
    done += static_cast<size_t>(n);
  }
}

// Whether descriptor 2 takes bytes now. A pipe that says so has room for PIPE_BUF bytes, which one
// write then puts in whole, unless another writer of the pipe takes the room first.
bool takes_now() {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == POLLOUT;
}

// Writes bytes with write until they are all out or a write takes none; the number written.
template <class Write>
size_t write_while_taken(std::string_view bytes, Write&& write) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The description of our own for descriptor 2, opened when descriptor 2 is no longer what the
// kept one is. What it was opened on is read from it, not from descriptor 2, which another thread
// may point elsewhere in between; false when there is none for st.
bool own_for(const struct stat& st) {
  if (own.is(st)) return true;
  own = Own{};
  UniqueFd fd(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0) return false;
  own = Own{std::move(fd), opened.st_dev, opened.st_ino, opened.st_rdev, opened.st_mode & S_IFMT};
  return own.is(st);
}

// Puts as much of whole on descriptor 2 as it takes without waiting, and gives how much that was.
// O_NONBLOCK is never set on descriptor 2 itself (its open file is shared with whoever started the
// process), and a poll that says a terminal has room means some room, not room for this line: a
// pipe or a terminal is written through a description of its own, opened non-blocking once and
// kept while descriptor 2 is that pipe or terminal, and a socket with a send that does not wait. A
// file, or a device such as /dev/null, takes what it is given without waiting for any reader.
size_t write_now(std::string_view whole) {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) {
    own = Own{};
    return 0;
  }
  if (S_ISSOCK(st.st_mode)) {
    own = Own{};
    return write_while_taken(whole, [](const char* p, size_t n) {
      return ::send(STDERR_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    });
  }
  // A pipe raises SIGPIPE, a terminal SIGTTOU, and descriptor 2 itself may raise either, as
  // another thread may point it elsewhere after the look above.
  SignalsHeld held;
  if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && (own.is(st) || ::isatty(STDERR_FILENO) == 1))) {
    if (own_for(st)) {
      return write_while_taken(whole, [&](const char* p, size_t n) {
        return held.seen(::write(own.fd.get(), p, n));
      });
    }
    // Without a description of our own (another user made the pipe or the terminal): a pipe that
    // has room takes a line of PIPE_BUF bytes whole, unless another writer takes the room first;
    // a terminal is not written to, as its write could wait for all of the line. A pipe without a
    // reader (ENXIO) takes nothing.
    if (!S_ISFIFO(st.st_mode) || errno == ENXIO || !takes_now()) return 0;
  } else {
    // Descriptor 2 no longer is the pipe or terminal kept: holding on to it would keep a pipe's
    // reader from ever seeing its end.
    own = Own{};
  }
  return write_while_taken(whole,
                           [&](const char* p, size_t n) { return held.seen(::write(STDERR_FILENO, p, n)); });
}

// Cuts text to at most limit bytes, never inside a UTF-8 sequence.
std::string_view cut_to(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Never holds its caller up: a line goes out only as far as stderr takes it at once. A line it
// takes none of is dropped and counted, and the next line that goes out is preceded by the
// count; one cut short counts as dropped too, and the next line first ends its row.
void write_stderr(std::string_view text) {
  std::lock_guard lock(write_mu);
  std::string whole;
  if (cut) whole = "\n";
  if (dropped > 0) whole += "DIAG_DROPPED: " + std::to_string(dropped) + " line(s) stderr could not take at once\n";
  const size_t notice = whole.size();
  // At most PIPE_BUF bytes: a pipe takes all of it in one write, and no other writer's bytes come
  // between.
  whole.append(cut_to(text, PIPE_BUF - 1 - whole.size()));
  whole.push_back('\n');
  const size_t n = write_now(whole);
  if (n + 1 >= whole.size()) {
    // Out whole, or all but its line feed, which the next line that goes out puts first.
    dropped = 0;
    cut = n < whole.size();
  } else if (n == 0) {
    ++dropped;
  } else {
    // A count that did not go out whole is given again with this line added to it.
    dropped = n < notice ? dropped + 1 : 1;
    cut = whole[n - 1] != '\n';
  }
}

}  // namespace

bool Capture::offer(std::string_view text) {
  if (!capturing.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(capture_mu);
  if (newest == nullptr) return false;
  newest->lines_.emplace_back(text);
  return true;
}

void line(std::string_view text) {
  if (!Capture::offer(text)) write_stderr(text);
}

void final_line(std::string_view text) {
  (void)Capture::offer(text);
  // The process is about to stop: these words are worth the wait.
  std::string whole(text);
  whole.push_back('\n');
  write_blocking(whole);
}

Capture::Capture() {
  std::lock_guard lock(capture_mu);
  previous_ = newest;
  newest = this;
  capturing.store(true, std::memory_order_release);
}

Capture::~Capture() {
  std::lock_guard lock(capture_mu);
  newest = previous_;
  capturing.store(newest != nullptr, std::memory_order_release);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(capture_mu);
  return lines_;
}

std::string Capture::text() const {
  std::lock_guard lock(capture_mu);
  std::string all;
  for (const auto& l : lines_) {
    all += l;
    all += '\n';
  }
  return all;
}

}  // namespace zor::diag

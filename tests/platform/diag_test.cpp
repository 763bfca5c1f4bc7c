#include "platform/diag.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::diag {
namespace {

using zor::testing::JoiningThread;
using zor::testing::read_line;
using zor::testing::TempDir;

// How long a writer that must never wait is given before the test gives up on it: only a line
// that waits for its stderr gets near it, however loaded the machine.
constexpr std::chrono::seconds kHang{120};

// Points descriptor 2 at a file while it lives: what really reached stderr.
class Fd2File {
 public:
  Fd2File() : saved_(::dup(STDERR_FILENO)) {
    int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~Fd2File() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return zor::testing::read_file(path()); }

 private:
  std::filesystem::path path() const { return dir_.path() / "stderr"; }
  TempDir dir_;
  int saved_;
};

// Each thread's lines, as "T<thread>:<index>:" and a long tail of its letter.
std::string line_of(int thread, int index) {
  return "T" + std::to_string(thread) + ":" + std::to_string(index) + ":" +
         std::string(3000, char('a' + thread));
}

void write_from_threads(int threads, int lines) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t, lines] {
      for (int i = 0; i < lines; ++i) line(line_of(t, i));
    });
  }
  for (auto& w : writers) w.join();
}

// Every line of text is one whole line_of, and each thread's lines came in their order.
void expect_whole_lines(const std::string& text, int threads, int lines) {
  std::map<int, int> next;
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string got = text.substr(pos, end - pos);
    const int t = got.size() > 1 ? got[1] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < threads) << got.substr(0, 20);
    EXPECT_EQ(got, line_of(t, next[t]++)) << got.substr(0, 20);
    pos = end + 1;
    ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(threads * lines));
}

TEST(Diag, LinesOfManyThreadsStayWholeOnStderrAndInACapture) {
  {
    Fd2File err;
    write_from_threads(6, 40);
    expect_whole_lines(err.text(), 6, 40);
  }
  Fd2File err;
  Capture capture;
  write_from_threads(6, 40);
  expect_whole_lines(capture.text(), 6, 40);
  EXPECT_EQ(capture.lines().size(), 240u);
  EXPECT_EQ(err.text(), "");
}

TEST(Diag, NestedCapturesAndFinalLines) {
  Fd2File err;
  line("before");
  {
    Capture outer;
    line("outer 1");
    {
      Capture inner;
      line("inner");
      EXPECT_EQ(inner.lines(), std::vector<std::string>{"inner"});
    }
    line("outer 2");
    // A process about to stop still says why on stderr.
    final_line("last words");
    EXPECT_EQ(outer.text(), "outer 1\nouter 2\nlast words\n");
  }
  line("after");
  EXPECT_EQ(err.text(), "before\nlast words\nafter\n");
}

size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST(Diag, LinesAPipeNobodyReadsCannotTakeAreDroppedAndCountedWithoutWaiting) {
  constexpr size_t kLines = 2000;
  zor::testing::Fd2Pipe err;
  // The smallest pipe there is: a few hundred of these lines fill it, so most find it full.
  ASSERT_GT(::fcntl(STDERR_FILENO, F_SETPIPE_SZ, 4096), 0);
  std::atomic<bool> done{false};
  std::string got;
  // A writer held up by the full pipe is let go by reading it.
  JoiningThread writer(
      [&] {
        for (size_t i = 0; i < kLines; ++i) line("line " + std::to_string(i));
        done = true;
      },
      [&] {
        while (!done) got += err.drain();
      });
  ASSERT_TRUE(zor::testing::eventually([&] { return done.load(); }, kHang))
      << "a line waited for a stderr nobody reads";
  writer.join();
  got += err.drain();
  const size_t through = count_lines(got);
  ASSERT_LT(through, kLines);
  EXPECT_EQ(got.substr(0, 7), "line 0\n");
  EXPECT_EQ(got.substr(got.rfind("line ", got.size() - 2)), "line " + std::to_string(through - 1) + "\n")
      << "the lines that went out are the first ones, in order";

  // Once the pipe has room the next line goes out, after the count of those that did not.
  line("after");
  EXPECT_EQ(err.drain(), "DIAG_DROPPED: " + std::to_string(kLines - through) +
                             " line(s) stderr could not take at once\nafter\n");
  line("and on");
  EXPECT_EQ(err.drain(), "and on\n");
}

// Descriptor 2 pointed at a stderr of some kind that nobody reads, while it lives.
class Fd2Unread {
 public:
  enum class Kind { Pipe, Terminal, StoppedTerminal, Socket };

  explicit Fd2Unread(Kind kind) : saved_(::dup(STDERR_FILENO)) {
    UniqueFd near;  // the end that becomes descriptor 2
    if (kind == Kind::Pipe || kind == Kind::Socket) {
      int p[2];
      const int rc = kind == Kind::Pipe ? ::pipe2(p, O_CLOEXEC) : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p);
      EXPECT_EQ(rc, 0);
      // A pipe's first descriptor is its read end; a socket pair's ends are alike.
      far_ = UniqueFd(p[0]);
      near = UniqueFd(p[1]);
    } else {
      auto pty = zor::testing::open_pty_pair();
      EXPECT_TRUE(pty);
      if (pty) {
        far_ = std::move(pty->master);
        near = std::move(pty->slave);
      }
    }
    ::dup2(near.get(), STDERR_FILENO);
    if (kind == Kind::StoppedTerminal) {
      // Ctrl-S, as typed: once the terminal has taken it, nothing it is given goes out.
      stopped_ = ::write(far_.get(), "\x13", 1) == 1;
      EXPECT_TRUE(zor::testing::eventually([] { return !writable(); }, kHang));
    }
  }
  ~Fd2Unread() { give_back(); }

  // Lets a writer held up by the stalled stderr go: starts the terminal again and reads until
  // done holds.
  template <class F>
  void unstall_until(F&& done) {
    if (stopped_) (void)!::write(far_.get(), "\x11", 1);
    while (!done()) {
      pollfd p{far_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) read_some();
    }
  }

  // Gives descriptor 2 back, lets then() write its next line where descriptor 2 points now (a
  // line after descriptor 2 was pointed elsewhere lets go of the description kept for the stalled
  // one), and then gives everything that reached the stalled stderr: no writing end of it is left,
  // so its reading end gives all of it before its end.
  template <class F>
  std::string end(F&& then) {
    give_back();
    then();
    for (;;) {
      pollfd p{far_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHang).count())) != 1) {
        ADD_FAILURE() << "the stalled stderr is still written to after descriptor 2 was pointed elsewhere";
        break;
      }
      if (!read_some()) break;
    }
    // A terminal puts out a line feed as CR LF.
    for (size_t at; (at = text_.find("\r\n")) != std::string::npos;) text_.erase(at, 1);
    return std::move(text_);
  }

 private:
  static bool writable() {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool read_some() {
    char buf[65536];
    ssize_t n = ::read(far_.get(), buf, sizeof buf);
    if (n > 0) text_.append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && errno == EINTR);
  }
  void give_back() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(std::exchange(saved_, -1));
  }

  int saved_;
  UniqueFd far_;
  bool stopped_ = false;
  std::string text_;
};

// Of many lengths, so a terminal's room runs out at every point of a line.
std::string numbered(size_t i) { return "line " + std::to_string(i) + " " + std::string(50 + i % 97, 'x'); }

constexpr std::string_view kNotice = "DIAG_DROPPED: ";
constexpr std::string_view kNoticeTail = " line(s) stderr could not take at once";

// The count of a whole DIAG_DROPPED line.
std::optional<size_t> notice_count(std::string_view row) {
  if (!row.starts_with(kNotice) || !row.ends_with(kNoticeTail)) return std::nullopt;
  const std::string digits(row.substr(kNotice.size(), row.size() - kNotice.size() - kNoticeTail.size()));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoul(digits);
}

// The start of a DIAG_DROPPED line.
bool notice_start(std::string_view row) {
  if (row.size() <= kNotice.size()) return kNotice.starts_with(row);
  if (!row.starts_with(kNotice)) return false;
  row.remove_prefix(kNotice.size());
  while (!row.empty() && row.front() >= '0' && row.front() <= '9') row.remove_prefix(1);
  return kNoticeTail.starts_with(row);
}

// Checks what reached stderr of numbered(0) up to numbered(lines - 1) and then "after": the lines
// that went out whole came in order, every line that did not is in the count of the DIAG_DROPPED
// line before the next that did, and a line is cut short only where the next thing out is such a
// count. Gives how many lines went out whole.
size_t check_every_line_is_told(const std::string& text, size_t lines) {
  std::vector<std::string_view> rows;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "stderr ends inside a line";
      break;
    }
    rows.emplace_back(std::string_view(text).substr(at, end - at));
    at = end + 1;
  }
  size_t next = 0, whole = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string_view row = rows[i];
    if (auto n = notice_count(row)) {
      next += *n;
    } else if (next < lines && row == numbered(next)) {
      ++next;
      ++whole;
    } else if (row == "after" && i + 1 == rows.size()) {
      EXPECT_EQ(next, lines) << "lines lost without a word";
      return whole;
    } else {
      const bool cut = numbered(next).starts_with(row) || notice_start(row);
      EXPECT_TRUE(cut && i + 1 < rows.size() && notice_start(rows[i + 1]))
          << "row " << i << " is neither a line, a count nor a line cut short before a count: "
          << row.substr(0, 40);
      if (!cut) return whole;
    }
  }
  ADD_FAILURE() << "\"after\" is not the last line";
  return whole;
}

// Whatever stderr is, a line never waits for it: one it cannot take is dropped, one it takes only
// part of is cut there, and the next line that goes out says how many were lost.
TEST(Diag, NoStderrThatNobodyReadsHoldsALineUpAndEveryLostLineIsTold) {
  const std::vector<std::pair<const char*, Fd2Unread::Kind>> kinds = {
      {"pipe", Fd2Unread::Kind::Pipe},
      {"terminal whose master nobody reads", Fd2Unread::Kind::Terminal},
      {"terminal stopped with Ctrl-S", Fd2Unread::Kind::StoppedTerminal},
      {"socket", Fd2Unread::Kind::Socket},
  };
  constexpr size_t kLines = 5000;  // far more than any of them holds
  for (const auto& [what, kind] : kinds) {
    SCOPED_TRACE(what);
    std::string text;
    Fd2File after;
    {
      Fd2Unread err(kind);
      std::atomic<bool> done{false};
      JoiningThread writer(
          [&] {
            for (size_t i = 0; i < kLines; ++i) line(numbered(i));
            done = true;
          },
          [&] { err.unstall_until([&] { return done.load(); }); });
      ASSERT_TRUE(zor::testing::eventually([&] { return done.load(); }, kHang))
          << "a line waited for a stderr nobody reads";
      writer.join();
      // The next line goes to a file, which takes it whole, after the count of those lost before.
      text = err.end([] { line("after"); });
    }
    text += after.text();
    EXPECT_LT(check_every_line_is_told(text, kLines), kLines);
  }
}

// Descriptor 2 pointed at a pipe whose reader has gone, while it lives.
class Fd2ReaderGone {
 public:
  Fd2ReaderGone() : saved_(::dup(STDERR_FILENO)) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    ::close(p[0]);
  }
  ~Fd2ReaderGone() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  Fd2ReaderGone(const Fd2ReaderGone&) = delete;
  Fd2ReaderGone& operator=(const Fd2ReaderGone&) = delete;

 private:
  int saved_;
};

bool sigpipe_in(int (*get)(sigset_t*)) {
  sigset_t set;
  get(&set);
  return sigismember(&set, SIGPIPE) == 1;
}
int thread_mask(sigset_t* set) { return pthread_sigmask(SIG_BLOCK, nullptr, set); }

// A line to a pipe whose reader has gone leaves no SIGPIPE behind in a thread that blocks it: the
// thread's mask is as it was, the signal the write raised is taken back, and one that was pending
// before the line stays pending. (A process that leaves SIGPIPE at its default is the next test.)
TEST(Diag, ALineToAPipeWhoseReaderHasGoneLeavesTheThreadsSignalsAsTheyWere) {
  struct Case {
    const char* what;
    bool pending_before;
    void (*write)(std::string_view);
  };
  const Case cases[] = {
      {"line", false, line},
      {"line with one pending", true, line},
      {"final line", false, final_line},
      {"final line with one pending", true, final_line},
  };
  Fd2ReaderGone err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool blocked_after = false, pending_after = false;
    JoiningThread writer([&] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      if (c.pending_before) pthread_kill(pthread_self(), SIGPIPE);
      for (int i = 0; i < 3; ++i) c.write("to nobody");
      blocked_after = sigpipe_in(thread_mask);
      pending_after = sigpipe_in(sigpending);
      const timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
      }
    });
    writer.join();
    EXPECT_TRUE(blocked_after);
    EXPECT_EQ(pending_after, c.pending_before);
  }
}

// The same lines in a process of their own that leaves SIGPIPE at its default: the reader of its
// stderr gone before its first line, or after taking it.
TEST(Diag, AProcessThatLeavesSigpipeAloneOutlivesLinesToAPipeWhoseReaderHasGone) {
  for (const bool reads_first : {false, true}) {
    SCOPED_TRACE(reads_first ? "reader gone after the first line" : "reader gone before the first line");
    auto err = process::make_pipe();
    auto out = process::make_pipe();
    auto in = process::make_pipe();
    ASSERT_TRUE(err && out && in);
    if (!reads_first) err->first.reset();
    auto child = process::spawn({.program = ZOR_TEST_HELPER,
                                 .args = {"diag-lines", "2000"},
                                 .in = process::Stdio::fd(in->first.get()),
                                 .out = process::Stdio::fd(out->second.get()),
                                 .err = process::Stdio::fd(err->second.get())});
    ASSERT_TRUE(child) << child.error().message();
    in->first.reset();
    out->second.reset();
    err->second.reset();
    // Its first line is out once it says so; it writes the rest when its input ends.
    EXPECT_EQ(read_line(out->first.get()), "ready");
    if (reads_first) {
      EXPECT_EQ(read_line(err->first.get()), "HELPER_LINE: first");
      err->first.reset();
    }
    in->second.reset();
    std::string rest;
    ASSERT_TRUE(read_to_end(out->first.get(), rest));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, std::nullopt);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(rest, "wrote 2000\n");
  }
}

// A process in the background of its terminal, which has `tostop` set, is not stopped by its lines
// (the kernel would stop it with SIGTTOU at its first write): they all reach the terminal and the
// process goes on to its end.
TEST(Diag, ABackgroundProcessIsNotStoppedByItsLinesToItsTerminal) {
  auto out = process::make_pipe();
  ASSERT_TRUE(out);
  auto child = process::spawn({.program = ZOR_TEST_HELPER,
                               .args = {"diag-background-of-terminal"},
                               .in = process::Stdio::null(),
                               .out = process::Stdio::fd(out->second.get()),
                               .err = process::Stdio::null()});
  ASSERT_TRUE(child) << child.error().message();
  out->second.reset();
  EXPECT_EQ(read_line(out->first.get()), "exited 0");
  EXPECT_EQ(read_line(out->first.get()), "lines 3");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// The descriptors of this process open on the pipe that fd is an end of.
size_t descriptors_on_pipe_of(int fd) {
  std::error_code ec;
  const auto pipe = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code gone;
    n += std::filesystem::read_symlink(e.path(), gone) == pipe;
  }
  return n;
}

// Everything in fd now, and whether it has ended: no writing end of it is left.
using Taken = std::pair<std::string, bool>;
Taken take(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return {got, n == 0};
  }
}

// A pipe whose reading end does not wait (first) and whose writing end (second) becomes
// descriptor 2.
std::pair<UniqueFd, UniqueFd> unwaiting_pipe() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  return {UniqueFd(p[0]), UniqueFd(p[1])};
}

// The description a pipe or terminal on descriptor 2 is written through is one for all lines
// while descriptor 2 stays that pipe or terminal, and descriptor 2's own description stays
// blocking; the first line after descriptor 2 was pointed elsewhere goes there and lets go of the
// old one, whose reader then sees its end.
TEST(Diag, TheDescriptionKeptForStderrFollowsDescriptorTwo) {
  Fd2File restored;  // descriptor 2 is given back to what it was however the test ends
  line("before");    // takes any count of lines earlier tests lost
  auto [first_read, first_write] = unwaiting_pipe();
  ::dup2(first_write.get(), STDERR_FILENO);
  first_write.reset();
  for (int i = 0; i < 100; ++i) line("to the first pipe");
  // Its reading end, descriptor 2 and the one description all these lines went through.
  EXPECT_EQ(descriptors_on_pipe_of(first_read.get()), 3u);
  EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0);
  auto [text, ended] = take(first_read.get());
  EXPECT_EQ(count_lines(text), 100u);
  EXPECT_FALSE(ended);

  auto [second_read, second_write] = unwaiting_pipe();
  ::dup2(second_write.get(), STDERR_FILENO);
  second_write.reset();
  line("to the second pipe");
  EXPECT_EQ(take(second_read.get()), Taken("to the second pipe\n", false));
  EXPECT_EQ(take(first_read.get()), Taken("", true));

  auto pty = zor::testing::open_pty_pair();
  ASSERT_TRUE(pty);
  ::dup2(pty->slave.get(), STDERR_FILENO);
  pty->slave.reset();
  line("to the terminal");
  std::string shown;
  ASSERT_TRUE(zor::testing::eventually(
      [&] {
        pollfd p{pty->master.get(), POLLIN, 0};
        char buf[256];
        ssize_t n = ::poll(&p, 1, 0) == 1 ? ::read(pty->master.get(), buf, sizeof buf) : 0;
        if (n > 0) shown.append(buf, static_cast<size_t>(n));
        return shown.size() >= 17;
      },
      kHang));
  EXPECT_EQ(shown, "to the terminal\r\n");
  EXPECT_EQ(take(second_read.get()), Taken("", true));

  // The terminal's last slave goes with the first line after descriptor 2 left it.
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ::dup2(null.get(), STDERR_FILENO);
  line("to nowhere");
  ::fcntl(pty->master.get(), F_SETFL, O_NONBLOCK);
  char c;
  EXPECT_EQ(::read(pty->master.get(), &c, 1), -1);
  EXPECT_EQ(errno, EIO) << "the terminal has a slave left";
}

}  // namespace
}  // namespace zor::diag

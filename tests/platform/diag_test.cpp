#include "platform/diag.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::diag {
namespace {

using zor::testing::TempDir;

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
  constexpr size_t kLines = 20000;  // far more than a pipe holds
  zor::testing::Fd2Pipe err;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (size_t i = 0; i < kLines; ++i) line("line " + std::to_string(i));
    done = true;
  });
  const bool in_time = zor::testing::eventually([&] { return done.load(); });
  // A writer held up by the full pipe is let go by reading it.
  std::string got;
  while (!done) got += err.drain();
  writer.join();
  ASSERT_TRUE(in_time) << "a line waited for a stderr nobody reads";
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
      EXPECT_TRUE(zor::testing::eventually([] { return !writable(); }));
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

  // Gives descriptor 2 back and then everything that reached the stalled stderr: its writing end
  // is closed, so the reading end gives all of it before its end.
  std::string end() {
    give_back();
    while (read_some()) {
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
    {
      Fd2Unread err(kind);
      std::atomic<bool> done{false};
      std::thread writer([&] {
        for (size_t i = 0; i < kLines; ++i) line(numbered(i));
        done = true;
      });
      const bool in_time = zor::testing::eventually([&] { return done.load(); }, std::chrono::seconds(60));
      if (!in_time) err.unstall_until([&] { return done.load(); });
      writer.join();
      EXPECT_TRUE(in_time) << "a line waited for a stderr nobody reads";
      text = err.end();
    }
    // The next line goes to a file, which takes it whole, after the count of those lost before.
    Fd2File after;
    line("after");
    text += after.text();
    EXPECT_LT(check_every_line_is_told(text, kLines), kLines);
  }
}

}  // namespace
}  // namespace zor::diag

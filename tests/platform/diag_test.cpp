#include "platform/diag.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace zor::diag

#include "platform/diag.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>

namespace zor::diag {

namespace {

// Guards the capture chain and every capture's lines; nothing is written to a descriptor and no
// other lock is taken under it.
std::mutex capture_mu;
Capture* newest = nullptr;           // guarded by capture_mu
std::atomic<bool> capturing{false};  // newest != nullptr, read without the lock

// Serialises the look at descriptor 2 and the write that follows it, so two lines never count on
// the same room; guards dropped. A leaf lock, held for one poll and one write that does not wait.
std::mutex write_mu;
uint64_t dropped = 0;  // lines lost since the last line that went out

void write_blocking(std::string_view whole) {
  size_t done = 0;
  while (done < whole.size()) {
    ssize_t n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a stderr that is gone loses the line; the caller goes on
    done += static_cast<size_t>(n);
  }
}

// Whether descriptor 2 takes bytes now. A pipe or socket that says so has room for PIPE_BUF bytes,
// which one write then puts in whole, without waiting.
bool takes_now() {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == POLLOUT;
}

// Cuts text to at most limit bytes, never inside a UTF-8 sequence.
std::string_view cut_to(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Never holds its caller up: descriptor 2 is not made non-blocking (its open file is shared with
// whoever started the process), so a line goes out only when the descriptor takes it at once; any
// other is dropped and counted, and the next line that goes out is preceded by the count.
void write_stderr(std::string_view text) {
  std::lock_guard lock(write_mu);
  if (!takes_now()) {
    ++dropped;
    return;
  }
  std::string whole;
  if (dropped > 0) whole = "DIAG_DROPPED: " + std::to_string(dropped) + " line(s) stderr could not take at once\n";
  // One write of at most PIPE_BUF bytes: all of it goes in, and no other writer's bytes come between.
  whole.append(cut_to(text, PIPE_BUF - 1 - whole.size()));
  whole.push_back('\n');
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ++dropped;
    return;
  }
  dropped = 0;
  // A terminal or a file may take less; the rest goes only as far as it is taken at once.
  for (auto done = static_cast<size_t>(n); done < whole.size() && takes_now();) {
    n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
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

#include "platform/diag.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace zor::diag {

namespace {

// Guards the capture chain and every capture's lines; nothing is written to a descriptor and no
// other lock is taken under it.
std::mutex capture_mu;
Capture* newest = nullptr;           // guarded by capture_mu
std::atomic<bool> capturing{false};  // newest != nullptr, read without the lock

void write_stderr(std::string_view text) {
  std::string whole(text);
  whole.push_back('\n');
  size_t done = 0;
  while (done < whole.size()) {
    ssize_t n = ::write(STDERR_FILENO, whole.data() + done, whole.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a stderr that is gone loses the line; the caller goes on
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
  write_stderr(text);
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

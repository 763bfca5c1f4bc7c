#include "platform/fdlimit.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace zor::fdlimit {

namespace {

std::mutex g_raise_mu;                   // one raise at a time, so the first one's find is kept
std::atomic<bool> g_raised{false};       // set once g_before holds the soft limit found
std::atomic<rlim_t> g_before{0};

}  // namespace

std::optional<rlim_t> limit_before_raise() {
  if (!g_raised.load(std::memory_order_acquire)) return std::nullopt;
  return g_before.load(std::memory_order_relaxed);
}

IoResult<rlim_t> raise_open_file_limit() {
  std::lock_guard lock(g_raise_mu);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno_fail(errno, "getrlimit");
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  const rlim_t found = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return errno_fail(errno, "setrlimit");
  if (!g_raised.load(std::memory_order_relaxed)) {
    g_before.store(found, std::memory_order_relaxed);
    g_raised.store(true, std::memory_order_release);
  }
  return lim.rlim_cur;
}

void SpareFd::reopen() {
  if (!fd_.valid()) fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace zor::fdlimit

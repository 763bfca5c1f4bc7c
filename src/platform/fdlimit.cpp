#include "platform/fdlimit.hpp"

#include <fcntl.h>

#include <cerrno>

namespace zor::fdlimit {

IoResult<rlim_t> raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno_fail(errno, "getrlimit");
  if (lim.rlim_cur == lim.rlim_max) return lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return errno_fail(errno, "setrlimit");
  return lim.rlim_cur;
}

void SpareFd::reopen() {
  if (!fd_.valid()) fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace zor::fdlimit

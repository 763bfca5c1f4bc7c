#include "platform/regfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace zor::regfile {

IoResult<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid()) return errno_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_fail(errno);
  if (!S_ISREG(st.st_mode)) {
    return io_fail(IoError(IoKind::InvalidInput, "not a regular file"));
  }
  if ((flags & O_NONBLOCK) == 0) {
    int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return errno_fail(errno);
  }
  return fd;
}

}  // namespace zor::regfile

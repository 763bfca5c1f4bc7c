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
  // The umask may have taken bits from a file just made, and a file left by an earlier run may
  // carry another mode: either way the opener says what the file's mode is.
  if ((flags & O_CREAT) != 0 && (st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return errno_fail(errno);
  }
  if ((flags & O_NONBLOCK) == 0) {
    int now = ::fcntl(fd.get(), F_GETFL);
    if (now < 0 || ::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return errno_fail(errno);
  }
  return fd;
}

}  // namespace zor::regfile

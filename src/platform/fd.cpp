/*
 * Moves bytes through raw descriptors and the stream interfaces, turning errno into IoError
 * values. The free helpers loop over short reads and writes until the whole buffer is done, while
 * FdStream's read and write return after one successful transfer, so callers needing a full buffer
 * go through read_exact or write_all. Calls interrupted by a signal are repeated here and don't
 * reach the caller as errors.
 */
#include "platform/fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zor {

IoResult<void> read_exact(ByteReader& r, std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = r.read(buf.subspan(done));
    if (!n) return io_fail(n.error());
    if (*n == 0) return io_fail(IoError::unexpected_eof());
    done += *n;
  }
  return {};
}

IoResult<void> write_all(ByteWriter& w, std::span<const std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = w.write(buf.subspan(done));
    if (!n) return io_fail(n.error());
    // A write that takes nothing would leave done unchanged and loop forever, so it becomes an
    // error.
    if (*n == 0) return io_fail(IoError(IoKind::Other, "failed to write whole buffer"));
    done += *n;
  }
  return {};
}

IoResult<void> read_to_end(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

IoResult<UniqueFd> open_regular(const char* path, struct stat& st) {
  // O_NONBLOCK makes open return at once on a FIFO that has no writer, so the S_ISREG test below
  // gets to refuse it.
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  // A link at the path is not followed: what it points to is not the file that was named.
  if (!fd.valid() && errno == ELOOP) return io_fail(IoError(IoKind::InvalidInput, "not a regular file"));
  if (!fd.valid()) return errno_fail(errno);
  // Asks the open descriptor, not the path, so st describes the very file that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return errno_fail(errno);
  if (!S_ISREG(st.st_mode)) return io_fail(IoError(IoKind::InvalidInput, "not a regular file"));
  return fd;
}

IoResult<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

IoResult<size_t> FdStream::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A peer that reset the connection has ended the stream as far as a reader cares.
    if (errno == ECONNRESET) return 0;
    return errno_fail(errno);
  }
}

IoResult<size_t> FdStream::write(std::span<const std::byte> buf) {
  for (;;) {
    ssize_t n = ::send(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
    // send works on sockets only; a pipe or terminal answers ENOTSOCK and the same bytes go
    // through write. MSG_NOSIGNAL doesn't cover that path, so a closed pipe raises SIGPIPE unless
    // ignore_sigpipe ran.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return errno_fail(errno);
  }
}

IoResult<FdStream> FdStream::try_clone() const {
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno_fail(errno);
  return FdStream(UniqueFd(fd));
}

void FdStream::shutdown() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace zor

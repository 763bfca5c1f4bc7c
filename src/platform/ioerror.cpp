/*
 * Turns an errno value into an IoError whose kind callers can branch on and whose text is ready to
 * show. Several errno values share a kind, so the exact number is kept beside it.
 */
#include "platform/ioerror.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zor {

namespace {

IoKind kind_of(int err) {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EAGAIN: return IoKind::WouldBlock;
    case EINVAL:
    case ENAMETOOLONG: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EINTR: return IoKind::Interrupted;
    default: return IoKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only the returned
  // pointer is used.
  const char* text = strerror_r(err, buf, sizeof buf);
  // ENOENT with context "bind" gives "bind: No such file or directory (os error 2)".
  std::string msg = context.empty() ? fmt::format("{} (os error {})", text, err)
                                    : fmt::format("{}: {} (os error {})", context, text, err);
  IoError e(kind_of(err), std::move(msg));
  e.os_error_ = err;
  return e;
}

}  // namespace zor

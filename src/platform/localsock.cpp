/*
 * Serves and reaches Unix stream sockets by name inside a directory private to the current user.
 * Both sides resolve the name through run_dir, so they meet only when they see the same
 * XDG_RUNTIME_DIR or both fall back to /tmp. A listener holds a lock file next to its socket file
 * for as long as it owns the name, which lets bind_in tell a leftover socket from one in use. Each
 * new connection has its peer's uid checked before the stream is handed out, on the accepting and
 * the connecting side alike.
 */
#include "platform/localsock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/lockfile.hpp"

namespace zor::localsock {

namespace fs = std::filesystem;

// The two checks differ on purpose for root: a root client may talk to our server, but a client
// that is not root itself refuses a server run by root.
bool server_allows(uid_t peer_uid) { return peer_uid == ::getuid() || peer_uid == 0; }
bool client_allows(uid_t peer_uid) { return peer_uid == ::getuid(); }

IoResult<void> ensure_private_dir(const fs::path& dir) {
  if (auto made = dirs::create_all(dir, 0700); !made) {
    return errno_fail(made.error().os_error(), dir.string());
  }
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link at this path fails the S_ISDIR test even when
  // it points to a proper directory. The test runs after creation because the directory may have
  // been there before, with another owner or mode.
  if (::lstat(dir.c_str(), &st) != 0) return errno_fail(errno, dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0777) != 0700) {
    return io_fail(IoError(IoKind::PermissionDenied,
                           fmt::format("unsafe socket directory {}: must be a directory owned by us "
                                       "with mode 0700",
                                       dir.string())));
  }
  return {};
}

IoResult<fs::path> run_dir() {
  fs::path dir;
  // A relative path is ignored, as it would depend on the working directory. get_nonempty
  // guarantees a first character for front().
  if (auto xdg = env::get_nonempty("XDG_RUNTIME_DIR"); xdg && xdg->front() == '/') {
    struct stat st {};
    if (::stat(xdg->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      dir = fs::path(*xdg) / "zor";
    }
  }
  // Reached when the variable is unusable or its directory is missing or not ours; uid 1000 gets
  // /tmp/zor-1000. Anyone can create names in /tmp, so a directory another user made there first
  // is turned down by ensure_private_dir, and run_dir then fails.
  if (dir.empty()) dir = fmt::format("/tmp/zor-{}", ::getuid());
  if (auto ok = ensure_private_dir(dir); !ok) return io_fail(ok.error());
  return dir;
}

namespace {

IoResult<void> check_name(std::string_view name) {
  // The name must stay a single path component: a slash could lead out of the directory, and a NUL
  // would cut the path short once it is passed as a C string.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return io_fail(IoError(IoKind::InvalidInput, fmt::format("invalid local socket name {:?}", name)));
  }
  return {};
}

IoResult<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // Equal size is refused too, to leave room for the terminating zero that the zeroed addr
  // supplies. Linux has 108 bytes here, so the longest path is 107.
  if (s.size() >= sizeof addr.sun_path) {
    return io_fail(IoError(IoKind::InvalidInput,
                           fmt::format("socket path too long ({} bytes): {}", s.size(), s)));
  }
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

IoResult<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these ids, so the answer doesn't depend on anything the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno_fail(errno);
  return cred.uid;
}

IoResult<UniqueFd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_fail(errno);
  return UniqueFd(fd);
}

// True when something accepts connections on the socket file at addr.
bool is_live(const sockaddr_un& addr) {
  // The probe closes on return, so a live listener sees a connection that ends at once.
  auto probe = new_socket();
  if (!probe) return false;
  int rc;
  do {
    rc = ::connect(probe->get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

constexpr mode_t kSocketMode = 0600;  // connecting needs write permission on the socket file

fs::path lock_path_of(const fs::path& socket_path) {
  fs::path p = socket_path;
  p += ".lock";
  return p;
}

}  // namespace

Listener::~Listener() { release_name(); }

void Listener::release_name() {
  // While we hold the name's lock, the socket file is ours to remove; the lock file goes last,
  // still locked, so a binder that waited on it starts over with a file of its own.
  if (!sock_.valid() || !lock_.valid()) return;
  ::unlink(path_.c_str());
  lock_.remove_held(lock_path_of(path_));
}

IoResult<FdStream> Listener::accept() {
  for (;;) {
    int fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED concerns one client that left before it was accepted; the listener itself is
      // still good.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno_fail(errno, "accept");
    }
    // Owned from here on, so the continue below closes a refused connection.
    UniqueFd conn(fd);
    auto uid = peer_uid(fd);
    if (!uid || !check_(*uid)) continue;  // another user's connection: closed unread
    return FdStream(std::move(conn));
  }
}

bool Listener::wait_for_client(std::chrono::milliseconds timeout) const {
  pollfd p{sock_.get(), POLLIN, 0};
  int rc;
  do {
    // poll waits without end on a negative timeout; the clamp turns -5 ms into 0, a single look.
    rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX)));
  } while (rc < 0 && errno == EINTR);
  return rc == 1;
}

std::optional<FdStream> Listener::take_waiting() {
  int fd;
  do {
    // SOCK_NONBLOCK applies to the accepted connection, not to the listening socket, so the stream
    // returned here is nonblocking, unlike one from accept.
    fd = ::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  UniqueFd conn(fd);
  auto uid = peer_uid(fd);
  // A refused peer is closed and reported like no client at all; accept would go on to the next
  // one instead.
  if (!uid || !check_(*uid)) return std::nullopt;
  return FdStream(std::move(conn));
}

// Leaves the descriptor open and the name held; the files go only in release_name.
void Listener::shutdown() {
  if (sock_.valid()) ::shutdown(sock_.get(), SHUT_RDWR);
}

IoResult<Listener> bind_in(const fs::path& dir, std::string_view name, PeerCheck check) {
  if (auto ok = check_name(name); !ok) return io_fail(ok.error());
  fs::path path = dir / std::string(name);
  auto addr = address_of(path);
  if (!addr) return io_fail(addr.error());

  const fs::path lock_path = lock_path_of(path);
  // With no wait, a lock held by another listener comes back at once as TimedOut, which is
  // reported as an address in use.
  auto lock = lockfile::LockFile::take_removable(lock_path, lockfile::LockMode::Exclusive, lockfile::Wait::none());
  if (!lock) {
    if (lock.error().kind() == IoKind::TimedOut) {
      return io_fail(IoError(IoKind::AddrInUse, fmt::format("local socket {} is in use", name)));
    }
    return io_fail(lock.error());
  }

  // Under the lock: a socket file nobody answers on is a leftover of a dead listener.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Anything that is not a socket is left in place, and so is a socket that still answers even
    // though its lock was free.
    if (!S_ISSOCK(st.st_mode) || is_live(*addr)) {
      return io_fail(IoError(IoKind::AddrInUse, fmt::format("local socket {} is in use", name)));
    }
    // ENOENT means the leftover is already gone, which is all bind needs.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_fail(errno, path.string());
  }

  auto sock = new_socket();
  if (!sock) return io_fail(sock.error());
  if (::bind(sock->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return errno_fail(errno, "bind " + path.string());
  }
  // The socket file takes its mode from the umask, which may leave its owner no write permission
  // and so no connect. No descriptor reaches a socket's file, so it is set by path, before anyone
  // can connect and under the name's lock, in a folder only we may change.
  if (::chmod(path.c_str(), kSocketMode) != 0) return errno_fail(errno, "chmod " + path.string());
  // Connects are refused until this call, so it comes after the mode is set.
  if (::listen(sock->get(), SOMAXCONN) != 0) return errno_fail(errno, "listen");
  return Listener(std::move(*sock), std::move(*lock), std::move(path), std::move(check));
}

IoResult<Listener> bind(std::string_view name, PeerCheck check) {
  auto dir = run_dir();
  if (!dir) return io_fail(dir.error());
  return bind_in(*dir, name, std::move(check));
}

IoResult<FdStream> connect_path(const fs::path& path, PeerCheck check) {
  auto addr = address_of(path);
  if (!addr) return io_fail(addr.error());
  auto sock = new_socket();
  if (!sock) return io_fail(sock.error());
  int rc;
  do {
    rc = ::connect(sock->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno_fail(errno, "connect " + path.string());
  auto uid = peer_uid(sock->get());
  if (!uid) return io_fail(uid.error());
  // Checked before the stream is returned, so nothing is sent to a server that fails the check.
  if (!check(*uid)) {
    return io_fail(IoError(IoKind::PermissionDenied,
                           fmt::format("local socket {} is served by another user (uid {})",
                                       path.string(), *uid)));
  }
  return FdStream(std::move(*sock));
}

IoResult<FdStream> connect_path(const fs::path& path, std::chrono::milliseconds timeout, PeerCheck check) {
  auto addr = address_of(path);
  if (!addr) return io_fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno_fail(errno);
  UniqueFd sock(fd);
  // A local socket whose listener's backlog is full answers EAGAIN and keeps nothing pending, so
  // the connect is tried again until the listener takes it or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto timed_out = [&] {
    return io_fail(IoError(IoKind::TimedOut, "connect " + path.string() + ": timed out"));
  };
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int failed = errno;
    // An earlier attempt got through although its call reported otherwise.
    if (failed == EISCONN) break;
    if (failed == EINPROGRESS || failed == EALREADY) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int rc;
      do {
        rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) return errno_fail(errno);
      if (rc == 0) return timed_out();
      // Becoming writable only says that the attempt ended; SO_ERROR says whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_fail(errno);
      if (err != 0) return errno_fail(err, "connect " + path.string());
      break;
    }
    if (failed != EAGAIN && failed != EINTR) return errno_fail(failed, "connect " + path.string());
    // Tested after an attempt, so even a zero timeout tries once. With 12 ms and a full backlog
    // the tries fall at about 0, 5, 10 and 15 ms, and the fourth gives up.
    if (std::chrono::steady_clock::now() >= deadline) return timed_out();
    if (failed == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Back to blocking mode: FdStream passes EAGAIN on as an error, so reads on a nonblocking socket
  // would fail whenever no data had arrived yet.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_fail(errno);
  auto uid = peer_uid(fd);
  if (!uid) return io_fail(uid.error());
  if (!check(*uid)) {
    return io_fail(IoError(IoKind::PermissionDenied,
                           fmt::format("local socket {} is served by another user (uid {})", path.string(), *uid)));
  }
  return FdStream(std::move(sock));
}

IoResult<void> set_io_timeout(const FdStream& stream, std::chrono::milliseconds timeout) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // timeval wants whole seconds and the rest apart: 1500 ms is 1,500,000 us, stored as 1 s and
  // 500,000 us. The bound applies to each send or receive call, not to a whole exchange.
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "no bound"
  if (::setsockopt(stream.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return errno_fail(errno);
  }
  return {};
}

IoResult<FdStream> connect(std::string_view name, PeerCheck check) {
  // Checked before run_dir, so a bad name fails without creating the directory.
  if (auto ok = check_name(name); !ok) return io_fail(ok.error());
  auto dir = run_dir();
  if (!dir) return io_fail(dir.error());
  return connect_path(*dir / std::string(name), std::move(check));
}

}  // namespace zor::localsock

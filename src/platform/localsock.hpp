// Local sockets: AF_UNIX stream sockets named by a single path component inside a per-user run
// directory (0700, owned by us). Both ends check the peer's uid before any byte is read. A Listener
// holds an flock on "<name>.lock" until it lets its name go, so two binders never both own one name;
// letting go removes the socket file and the lock file, so the run directory keeps nothing of a
// listener that has ended. Listener::accept is called by one thread; shutdown may be called from any
// thread to wake it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"
#include "platform/lockfile.hpp"

namespace zor::localsock {

// Decides whether a connected peer with this uid may be spoken to.
using PeerCheck = std::function<bool(uid_t peer_uid)>;

// Servers accept their own user and root; clients only talk to a server of their own user.
bool server_allows(uid_t peer_uid);
bool client_allows(uid_t peer_uid);

// "$XDG_RUNTIME_DIR/zor" when that directory is ours, else "/tmp/zor-<uid>"; created 0700 and
// refused when it is a link, not ours, or open to others.
IoResult<std::filesystem::path> run_dir();

class Listener {
 public:
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  ~Listener();

  // Blocks until a permitted peer connects; peers refused by the check are closed unread.
  IoResult<FdStream> accept();
  // True once a connection waits to be accepted (or the listener was shut down), false when none
  // came within the timeout.
  bool wait_for_client(std::chrono::milliseconds timeout) const;
  // Takes the connection waiting on the socket, if any, without waiting: how a client is taken in
  // a spare descriptor's slot to be refused when there is none to serve it (see fdlimit::SpareFd).
  // Nothing when none waits, or the one that did is another user's (closed unread).
  std::optional<FdStream> take_waiting();
  // Wakes a blocked accept, which then fails; further accepts fail too.
  void shutdown();
  // Removes the socket file and the lock file and lets the name's lock go, so the name may be
  // bound again at once; the destructor does it too. Called once no accept can follow (after
  // shutdown), by whoever owns the listener; later calls do nothing.
  void release_name();
  const std::filesystem::path& path() const { return path_; }

 private:
  friend IoResult<Listener> bind_in(const std::filesystem::path&, std::string_view, PeerCheck);
  Listener(UniqueFd sock, lockfile::LockFile lock, std::filesystem::path path, PeerCheck check)
      : sock_(std::move(sock)), lock_(std::move(lock)), path_(std::move(path)), check_(std::move(check)) {}

  UniqueFd sock_;
  lockfile::LockFile lock_;
  std::filesystem::path path_;
  PeerCheck check_;
};

// Binds a name in the run directory.
IoResult<Listener> bind(std::string_view name, PeerCheck check = server_allows);
// Binds a name in the given directory (which must already pass the run-directory checks). The
// socket file is 0600 whatever the umask.
IoResult<Listener> bind_in(const std::filesystem::path& dir, std::string_view name,
                           PeerCheck check = server_allows);

// One connection attempt to a name in the run directory, or to a socket path.
IoResult<FdStream> connect(std::string_view name, PeerCheck check = client_allows);
IoResult<FdStream> connect_path(const std::filesystem::path& path, PeerCheck check = client_allows);

// As connect, but gives up with TimedOut when the connection is not made within timeout (a
// listener whose backlog is full makes a blocking connect wait indefinitely).
IoResult<FdStream> connect_path(const std::filesystem::path& path, std::chrono::milliseconds timeout,
                                PeerCheck check = client_allows);

// Bounds every later blocking read and write on the stream; one that runs out fails with WouldBlock.
IoResult<void> set_io_timeout(const FdStream& stream, std::chrono::milliseconds timeout);

// Ensures dir exists with mode 0700 and is a real directory owned by us.
IoResult<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace zor::localsock

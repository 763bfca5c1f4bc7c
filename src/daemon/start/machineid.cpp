#include "daemon/start/machineid.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "daemon/start/freshfile.hpp"
#include "platform/diag.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/lockfile.hpp"
#include "proto/identity.hpp"
#include "proto/unicode.hpp"
#include "store/perch.hpp"
#include "store/statefile.hpp"

namespace zor::machineid {

namespace fs = std::filesystem;

namespace {

using unicode::trim;

// How long a repair waits for another process's hold of its lock: a repair itself takes a moment.
constexpr std::chrono::milliseconds kRepairWait{5000};

enum class ReadState { Missing, NotRegular, Failed, Ok };

struct FileRead {
  ReadState state;
  std::string text;
};

// The machine id's own file, opened as every state file is: a link at its name is not followed, a
// FIFO not waited on, and nothing but a regular file is read. What cannot even be opened (a socket)
// is judged by what stands at the name; a regular file there by then, or nothing, was put in its
// place meanwhile (by another process's repair) and is read again.
FileRead read_state_file(const fs::path& path) {
  for (int look = 0;; ++look) {
    auto text = statefile::read_file(path);
    if (text) return {ReadState::Ok, std::move(*text)};
    switch (text.error().kind()) {
      case IoKind::NotFound: return {ReadState::Missing, {}};
      case IoKind::InvalidInput: return {ReadState::NotRegular, {}};
      default: break;
    }
    struct stat st {};
    const bool named = ::lstat(path.c_str(), &st) == 0;
    if (named && !S_ISREG(st.st_mode)) return {ReadState::NotRegular, {}};
    if (look == 2) return {ReadState::Failed, {}};
  }
}

// A folder at the id's (or its lock's) name cannot be renamed over: an empty one is removed, one
// that holds anything is moved aside as "<name>.unreadable-<ms>", with one line saying where. False
// when the name could not be cleared.
bool clear_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) == 0) return true;
  // Gone, or a file at its name by now, which the caller then reads.
  if (errno == ENOENT || errno == ENOTDIR) return true;
  if (errno != ENOTEMPTY && errno != EEXIST) return false;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (int n = 0;; ++n) {
    fs::path aside = path;
    aside += n == 0 ? fmt::format(".unreadable-{}", ms) : fmt::format(".unreadable-{}-{}", ms, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      diag::line(fmt::format("MACHINE_ID_SET_ASIDE:{} -> {}", path.native(), aside.native()));
      return true;
    }
    if (errno == ENOENT) return true;  // another process cleared it first
    if (errno != EEXIST) return false;
  }
}

// The system's GUID files, which may well be links (/etc/machine-id often is one).
FileRead read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno == ENOENT ? ReadState::Missing : ReadState::Failed, {}};
  UniqueFd owned(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {ReadState::Failed, {}};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {ReadState::Ok, std::move(out)};
}

bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The id a read gave: valid UTF-8 that is not blank once trimmed.
std::optional<std::string> id_of(const FileRead& read) {
  if (read.state != ReadState::Ok || !env::is_utf8(read.text) || trim(read.text).empty()) return std::nullopt;
  return std::string(trim(read.text));
}

// What stands at a lock file's name is no lock file (a folder, FIFO, socket, link, a file that
// cannot be opened), as opposed to a failure of the moment (out of descriptors).
bool unusable(const IoError& e) {
  switch (e.os_error()) {
    case ELOOP:
    case EISDIR:
    case ENXIO:
    case EACCES:
    case EPERM:
      return true;
    default:
      return e.kind() == IoKind::InvalidInput;
  }
}

// Locks fd, or says who held it for the whole wait.
bool lock_or_tell(int fd, const fs::path& what, lockfile::Wait wait) {
  auto held = lockfile::lock_fd(fd, lockfile::LockMode::Exclusive, wait);
  if (held) return true;
  const std::string why =
      held.error().kind() == IoKind::TimedOut
          ? fmt::format("held for {} ms by {}", kRepairWait.count(), lockfile::holders_of(fd))
          : held.error().message();
  diag::line(fmt::format("MACHINE_ID_LOCK_HELD:{} {}; the machine id was not repaired", what.native(), why));
  return false;
}

// The lock a repair of the id is made under, identity/.machine-id.lock. What stands at its name
// and cannot be opened as a lock file (a folder, FIFO, link, a file that cannot be opened) is dealt
// with as a broken id is: cleared (a folder holding anything moved aside) and replaced by a new lock
// file. That is done under a lock on the identity folder itself, after a second look under it still
// finds no lock file, so processes that found the same broken entry replace it once and all lock
// the one file; no process can hold a lock on the broken entry, so none is taken from a holder.
// Nothing when a lock is held past the wait (said with who held it) or the entry stays unusable.
std::optional<lockfile::LockFile> take_repair_lock(const fs::path& dir, lockfile::Wait wait) {
  const fs::path path = dir / ".machine-id.lock";
  auto file = lockfile::LockFile::open(path);
  if (!file && unusable(file.error())) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || !lock_or_tell(folder.get(), dir, wait)) return std::nullopt;
    file = lockfile::LockFile::open(path);
    if (!file && unusable(file.error())) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !clear_folder(path)) return std::nullopt;
      if (!freshfile::replace(path, "")) return std::nullopt;
      file = lockfile::LockFile::open(path);
    }
  }
  if (!file) return std::nullopt;
  if (!lock_or_tell(file->fd(), path, wait)) return std::nullopt;
  return std::move(*file);
}

// Puts the new id, the file at fresh holding id, at the id's name unless another process's id got
// there first; the id at the name then. A missing id is created with link(), which never replaces,
// so of two creators the first wins. What is no id is cleared and replaced only under the id's
// lock file, after a second look under it still finds no id: two processes that found the same
// broken file or folder replace it once, and the later one reads the earlier one's id. An id is
// never replaced, so a reader that finds one needs no lock.
std::optional<std::string> place(const fs::path& path, const fs::path& fresh, const std::string& id,
                                 ReadState seen) {
  if (seen == ReadState::Missing) {
    if (::link(fresh.c_str(), path.c_str()) == 0) return id;
    if (errno != EEXIST) return std::nullopt;
    if (auto theirs = id_of(read_state_file(path))) return theirs;
  }
  auto lock = take_repair_lock(path.parent_path(), lockfile::Wait::up_to(kRepairWait));
  if (!lock) return std::nullopt;
  FileRead now = read_state_file(path);
  if (auto theirs = id_of(now)) return theirs;
  if (now.state == ReadState::Failed) return std::nullopt;
  struct stat st {};
  if (now.state == ReadState::NotRegular && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!clear_folder(path)) return std::nullopt;
    now.state = ReadState::Missing;
  }
  if (now.state != ReadState::Missing) {
    if (::rename(fresh.c_str(), path.c_str()) != 0) return std::nullopt;
    return id;
  }
  // A creator that takes no lock may still come first.
  if (::link(fresh.c_str(), path.c_str()) == 0) return id;
  if (errno != EEXIST) return std::nullopt;
  return id_of(read_state_file(path));
}

}  // namespace

std::vector<fs::path> guid_sources() { return {"/etc/machine-id", "/var/lib/dbus/machine-id"}; }

std::optional<std::string> read_machine_guid(const std::vector<fs::path>& sources) {
  for (const auto& src : sources) {
    FileRead r = read_whole(src);
    if (r.state != ReadState::Ok) continue;
    std::string_view t = trim(r.text);
    if (is_hex32(t)) return std::string(t);
  }
  return std::nullopt;
}

std::optional<std::string> machine_id_file() {
  const fs::path dir = perch::identity_dir();
  const fs::path path = dir / "machine-id";
  FileRead existing = read_state_file(path);
  if (auto id = id_of(existing)) return id;
  if (existing.state == ReadState::Failed) return std::nullopt;

  (void)dirs::create_all(dir);  // a folder that cannot be made fails the write below
  std::string id = identity::node_id_hex(identity::signing_key_generate().public_key());
  auto fresh = freshfile::write_beside(path, id);
  if (!fresh) return std::nullopt;
  auto now = place(path, *fresh, id, existing.state);
  // Linked in place or not placed at all; one renamed in place is no longer at this name.
  ::unlink(fresh->c_str());
  return now;
}

std::string hash_machine_guid(std::string_view text) {
  std::string input = "zor-machine-id:" + std::string(trim(text));
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return identity::hex_encode(digest);
}

std::optional<std::string> machine_id(const std::vector<fs::path>& sources) {
  auto source = read_machine_guid(sources);
  if (!source) source = machine_id_file();
  if (!source) return std::nullopt;
  return hash_machine_guid(*source);
}

std::optional<std::string> machine_id() { return machine_id(guid_sources()); }

}  // namespace zor::machineid

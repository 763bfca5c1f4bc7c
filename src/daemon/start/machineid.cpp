#include "daemon/start/machineid.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/regfile.hpp"
#include "proto/identity.hpp"
#include "proto/unicode.hpp"
#include "store/perch.hpp"
#include "store/statefile.hpp"

namespace zor::machineid {

namespace fs = std::filesystem;

namespace {

using unicode::trim;

enum class ReadState { Missing, NotRegular, Failed, Ok };

struct FileRead {
  ReadState state;
  std::string text;
};

// The machine id's own file, opened as every state file is: a link at its name is not followed, a
// FIFO not waited on, and nothing but a regular file is read. What cannot even be opened (a socket)
// is judged by what stands at the name.
FileRead read_state_file(const fs::path& path) {
  auto text = statefile::read_file(path);
  if (text) return {ReadState::Ok, std::move(*text)};
  switch (text.error().kind()) {
    case IoKind::NotFound: return {ReadState::Missing, {}};
    case IoKind::InvalidInput: return {ReadState::NotRegular, {}};
    default: break;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {ReadState::NotRegular, {}};
  return {ReadState::Failed, {}};
}

// A folder at the id's name cannot be renamed over: an empty one is removed, one that holds
// anything is moved aside as "machine-id.unreadable-<ms>", with one line saying where. False when
// the name could not be cleared.
bool clear_folder(const fs::path& path) {
  if (::rmdir(path.c_str()) == 0) return true;
  // Gone, or already replaced by another process's file, whose id the caller then reads.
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

// A fresh temp file beside the target holding text, flushed to disk; its path, or nothing.
std::optional<fs::path> write_temp(const fs::path& target, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter++);
  auto fd = regfile::open(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::nullopt;
  bool ok = write_all_fd(fd->get(), text).has_value() && ::fsync(fd->get()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return tmp;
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
  if (existing.state == ReadState::Failed) return std::nullopt;
  if (existing.state == ReadState::Ok && env::is_utf8(existing.text) && !trim(existing.text).empty()) {
    return std::string(trim(existing.text));
  }

  (void)dirs::create_all(dir);  // a folder that cannot be made fails the write below
  std::string fresh = identity::node_id_hex(identity::signing_key_generate().public_key());
  auto tmp = write_temp(path, fresh);
  if (!tmp) return std::nullopt;

  struct stat st {};
  if (existing.state == ReadState::NotRegular && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!clear_folder(path)) {
      ::unlink(tmp->c_str());
      return std::nullopt;
    }
    existing.state = ReadState::Missing;
  }
  if (existing.state == ReadState::Missing) {
    // link() never replaces: when another process created the file first, its id wins.
    int rc = ::link(tmp->c_str(), path.c_str());
    int err = errno;
    ::unlink(tmp->c_str());
    if (rc == 0) return fresh;
    if (err != EEXIST) return std::nullopt;
  } else if (::rename(tmp->c_str(), path.c_str()) != 0) {
    ::unlink(tmp->c_str());
    return std::nullopt;
  }
  FileRead now = read_state_file(path);
  if (now.state != ReadState::Ok || !env::is_utf8(now.text) || trim(now.text).empty()) return std::nullopt;
  return std::string(trim(now.text));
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

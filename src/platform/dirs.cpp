#include "platform/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/fd.hpp"

namespace zor::dirs {

namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A handle that only names a folder: it needs no permission on the folder itself (a folder the
// umask left without any bits is still reached) and serves as the base of the *at calls below it.
UniqueFd open_folder(int at, const char* name, bool follow) {
  return UniqueFd(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

}  // namespace

IoResult<void> create_all(const std::filesystem::path& path, mode_t mode) {
  if (path.empty() || is_dir(path)) return {};
  // The walk goes from folder to folder by descriptor, and a folder just made is opened without
  // following a link and given its mode through that descriptor: an entry swapped in after the
  // mkdir can neither receive the mode nor lead the walk somewhere else.
  UniqueFd at;
  if (path.has_root_directory()) {
    at = open_folder(AT_FDCWD, "/", true);
    if (!at.valid()) return errno_fail(errno);
  }
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    const int base = at.valid() ? at.get() : AT_FDCWD;
    const bool made = ::mkdirat(base, part.c_str(), mode) == 0;
    // Another process may create the same folder at the same time; what counts is that it is one.
    if (!made && errno != EEXIST) return errno_fail(errno);
    // A folder that was there may be reached through a link; one made here never is.
    UniqueFd next = open_folder(base, part.c_str(), !made);
    if (!next.valid()) return errno_fail(errno == ELOOP ? ENOTDIR : errno);
    // The umask may have taken bits from the folder just made. The descriptor names the folder
    // only, so its mode is set through the process's own entry for it.
    if (made && ::chmod(("/proc/self/fd/" + std::to_string(next.get())).c_str(), mode) != 0) {
      return errno_fail(errno);
    }
    at = std::move(next);
  }
  return {};
}

}  // namespace zor::dirs

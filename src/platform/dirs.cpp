#include "platform/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace zor::dirs {

namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

IoResult<void> create_all(const std::filesystem::path& path, mode_t mode) {
  if (path.empty() || is_dir(path)) return {};
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part == prefix.root_path() || part == prefix.root_directory()) continue;
    if (::mkdir(prefix.c_str(), mode) == 0) {
      // The umask may have taken bits from the folder just made.
      if (::chmod(prefix.c_str(), mode) != 0) return errno_fail(errno);
      continue;
    }
    int err = errno;
    // Another process may create the same folder at the same time; what counts is that it is one.
    if (err == EEXIST && is_dir(prefix)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return errno_fail(err);
  }
  return {};
}

}  // namespace zor::dirs

#include "daemon/start/freshfile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "platform/fd.hpp"
#include "platform/regfile.hpp"

namespace zor::freshfile {

namespace fs = std::filesystem;

std::optional<fs::path> write_beside(const fs::path& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter++);
  auto fd = regfile::open(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return std::nullopt;
  bool ok = write_all_fd(fd->get(), bytes).has_value() && ::fsync(fd->get()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return tmp;
}

bool replace(const fs::path& target, std::string_view bytes) {
  auto tmp = write_beside(target, bytes);
  if (!tmp) return false;
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    ::unlink(tmp->c_str());
    return false;
  }
  return true;
}

}  // namespace zor::freshfile

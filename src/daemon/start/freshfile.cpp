/*
 * Writes bytes under a temporary name unique to the process and call, then moves that file over
 * the target.
 */
#include "daemon/start/freshfile.hpp"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "store/atomic.hpp"

namespace zor::freshfile {

namespace fs = std::filesystem;

std::optional<fs::path> write_beside(const fs::path& target, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  fs::path tmp = target;
  // The suffix extends the whole path, so the temporary file lands in the target's own folder,
  // where a rename can replace it.
  tmp += fmt::format(".tmp.{}.{}", ::getpid(), counter++);
  if (!atomic::write_temp(tmp, bytes)) return std::nullopt;
  return tmp;
}

bool replace(const fs::path& target, std::string_view bytes) {
  auto tmp = write_beside(target, bytes);
  return tmp && atomic::put_in_place(*tmp, target);
}

}  // namespace zor::freshfile

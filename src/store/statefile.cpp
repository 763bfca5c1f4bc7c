/*
 * Reads whole state files and replaces them without losing content that could not be parsed. save
 * makes the folder, lets keep_if_corrupt judge the present file and have keep_aside preserve it,
 * and only then writes. An error at any of these steps returns before the file is replaced.
 */
#include "store/statefile.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/diag.hpp"
#include "platform/dirs.hpp"
#include "platform/env.hpp"
#include "platform/fd.hpp"
#include "platform/regfile.hpp"
#include "store/atomic.hpp"

namespace zor::statefile {

namespace {

// O_EXCL refuses a name already in use, and keep_aside relies on that EEXIST to move to its next
// candidate. The fsync makes a failed flush count as a failed copy.
IoResult<void> copy_private(const fs::path& from, const fs::path& to) {
  auto bytes = read_file(from);
  if (!bytes) return io_fail(bytes.error());
  auto fd = regfile::open(to, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return io_fail(fd.error());
  if (auto ok = write_all_fd(fd->get(), *bytes); !ok) return ok;
  if (::fsync(fd->get()) != 0) return errno_fail(errno);
  return {};
}

// "<name>.corrupt-<secs>", with "-<n>" behind it when a file of that name was kept already.
IoResult<fs::path> keep_aside(const fs::path& path) {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string base = fmt::format("{}.corrupt-{}", path.filename().native(), secs < 0 ? 0 : secs);
  // If state.json.corrupt-100 is taken, n = 1 tries state.json.corrupt-100-1, then -2, and so on.
  for (int n = 0;; ++n) {
    fs::path kept = path.parent_path() / (n == 0 ? base : fmt::format("{}-{}", base, n));
    // link never overwrites an existing name, so an earlier kept file survives.
    if (::link(path.c_str(), kept.c_str()) == 0) return kept;
    if (errno == EEXIST) continue;
    auto copied = copy_private(path, kept);
    if (copied) return kept;
    if (copied.error().os_error() == EEXIST) continue;
    return io_fail(copied.error());
  }
}

}  // namespace

IoResult<std::string> read_file(const fs::path& path) {
  struct stat st;
  auto fd = open_regular(path.c_str(), st);
  if (!fd) return io_fail(fd.error());
  std::string out;
  if (auto r = read_to_end(fd->get(), out); !r) return tl::unexpected(r.error());
  return out;
}

// Missing, unreadable and non-UTF-8 files all give nullopt; a caller that must tell them apart has
// to check first, as keep_if_corrupt does.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !env::is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

IoResult<void> keep_if_corrupt(const fs::path& path, const std::function<bool(std::string_view)>& parses) {
  struct stat st;
  // lstat looks at the name itself, so a dangling link counts as present and goes on to
  // keep_aside.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errno_fail(errno);
  }
  auto text = read_utf8(path);
  if (text && parses(*text)) return {};
  auto kept = keep_aside(path);
  if (!kept) return io_fail(kept.error());
  diag::line(fmt::format("STORE_CORRUPT_KEPT:{} -> {}", path.native(), kept->native()));
  return {};
}

IoResult<void> save(const fs::path& path, std::string_view text,
                    const std::function<bool(std::string_view)>& parses) {
  if (auto ok = dirs::create_all(path.parent_path()); !ok) return ok;
  // Must come before the write, after which the old content is no longer at path.
  if (auto ok = keep_if_corrupt(path, parses); !ok) return ok;
  return atomic::write_atomic(path, text);
}

}  // namespace zor::statefile

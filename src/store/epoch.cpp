/*
 * Keeps a counter as decimal text in a file. Opening one takes a snapshot through read_value; bump
 * reads the file again under a lock, writes the successor and then moves the snapshot.
 */
#include "store/epoch.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/dirs.hpp"
#include "platform/lockfile.hpp"
#include "proto/unicode.hpp"
#include "store/atomic.hpp"
#include "store/perch.hpp"
#include "store/statefile.hpp"
#include "store/textscan.hpp"

namespace zor::epoch {

namespace {

constexpr std::string_view kOverflow = "epoch counter overflowed u64 — unreachable in any real lifetime";

uint64_t read_value(const fs::path& path) {
  auto text = statefile::read_utf8(path);
  // With no file the count starts from 0, so the first bump writes 1.
  if (!text) return 0;
  return parse_value(*text).value_or(0);
}

}  // namespace

std::optional<uint64_t> parse_value(std::string_view text) {
  return textscan::parse_u64(unicode::trim(text));
}

EpochCounter EpochCounter::open(const fs::path& path) {
  return EpochCounter(path, read_value(path));
}

EpochCounter EpochCounter::load() {
  return open(perch::epoch_path());
}

IoResult<uint64_t> EpochCounter::bump() {
  fs::path folder = path_.parent_path();
  if (auto ok = dirs::create_all(folder); !ok) return io_fail(ok.error());
  // A bare file name has an empty parent, so its lock goes in the working directory.
  fs::path lock_path = (folder.empty() ? fs::path(".") : folder) / ".epoch.lock";
  auto lock = lockfile::LockFile::take(lock_path, lockfile::LockMode::Exclusive, lockfile::Wait::forever());
  if (!lock) return io_fail(lock.error());
  // Another process may have bumped since this counter was opened; never hand out its value again.
  uint64_t base = std::max(read_value(path_), value_);
  // Tested before adding, since unsigned addition would wrap to 0.
  if (base == std::numeric_limits<uint64_t>::max())
    return io_fail(IoError(IoKind::Other, std::string(kOverflow)));
  // With 7 in the file and 5 in value_, base is 7 and next is 8.
  uint64_t next = base + 1;
  if (auto ok = atomic::write_atomic(path_, std::to_string(next)); !ok) return io_fail(ok.error());
  value_ = next;
  return next;
}

}  // namespace zor::epoch

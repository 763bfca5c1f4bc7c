// Whole-file replacement: the bytes go to "<name>.tmp" beside the target, are flushed to disk, and
// a rename puts them in the target's place, so a reader sees the old content or the new, never a
// mix. Any thread may call; two writers of one target inside this process are serialised here,
// while writers in other processes must be serialised by the caller (the agent record's lock file).
// The operating-system steps the rule depends on (rename, flush, sleep) are one swappable table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/ioerror.hpp"
#include "platform/swapops.hpp"

namespace zor::atomic {

namespace fs = std::filesystem;

struct Ops {
  std::function<IoResult<void>(const fs::path& from, const fs::path& to)> rename;
  // Flushes one open file or folder to stable storage.
  std::function<IoResult<void>(int fd)> sync;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// rename(2), fsync(2) and a real sleep.
const Ops& system_ops();

// Puts other steps in place for the whole process while it lives (tests, benchmarks); a step left
// empty stays the one in place before. Install it only while no write is running.
class ScopedOps : public swapops::Scope<Ops> {
 public:
  explicit ScopedOps(Ops ops);
};

// Replaces the target's content with bytes. The target's folder must exist; it is not created.
// Returns the error of the step that failed, unchanged.
IoResult<void> write_atomic(const fs::path& target, std::string_view bytes);

// The recipe's two halves, for a caller that names its own temporary file (one no other writer
// uses, so nothing is serialised here). write_temp: bytes in a file at temp (created 0600 or
// emptied, never through a link), flushed to disk; removed when that fails. put_in_place: temp
// renamed over target as rename_with_retry does, then the folder flushed; temp removed when the
// rename fails.
IoResult<void> write_temp(const fs::path& temp, std::string_view bytes);
IoResult<void> put_in_place(const fs::path& temp, const fs::path& target);

// The temporary file of a target: its final component followed by ".tmp", in the same folder;
// "epoch.tmp" inside the path when it has no final component (a root, a path ending in "..").
fs::path temp_path_for(const fs::path& target);

// Renames from over to, with up to 10 attempts while the refusal is retryable; the last error.
IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to);
IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to, const Ops& ops);

// EACCES, EPERM and EBUSY stand for the refusals a file held open elsewhere gives; an error made
// without an errno is retried when its kind is permission denied.
bool is_retryable(const IoError& e);

// The pause after `failed` failed attempts (at least 1): min(2 * failed, 50) milliseconds.
std::chrono::milliseconds backoff(uint32_t failed);

inline constexpr uint32_t kRenameAttempts = 10;

}  // namespace zor::atomic

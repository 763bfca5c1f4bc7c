// EffectJournal: runs a retried side effect once per key (scope, op_id) and remembers the keys that
// completed. Durable kinds leave a "PENDING" line in daemon-effects.log before the effect and a
// "DONE" line after it succeeded, each flushed to disk, so completed keys survive a restart; session
// input ("pty") is remembered in memory only. Any thread may call run; the lock is released while
// an effect runs, and a second run of a key whose effect is running waits for that one to finish.
// The journal owns its open file; the broker holds it in shared ownership for its whole life.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/ioerror.hpp"

namespace zor::effect {

enum class EffectKind : uint8_t { Pty = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };

// "pty", "spool", "registry", "net-dial", "net-send".
std::string_view name(EffectKind kind);
// Every kind but Pty is written to the file.
bool is_durable(EffectKind kind);

struct Key {
  uint64_t scope = 0;
  uint64_t op_id = 0;
  auto operator<=>(const Key&) const = default;
};

using KeySet = std::set<Key>;

// Called at most once per run; its error is the run's error.
using Effect = std::function<IoResult<void>()>;

struct Replayed {
  KeySet done;
  KeySet pending;
};

class EffectJournal {
 public:
  // Creates missing parent folders, closes off a torn last line, replays the file and keeps it open
  // for appending (created 0600 when missing; never truncated).
  static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);
  // The done and pending keys a file holds. A missing file holds none; malformed lines, and a last
  // line without its line feed, are skipped; a line that is not UTF-8 or a read error fails.
  static IoResult<Replayed> replay(const std::filesystem::path& path);
  // What replay makes of a file's whole text.
  static IoResult<Replayed> parse(std::string_view text);

  // Runs the effect unless the key is done; gives already_done.
  IoResult<bool> run(uint64_t scope, uint64_t op_id, EffectKind kind, const Effect& effect);

  const std::filesystem::path& path() const { return path_; }
  bool is_done(Key k) const;
  bool is_pending(Key k) const;

  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

 private:
  EffectJournal(std::filesystem::path path, Replayed state, UniqueFd file)
      : path_(std::move(path)), done_(std::move(state.done)), pending_(std::move(state.pending)), file_(std::move(file)) {}
  // One write of text plus "\n", then forced to disk. mu_ must be held.
  IoResult<void> append_line(std::string_view text);

  std::filesystem::path path_;
  mutable std::mutex mu_;  // guards done_, pending_, running_ and file_; never held while an effect runs
  std::condition_variable key_finished_;  // a key left running_
  KeySet done_;
  KeySet pending_;
  KeySet running_;  // keys whose effect is running in this process
  UniqueFd file_;
  bool torn_ = false;  // the last append failed and may have left part of its line; guarded by mu_
};

}  // namespace zor::effect

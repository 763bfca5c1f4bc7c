// EffectJournal: runs a retried side effect once per key (scope, op_id) and remembers the keys that
// completed. Durable kinds leave a "PENDING" line in daemon-effects.log before the effect and a
// "DONE" line after it succeeded, each on disk before run goes on, so completed keys survive a
// restart; session input ("pty") is remembered in memory only. Any thread may call run; the lock is
// released while an effect runs and while lines are flushed, and a second run of a key whose effect
// is running waits for that one to finish. Lines that wait while a flush is under way are written
// and flushed together by one of their callers. The journal owns its open file, which it holds
// under a shared flock; an opener that finds no other holder rewrites the file without the lines
// replay no longer needs. The broker holds the journal in shared ownership for its whole life.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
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
  // for appending (created 0600 when missing; never truncated). When no other journal holds the
  // file, it is first replaced, atomically, by its compacted text.
  static IoResult<std::shared_ptr<EffectJournal>> open(const std::filesystem::path& path);
  // The done and pending keys a file holds. A missing file holds none; malformed lines, and a last
  // line without its line feed, are skipped; a line that is not UTF-8 or a read error fails.
  static IoResult<Replayed> replay(const std::filesystem::path& path);
  // What replay makes of a file's whole text.
  static IoResult<Replayed> parse(std::string_view text);
  // The lines of a parsed text that replay still needs, in their order and unchanged: the first
  // DONE line of each done key and the first PENDING line of each pending key. Its replay equals
  // the text's.
  static std::string compacted(std::string_view text, const Replayed& state);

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
  // Lines that are written and forced to disk together.
  struct Batch {
    std::string bytes;
    bool finished = false;
    IoResult<void> outcome;  // set once finished
  };

  // Adds text plus "\n" to the batch being filled and returns once that batch is on disk, or its
  // write failed. lock holds mu_ on entry and exit; it is released while waiting and flushing.
  IoResult<void> append_line(std::unique_lock<std::mutex>& lock, std::string_view text);
  // One write of the batch's bytes, then forced to disk. Only the caller that set flushing_, without
  // mu_. torn says whether the last write left part of a line, before and after.
  IoResult<void> flush(const Batch& batch, bool& torn);

  std::filesystem::path path_;
  // Guards done_, pending_, running_, filling_, flushing_ and torn_; never held while an effect runs
  // or a batch is flushed. A leaf: nothing else is locked under it.
  mutable std::mutex mu_;
  std::condition_variable key_finished_;  // a key left running_
  std::condition_variable flushed_;       // a batch finished
  KeySet done_;
  KeySet pending_;
  KeySet running_;  // keys whose effect is running, or whose lines are being flushed, in this process
  std::shared_ptr<Batch> filling_;  // lines waiting for the next flush; null when none wait
  bool flushing_ = false;           // a caller is writing a batch; only that caller touches file_
  UniqueFd file_;
  bool torn_ = false;  // the last write failed and may have left part of its line
};

}  // namespace zor::effect

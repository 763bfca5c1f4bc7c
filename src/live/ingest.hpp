// Drop ingest: an agent hands text to its host by writing drop files ("<agent>-commune.md",
// "<agent>-signoff.md") into the drop directory its manifest names. Each pulse merges every drop
// found there into the agent's live context and its project's context (as llm writes, with
// provenance), commits each context file that changed, and removes the drop. Also the one-shot
// ".more-done" marker an agent leaves in its perch to ask for an echo.
// Everything it knows is in the drop directory, the context store and the perch, but for the last
// look at each drop it could not take yet, and what it merged from each drop it had to keep for a
// later pulse, which its caller's DropLooks holds. Runs on the caller's thread; it locks nothing on
// disk, and holds a read lease on a drop only while it reads or removes it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/context.hpp"
#include "platform/ioerror.hpp"
#include "platform/swapops.hpp"

namespace zor::ingest {

namespace fs = std::filesystem;

// In the order a pulse scans them; both are handled alike and the kind is only reported back.
enum class DropKind : uint8_t { Commune, Signoff };

// Live: the agent's live-context.md; Project: the project's project-context.md.
enum class ContextTarget : uint8_t { Live, Project };

using Merges = std::vector<std::pair<ContextTarget, context::MergeOutcome>>;

struct IngestedDrop {
  DropKind kind = DropKind::Commune;
  // Where the drop was found: its name, or the taken name an earlier pulse left it under. It is
  // gone by the time the report is returned, unless the agent wrote a newer drop there, or opened
  // it for writing, meanwhile: that waits for the next pulse.
  fs::path path;
  // At most two, the live one first; empty when the drop held no text.
  Merges merges;
  friend bool operator==(const IngestedDrop&, const IngestedDrop&) = default;
};

// "<agent>-commune.md" or "<agent>-signoff.md".
std::string drop_file_name(DropKind kind, std::string_view agent);

// The last look at each drop that could not be taken yet, by the drop's path: a drop that could not
// be read, or one whose writer cannot be known to be done, is judged only when a later look finds it
// unchanged. A new path that meets the memory full makes it forget its oldest look, which costs that
// one drop a look more. Beside the looks, the text merged from each drop that had to stay for a
// later pulse after its merge (for a writer, or under its taken name), so that the next take of the
// same file merges only the blocks that changed; a record that meets the memory full is not kept,
// and its drop is then merged whole once more. A live host keeps one for its drops (at most four
// paths, and the few taken names a writer leaves); any thread may call.
class DropLooks {
 public:
  static constexpr size_t kMaxLooks = 1024;  // drop paths

  explicit DropLooks(size_t max_looks = kMaxLooks);
  DropLooks(const DropLooks&) = delete;
  DropLooks& operator=(const DropLooks&) = delete;

  // True when the last look at path saw the file as it is now; otherwise this look is the one the
  // next is held against.
  bool unchanged_since_last(const std::string& path, const struct stat& now);
  void forget(const std::string& path);

  // text was merged from file, which stays at path for a later pulse.
  void note_merged(const std::string& path, const struct stat& file, std::string text);
  // The text noted for path while path holds the same file (device and inode); a record of
  // another file is forgotten.
  std::optional<std::string> merged_from(const std::string& path, const struct stat& file);
  void forget_merged(const std::string& path);

 private:
  struct Look {
    struct stat seen;
    uint64_t age;  // the key of its entry in by_age_
  };
  struct Merged {
    dev_t dev;
    ino_t ino;
    std::string text;
  };
  const size_t max_looks_;
  std::mutex mu_;  // guards the four below; no other lock is taken under it
  std::map<std::string, Look> looks_;
  std::map<uint64_t, std::map<std::string, Look>::iterator> by_age_;  // oldest first
  uint64_t next_age_ = 0;
  std::map<std::string, Merged> merged_;  // at most max_looks_
};

// The steps of the operating system whose answers tell a drop that is whole from one still being
// written, and that move a drop out of its name, swappable for tests.
struct Ops {
  // Takes a read lease on fd, opened read-only: 0, or the errno of the refusal (EAGAIN while any
  // process holds the file open for writing).
  std::function<int(int fd)> read_lease;
  // Renames from to to unless to exists: 0, or the errno of the refusal (EEXIST when to exists).
  std::function<int(const fs::path& from, const fs::path& to)> rename_noreplace;
};

// fcntl(F_SETLEASE, F_RDLCK), with SIGURG as the signal that tells of a writer breaking it, and
// renameat2(RENAME_NOREPLACE).
const Ops& system_ops();

// Puts other steps in place for the whole process while it lives (tests); a step left empty stays
// as it was. Install it only while no pulse runs.
class ScopedOps : public swapops::Scope<Ops> {
 public:
  explicit ScopedOps(Ops ops);
};

// Every drop of the agent in the directory, commune first. now_ms is one clock reading for the
// whole pulse; looks is the memory of earlier pulses' looks (without it, the process's own).
//
// A drop that another process holds open for writing, or opens while it is read, is left where it
// is for a later pulse, and so is one that another process holds a write lease on. Without such a
// writer it is taken in this pulse; where no read lease can be taken at all (a file of another
// user, a file system without leases), nothing tells that its writer is done, so it is taken once a
// later pulse finds it unchanged (the same file, size and times). After the merge it is removed
// only while no process holds it open for writing and it is still as it was read; under a lease it
// is first moved to "<name>.taken-<now_ms>", and where a writer's open met that lease it goes back
// to its name with what that writer writes, for a later pulse, or stays under the taken name when a
// newer drop took the name meanwhile. Each call first takes, oldest first, every file left under a
// taken name of the agent's drops of a kind (by such a writer, or by a kill between the move and
// the removal), then the drop at its name. A drop kept for a later pulse after its merge merges
// then only the blocks that differ from the ones merged from it before, while looks holds them; a
// restart forgets them, and the first pulse after it merges such a drop whole once more, as it does
// a drop whose removal failed.
//
// One limit stays: an open for writing that found the drop's name before the move and reaches the
// file only after the pulse's last look at the lease writes into the removed file (an open gets
// from the kernel's lookup of the name to its break of the lease in a few instructions, so both
// must fall in that span). What it writes is lost, with no message; its writer can tell by the
// link count of 0 that fstat gives for its descriptor, and write the drop again.
//
// A drop that cannot be read (not UTF-8, a link, not a regular file) is left where it is, since
// its agent may still be writing it, and the call goes on with the next drop. When a later call
// finds it unchanged and still unreadable, it is renamed to "<name>.unreadable-<now_ms>", the
// agent's part of the name cut short where the file-name limit needs it, which ingest never looks
// at, with one DROP_SET_ASIDE line on stderr naming both paths.
// Any other error ends the call, and the drop it came from stays for the next pulse.
IoResult<std::vector<IngestedDrop>> ingest_drops(const fs::path& drop_dir, std::string_view agent,
                                                 std::string_view project, uint64_t now_ms,
                                                 uint64_t merge_window_ms, DropLooks& looks);
IoResult<std::vector<IngestedDrop>> ingest_drops(const fs::path& drop_dir, std::string_view agent,
                                                 std::string_view project, uint64_t now_ms,
                                                 uint64_t merge_window_ms);

// One drop's text merged into the context files and committed. A block that is blank, or holds
// only the "Source: ..." line of an echo that printed nothing, is skipped: it never replaces a
// context.
IoResult<Merges> merge_drop(std::string_view agent, std::string_view project, std::string_view text,
                            uint64_t now_ms, uint64_t merge_window_ms);

// True when the agent's ".more-done" marker existed; it is removed (a failed removal still answers
// true). Never fails.
bool take_more_done(std::string_view agent, std::optional<std::string_view> parent = std::nullopt);

}  // namespace zor::ingest

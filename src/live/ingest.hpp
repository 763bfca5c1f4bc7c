// Drop ingest: an agent hands text to its host by writing drop files ("<agent>-commune.md",
// "<agent>-signoff.md") into the drop directory its manifest names. Each pulse merges every drop
// found there into the agent's live context and its project's context (as llm writes, with
// provenance), commits each context file that changed, and removes the drop. Also the one-shot
// ".more-done" marker an agent leaves in its perch to ask for an echo.
// Everything it knows is in the drop directory, the context store and the perch, but for the last
// look at each drop it could not read, which it holds in memory until a later pulse judges the drop.
// Runs on the caller's thread (the live host's pulse); it locks nothing on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "live/context.hpp"
#include "platform/ioerror.hpp"

namespace zor::ingest {

namespace fs = std::filesystem;

// In the order a pulse scans them; both are handled alike and the kind is only reported back.
enum class DropKind : uint8_t { Commune, Signoff };

// Live: the agent's live-context.md; Project: the project's project-context.md.
enum class ContextTarget : uint8_t { Live, Project };

using Merges = std::vector<std::pair<ContextTarget, context::MergeOutcome>>;

struct IngestedDrop {
  DropKind kind = DropKind::Commune;
  // Where the drop was found; it is gone by the time the report is returned, unless the agent
  // wrote a newer drop there meanwhile, which waits for the next pulse.
  fs::path path;
  // At most two, the live one first; empty when the drop held no text.
  Merges merges;
  friend bool operator==(const IngestedDrop&, const IngestedDrop&) = default;
};

// "<agent>-commune.md" or "<agent>-signoff.md".
std::string drop_file_name(DropKind kind, std::string_view agent);

// Every drop of the agent in the directory, commune first. now_ms is one clock reading for the
// whole pulse. A drop that cannot be read (not UTF-8, a link, not a regular file) is left where it
// is, since its agent may still be writing it, and the call goes on with the next drop. When a
// later call finds it unchanged (the same file, size and times) and still unreadable, it is renamed
// to "<name>.unreadable-<now_ms>", the agent's part of the name cut short where the file-name limit
// needs it, which ingest never looks at, with one DROP_SET_ASIDE line on stderr naming both paths.
// Any other error ends the call, and the drop it came from stays for the next pulse.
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

// Context files with provenance: an agent's live-context.md or a project's project-context.md, whose
// first line says who wrote the body (a direct write or an llm write), when, from which node, and
// carries a version vector of per-node write counters. A merge replaces the whole file with a fresh
// provenance line and the new text; only the old line's vector is carried forward. An llm write that
// lands within the merge window after a direct write to the same file is dropped.
// Stateless: everything lives in the file, the node key and the epoch counter. Runs on the caller's
// thread and takes no lock of its own; each file replacement is atomic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/ioerror.hpp"
#include "store/history.hpp"

namespace zor::context {

namespace fs = std::filesystem;

using store::history::ProvenanceMarker;
using store::history::ProvenanceSource;
using store::history::VersionVector;

// What a merge that did not fail did. `at_ms` is the routed_at_ms stamped into the file when
// Written, and the routed_at_ms of the direct write that took precedence when Suppressed.
struct MergeOutcome {
  enum Kind : uint8_t { Written, Suppressed };
  Kind kind = Written;
  uint64_t at_ms = 0;

  static MergeOutcome written(uint64_t routed_at_ms) { return {Written, routed_at_ms}; }
  static MergeOutcome suppressed(uint64_t direct_at_ms) { return {Suppressed, direct_at_ms}; }
  friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};

// The precedence decision; `at_ms` is the previous direct write's time when suppressing, else now.
struct WindowHit {
  bool suppress = false;
  uint64_t at_ms = 0;
  friend bool operator==(const WindowHit&, const WindowHit&) = default;
};

// The provenance line of the file's current content; none when the file cannot be read as UTF-8
// or its first line is not a provenance line.
std::optional<ProvenanceMarker> read_context(const fs::path& path);

WindowHit merge_window_hit(const std::optional<ProvenanceMarker>& previous, ProvenanceSource source,
                           uint64_t now_ms, uint64_t merge_window_ms);

// merge_with_vector without an incoming vector.
IoResult<MergeOutcome> merge_into_context(const fs::path& path, std::string_view text,
                                          ProvenanceSource source, uint64_t now_ms, uint64_t merge_window_ms);

// Replaces the file with the provenance line and text, unless the window suppresses the write (one
// PRECEDENCE_SUPPRESS line on stderr, the file untouched). The incoming vector is folded into the
// carried one before this node's counter is raised from the epoch counter.
IoResult<MergeOutcome> merge_with_vector(const fs::path& path, std::string_view text, ProvenanceSource source,
                                         uint64_t now_ms, uint64_t merge_window_ms,
                                         const std::optional<VersionVector>& incoming);

}  // namespace zor::context

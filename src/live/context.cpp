/*
 * Replaces a context file, or leaves it untouched when a recent direct write takes precedence. A
 * merge reads the marker of the present file, lets merge_window_hit decide, builds the new version
 * vector and hands marker and text to one atomic write. Callers without a vector take the same
 * path with none passed. A file without a readable marker counts as having no previous write, so
 * the merge starts from an empty vector.
 */
#include "live/context.hpp"

#include <fmt/format.h>

#include <string>

#include "platform/diag.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/epoch.hpp"
#include "store/nodekey.hpp"
#include "store/statefile.hpp"

namespace zor::context {

std::optional<ProvenanceMarker> read_context(const fs::path& path) {
  auto text = statefile::read_utf8(path);
  if (!text) return std::nullopt;
  return store::history::parse_marker_line(*text);
}

WindowHit merge_window_hit(const std::optional<ProvenanceMarker>& previous, ProvenanceSource source,
                           uint64_t now_ms, uint64_t merge_window_ms) {
  if (source == ProvenanceSource::Direct) return {false, now_ms};
  // Only a marker from a direct write can hold an llm write back; an earlier llm write is simply
  // replaced.
  if (!previous || previous->source != ProvenanceSource::Direct) return {false, now_ms};
  // A direct write stamped later than now (a clock that went back) counts as just made.
  uint64_t elapsed = now_ms > previous->routed_at_ms ? now_ms - previous->routed_at_ms : 0;
  // The window's end is exclusive: with a direct write at 10000 and a window of 5000, an llm write
  // at 14999 is suppressed and one at 15000 goes through. A window of 0 suppresses nothing.
  if (elapsed < merge_window_ms) return {true, previous->routed_at_ms};
  return {false, now_ms};
}

IoResult<MergeOutcome> merge_into_context(const fs::path& path, std::string_view text,
                                          ProvenanceSource source, uint64_t now_ms,
                                          uint64_t merge_window_ms) {
  return merge_with_vector(path, text, source, now_ms, merge_window_ms, std::nullopt);
}

IoResult<MergeOutcome> merge_with_vector(const fs::path& path, std::string_view text, ProvenanceSource source,
                                         uint64_t now_ms, uint64_t merge_window_ms,
                                         const std::optional<VersionVector>& incoming) {
  std::optional<ProvenanceMarker> previous = read_context(path);
  WindowHit hit = merge_window_hit(previous, source, now_ms, merge_window_ms);
  if (hit.suppress) {
    diag::line(fmt::format("PRECEDENCE_SUPPRESS:{} (llm write within {}ms of direct write @ {})",
                           path.string(), merge_window_ms, hit.at_ms));
    return MergeOutcome::suppressed(hit.at_ms);
  }

  VersionVector vector = previous ? previous->vector : VersionVector{};
  if (incoming) vector = store::history::vector_merge(vector, *incoming);

  // Without a loadable node key the write still happens, but the marker names no node and no
  // counter is raised.
  std::optional<std::string> node;
  if (auto key = node_key::load()) node = identity::node_id_hex(identity::signing_key_public(*key));
  if (node) {
    epoch::EpochCounter counter = epoch::EpochCounter::load();
    auto bumped = counter.bump();
    // A failed bump ends the merge before the file is touched.
    if (!bumped) return io_fail(bumped.error());
    store::history::vector_bump(vector, *node, *bumped);
  }

  // Moves node and vector away, so the bump that uses both has to come first.
  ProvenanceMarker marker{source, now_ms, std::move(node), std::move(vector)};
  std::string bytes = store::history::render_marker(marker);
  bytes += '\n';
  bytes += text;
  if (auto ok = atomic::write_atomic(path, bytes); !ok) return io_fail(ok.error());
  return MergeOutcome::written(now_ms);
}

}  // namespace zor::context

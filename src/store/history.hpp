// The history log digest.log (one compact JSON record per line, append only), the provenance
// marker that heads a context file, and its version vector of per-node counters. Pure functions
// apart from the appends, which open, write one line and close; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ioerror.hpp"

namespace zor::store::history {

namespace fs = std::filesystem;

class ProvenanceSource {
 public:
  enum Value : uint8_t { Direct, Llm };
  constexpr ProvenanceSource(Value v) : v_(v) {}   // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  // "direct" or "llm", compared exactly.
  static std::optional<ProvenanceSource> parse(std::string_view text);
  std::string_view as_str() const;

 private:
  Value v_;
};

// Node id to counter, in ascending byte order of the ids.
using VersionVector = std::map<std::string, uint64_t>;

struct ProvenanceMarker {
  ProvenanceSource source = ProvenanceSource::Direct;
  uint64_t routed_at_ms = 0;
  std::optional<std::string> node;
  VersionVector vector;

  bool operator==(const ProvenanceMarker&) const = default;
};

// Appends text as one line (a line feed added unless it ends in one) to <folder>/<file>, creating
// both; the number of bytes written.
IoResult<size_t> append_line(const fs::path& folder, std::string_view file, std::string_view text);
// Appends {"context_kind","body","ts"} as one compact line to <folder>/digest.log.
IoResult<size_t> append_digest(const fs::path& folder, std::string_view context_kind, std::string_view body,
                               std::string_view ts);

std::string render_marker(const ProvenanceMarker& marker);
// The marker of a text's first line, or none.
std::optional<ProvenanceMarker> parse_marker_line(std::string_view body);
std::optional<ProvenanceMarker> parse_marker(std::string_view line);

// "a:1,b:2"; malformed parts are skipped, a repeated key keeps its last value.
VersionVector parse_vector(std::string_view text);
std::string render_vector(const VersionVector& vector);
// Raises node's counter to epoch (adding it at 0 first); never lowers it.
void vector_bump(VersionVector& vector, std::string_view node, uint64_t epoch);
// Every key of a and b with the larger counter.
VersionVector vector_merge(const VersionVector& a, const VersionVector& b);

}  // namespace zor::store::history

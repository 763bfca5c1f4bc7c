/*
 * Appends lines to log files and converts provenance markers and version vectors between their
 * in-memory form and text. An append creates the folder, opens the file in append mode and writes
 * until no byte is left; a digest record is first dumped as JSON and then takes the same path. A
 * marker is one HTML comment of space-separated tokens, and its vector token is written by
 * render_vector and read back by parse_vector, so a change to one side of the format needs the
 * same change on the other.
 */
#include "store/history.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/dirs.hpp"
#include "platform/fd.hpp"
#include "platform/regfile.hpp"
#include "proto/fields.hpp"
#include "proto/unicode.hpp"
#include "store/statefile.hpp"
#include "store/textscan.hpp"

namespace zor::store::history {

namespace {

constexpr std::string_view kDigestFile = "digest.log";

}  // namespace

std::optional<ProvenanceSource> ProvenanceSource::parse(std::string_view text) {
  if (text == "direct") return ProvenanceSource(Direct);
  if (text == "llm") return ProvenanceSource(Llm);
  return std::nullopt;
}

std::string_view ProvenanceSource::as_str() const {
  return v_ == Direct ? "direct" : "llm";
}

// The count returned includes a line feed added here: "abc" gives 4, and an empty text writes a
// bare line feed and gives 1.
IoResult<size_t> append_line(const fs::path& folder, std::string_view file, std::string_view text) {
  if (auto ok = dirs::create_all(folder); !ok) return io_fail(ok.error());
  std::string line(text);
  if (!line.ends_with('\n')) line += '\n';
  fs::path path = folder / std::string(file);
  auto opened = regfile::open(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!opened) return io_fail(opened.error());
  UniqueFd fd = std::move(*opened);
  std::string_view rest = line;
  // write may take fewer bytes than it was given, so the loop drops the written part and goes on
  // with the rest; a call interrupted by a signal is repeated with the same bytes.
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return line.size();
}

IoResult<size_t> append_digest(const fs::path& folder, std::string_view context_kind, std::string_view body,
                               std::string_view ts) {
  fields::Json record = fields::Json::object();
  record["context_kind"] = std::string(context_kind);
  record["body"] = std::string(body);
  record["ts"] = std::string(ts);
  return append_line(folder, kDigestFile, fields::dump(record));
}

std::string render_vector(const VersionVector& vector) {
  std::string out;
  for (const auto& [node, counter] : vector) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}:{}", node, counter);
  }
  return out;
}

// Each part is split at its first colon. "a:1,b,:5,a:3" gives only a = 3: "b" has no colon, ":5"
// has an empty key, and the second "a" replaces the first.
VersionVector parse_vector(std::string_view text) {
  VersionVector out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto colon = part.find(':'); colon != std::string_view::npos) {
      auto value = textscan::parse_u64(unicode::trim(part.substr(colon + 1)));
      std::string_view key = unicode::trim(part.substr(0, colon));
      if (value && !key.empty()) out[std::string(key)] = *value;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void vector_bump(VersionVector& vector, std::string_view node, uint64_t epoch) {
  // Indexing adds a missing node at 0, so even an epoch of 0 leaves the node in the vector; a
  // counter of 5 bumped to 3 stays 5.
  uint64_t& counter = vector[std::string(node)];
  counter = std::max(counter, epoch);
}

// For example, {a:1, b:4} and {b:2, c:3} merge to {a:1, b:4, c:3}; neither input is changed.
VersionVector vector_merge(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  for (const auto& [node, counter] : b) {
    uint64_t& mine = out[node];
    mine = std::max(mine, counter);
  }
  return out;
}

std::string render_marker(const ProvenanceMarker& m) {
  std::string out = fmt::format("<!-- zor:source={} zor:routed_at_ms={}", m.source.as_str(), m.routed_at_ms);
  if (m.node) out += fmt::format(" zor:node={}", *m.node);
  if (!m.vector.empty()) out += fmt::format(" zor:vector={}", render_vector(m.vector));
  out += " -->";
  return out;
}

// Tokens may come in any order and unknown ones are ignored, but without a readable source and
// time there is no marker. Node and vector may be missing.
std::optional<ProvenanceMarker> parse_marker(std::string_view line) {
  std::string_view s = unicode::trim(line);
  if (!s.starts_with("<!--")) return std::nullopt;
  // The opening is removed before the end is tested, so the two cannot share characters: "<!-->"
  // leaves ">" and is refused.
  s.remove_prefix(4);
  if (!s.ends_with("-->")) return std::nullopt;
  s.remove_suffix(3);

  std::optional<ProvenanceSource> source;
  std::optional<uint64_t> routed_at_ms;
  std::optional<std::string> node;
  VersionVector vector;
  auto rest_after = [](std::string_view token, std::string_view prefix) -> std::optional<std::string_view> {
    if (!token.starts_with(prefix)) return std::nullopt;
    return token.substr(prefix.size());
  };
  for (std::string_view token : textscan::split_ws(unicode::trim(s))) {
    if (auto v = rest_after(token, "zor:source=")) {
      source = ProvenanceSource::parse(*v);
    } else if (auto ms = rest_after(token, "zor:routed_at_ms=")) {
      routed_at_ms = textscan::parse_u64(*ms);
    } else if (auto n = rest_after(token, "zor:node=")) {
      node = std::string(*n);
    } else if (auto vec = rest_after(token, "zor:vector=")) {
      vector = parse_vector(*vec);
    }
  }
  if (!source || !routed_at_ms) return std::nullopt;
  return ProvenanceMarker{*source, *routed_at_ms, std::move(node), std::move(vector)};
}

std::optional<ProvenanceMarker> parse_marker_line(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  // A carriage return is dropped here only when a line feed followed it; with no line feed, the
  // whole text is the line.
  if (line.size() < body.size() && line.ends_with('\r')) line.remove_suffix(1);
  return parse_marker(line);
}

}  // namespace zor::store::history

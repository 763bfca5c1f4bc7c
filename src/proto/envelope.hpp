// EVENT blocks and context blocks: the one-line text form in which an event is handed to an agent
// (render_event), and the reverse direction that pulls the live-context and project-context blocks
// out of a text an agent wrote. Pure text functions; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zor::envelope {

using Attrs = std::vector<std::pair<std::string, std::string>>;

struct ContextBlocks {
  std::optional<std::string> live;
  std::optional<std::string> project;
  friend bool operator==(const ContextBlocks&, const ContextBlocks&) = default;
};

// & < > and the double quote as entities, "&" first so entities made here are not escaped again.
std::string escape_attr(std::string_view text);
// escape_attr, then every line break (CR LF, lone CR, LF) as one "<br>".
std::string escape_body(std::string_view text);

// <EVENT type="..." name="value" ...>body</EVENT>, on one line; names are written unchanged.
std::string render_event(std::string_view type, const Attrs& attrs, std::string_view body);

// The trimmed text between the first "<tag>" and the first "</tag>" after it, or nothing.
std::optional<std::string> extract_block(std::string_view text, std::string_view tag);

// Both blocks, each searched over the whole text; a text with neither is all live context.
ContextBlocks split_context_blocks(std::string_view text);

}  // namespace zor::envelope

/*
 * Builds EVENT text by escaping each value before it is placed between markup, and reads context
 * blocks back by plain tag search, without parsing or unescaping.
 */
#include "proto/envelope.hpp"

#include "proto/unicode.hpp"

namespace zor::envelope {

// One pass over the input, so text that already holds "&lt;" comes out as "&amp;lt;". Line breaks
// pass unchanged.
std::string escape_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string escape_body(std::string_view text) {
  // Escaping comes first, or the "<br>" added below would be escaped too; a "<br>" in the input
  // becomes "&lt;br&gt;".
  std::string escaped = escape_attr(text);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '\r') {
      if (i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') {
      out += "<br>";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string render_event(std::string_view type, const Attrs& attrs, std::string_view body) {
  std::string out = "<EVENT type=\"";
  out += escape_attr(type);
  out += '"';
  for (const auto& [name, value] : attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    out += escape_attr(value);
    out += '"';
  }
  out += '>';
  out += escape_body(body);
  out += "</EVENT>";
  return out;
}

std::optional<std::string> extract_block(std::string_view text, std::string_view tag) {
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  // The search starts past the opening tag, so a stray closing tag before it is ignored. An empty
  // block gives an empty string, not nothing.
  size_t end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(unicode::trim(text.substr(start, end - start)));
}

ContextBlocks split_context_blocks(std::string_view text) {
  ContextBlocks blocks{extract_block(text, "live-context"), extract_block(text, "project-context")};
  // One block found is enough to drop the text outside it. An unclosed block counts as absent.
  if (!blocks.live && !blocks.project) blocks.live = std::string(unicode::trim(text));
  return blocks;
}

}  // namespace zor::envelope

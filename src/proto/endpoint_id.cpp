/*
 * Checks an endpoint id in two passes over its decoded characters, first their number and then
 * each one, and words the refusal for the caller.
 */
#include "proto/endpoint_id.hpp"

#include <fmt/format.h>

#include "proto/unicode.hpp"

namespace zor::endpoint_id {

std::string EndpointIdError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return "endpoint id must not be empty";
    case Kind::TooLong:
      return fmt::format("endpoint id too long ({} chars; max {})", len_, max_);
    case Kind::DisallowedChar:
      return fmt::format(
          "endpoint id has a disallowed character {} at position {} (allowed: A-Z a-z 0-9 - _ and "
          "Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)",
          unicode::char_literal(ch_), position_);
  }
  return {};
}

bool is_allowed(char32_t c) {
  // The kana blocks are taken whole, so the long vowel mark U+30FC passes, while U+3005 and
  // half-width katakana lie outside the ranges and are refused.
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF);
}

tl::expected<void, EndpointIdError> validate(std::string_view id) {
  if (id.empty()) return tl::unexpected(EndpointIdError::empty());
  uint64_t count = 0;
  for (size_t pos = 0; pos < id.size(); ++count) unicode::next(id, pos);
  // Length is settled before any character is judged, so an overlong id with a bad character
  // reports TooLong.
  if (count > kMaxChars) return tl::unexpected(EndpointIdError::too_long(count, kMaxChars));
  uint64_t index = 0;
  for (size_t pos = 0; pos < id.size(); ++index) {
    char32_t c = unicode::next(id, pos);
    // The index counts characters, not bytes: a ':' after one hiragana letter is at position 1,
    // though its byte offset is 3.
    if (!is_allowed(c)) return tl::unexpected(EndpointIdError::disallowed_char(c, index));
  }
  return {};
}

}  // namespace zor::endpoint_id

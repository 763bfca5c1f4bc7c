/*
 * Decodes text one code point at a time to split or repair it, and checks counters digit by digit
 * before converting them; the split pieces are views into the caller's text, which must outlive
 * them.
 */
#include "store/textscan.hpp"

#include <charconv>

#include "proto/unicode.hpp"

namespace zor::textscan {

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t at = pos;
    char32_t c = unicode::next(text, pos);
    if (!unicode::is_white_space(c)) continue;
    // Leading or adjacent white space would leave an empty piece, skipped here: " a  b" gives "a"
    // and "b".
    if (at > start) out.push_back(text.substr(start, at - start));
    start = pos;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  // With only digits left, overflow is what can still fail: 18446744073709551616 gives nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) unicode::append_utf8(out, unicode::next(bytes, pos));
  return out;
}

}  // namespace zor::textscan

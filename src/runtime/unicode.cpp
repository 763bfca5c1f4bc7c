#include "runtime/unicode.hpp"

namespace zor::unicode {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x0085:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Decodes one well-formed UTF-8 sequence at the start of s; 0 bytes when it is not one.
size_t decode(std::string_view s, char32_t& out) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  char32_t cp = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

// Length of the white-space character that ends s, or 0.
size_t white_space_suffix(std::string_view s) {
  // A UTF-8 sequence is at most four bytes; try each start that could end exactly at s.end().
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    char32_t c = 0;
    if (decode(s.substr(s.size() - n), c) == n) return is_white_space(c) ? n : 0;
  }
  return 0;
}

}  // namespace

size_t white_space_prefix(std::string_view s) {
  char32_t c = 0;
  size_t n = decode(s, c);
  return n != 0 && is_white_space(c) ? n : 0;
}

std::string_view trim(std::string_view s) {
  while (size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace zor::unicode

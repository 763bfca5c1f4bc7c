#include "proto/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace zor::unicode {

namespace {

struct Range {
  char32_t lo, hi;
};

#include "proto/unicode_data.inc"

template <size_t N>
bool in_ranges(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->hi;
}

}  // namespace

char32_t next(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i < len; ++i) {
    uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (c >= 0x09 && c <= 0x0D) || (c >= 0x2000 && c <= 0x200A);
  }
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t pos = begin;
    if (!is_white_space(next(text, pos))) break;
    begin = pos;
  }
  // Walk forward and remember where the last non-space character ended; UTF-8 cannot be stepped
  // backwards safely when the text holds stray bytes.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    if (!is_white_space(next(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

bool escaped_in_char_literal(char32_t c) {
  return in_ranges(kEscaped, c);
}

bool is_combining_mark(char32_t c) {
  return in_ranges(kMarks, c);
}

std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case 0:
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\'':
      out += "\\'";
      break;
    default:
      if (escaped_in_char_literal(c)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      } else {
        append_utf8(out, c);
      }
  }
  out += "'";
  return out;
}

size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  size_t pos = 0;
  // An ill-formed byte reads as U+FFFD, which is not white space.
  return is_white_space(next(s, pos)) ? pos : 0;
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

namespace {

// What a well-formed sequence that starts with lead needs: its length (0 when lead starts none) and
// the range its second byte must fall in, which rules out overlong forms, surrogates and values past
// U+10FFFF; every further byte is 0x80-0xBF.
struct Lead {
  size_t len = 0;
  uint8_t lo = 0x80, hi = 0xBF;
};

Lead lead_of(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// The end of the longest run of s[i..] that is a well-formed sequence or the start of one,
// s[i] being a lead byte of l; at most i + l.len.
size_t well_formed_end(std::string_view s, size_t i, Lead l) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  size_t k = i + 1;
  if (k < s.size() && byte(k) >= l.lo && byte(k) <= l.hi) {
    ++k;
    while (k < i + l.len && k < s.size() && byte(k) >= 0x80 && byte(k) <= 0xBF) ++k;
  }
  return k;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    Lead l = lead_of(b);
    size_t k = l.len > 0 ? well_formed_end(s, i, l) : i + 1;
    if (l.len > 0 && k == i + l.len) {
      out.append(s.substr(i, l.len));
    } else {
      append_utf8(out, kReplacement);
    }
    i = k;
  }
  return out;
}

size_t boundary_at_most(std::string_view text, size_t n) {
  n = std::min(n, text.size());
  // A sequence that n falls inside starts at most three bytes before it.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const size_t start = n - back;
    const uint8_t b = static_cast<uint8_t>(text[start]);
    if (b >= 0x80 && b <= 0xBF) continue;
    Lead l = lead_of(b);
    if (l.len <= back) return n;
    // Only a sequence as far as it is there: the rest of it may be what was cut off.
    const size_t there = std::min(text.size(), start + l.len);
    return well_formed_end(text, start, l) == there ? start : n;
  }
  return n;
}

}  // namespace zor::unicode

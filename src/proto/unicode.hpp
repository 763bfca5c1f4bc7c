// The few Unicode facts the text rules need: UTF-8 stepping, the White_Space set with the trim,
// prefix and blank tests that records and manifests share, and which code points a character
// literal escapes. Pure functions; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zor::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value at text[pos] and advances pos past it. A byte that does not start a
// well-formed sequence (overlong, surrogate, beyond U+10FFFF, truncated) reads as U+FFFD and
// advances one byte, so every input has a defined character count.
char32_t next(std::string_view text, size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Unicode White_Space: U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A, 2028, 2029, 202F, 205F, 3000.
bool is_white_space(char32_t c);

// Text with leading and trailing White_Space removed.
std::string_view trim(std::string_view text);

// Length in bytes of the white-space character at the start of s, or 0 when s does not start with
// one. Bytes that are not valid UTF-8 are never white space.
size_t white_space_prefix(std::string_view s);

// True when s is empty after trim().
bool is_blank(std::string_view s);

// The text of bytes read as UTF-8, each maximal invalid subsequence replaced by U+FFFD (one
// replacement for a truncated sequence, where next() gives one per byte).
std::string lossy_utf8(std::string_view bytes);

// The largest cut at most n (and at most the size of text) that splits no character: n itself, or
// the start of the well-formed sequence that n falls inside. At the end of text a sequence counts
// as far as it is there, so bytes kept up to a bound lose a character the bound cut through. Bytes
// that are not UTF-8 are cut where n says.
size_t boundary_at_most(std::string_view text, size_t n);

// True for control, format, surrogate, private-use, unassigned, separator (other than U+0020)
// and non-spacing or enclosing mark characters.
bool escaped_in_char_literal(char32_t c);

// General categories Mn and Me.
bool is_combining_mark(char32_t c);

// c between single quotes as a character literal: \0 \t \r \n \\ \' and \u{hex} for escaped
// characters; everything else, the double quote included, as itself.
std::string char_literal(char32_t c);

}  // namespace zor::unicode

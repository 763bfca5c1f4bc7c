// Unicode White_Space over UTF-8 text: the one test of "white space" that manifest validation,
// profile-name checks and command splitting share. Pure functions; any thread may call.
#pragma once

#include <cstddef>
#include <string_view>

namespace zor::unicode {

// True for the 25 code points with the White_Space property (tab to carriage return, space, NEL,
// no-break space, ogham space, the U+2000 block spaces, line and paragraph separators, narrow
// no-break space, medium mathematical space, ideographic space).
bool is_white_space(char32_t c);

// Length in bytes of the white-space character at the start of s, or 0 when s does not start with
// one. Bytes that are not valid UTF-8 are never white space.
size_t white_space_prefix(std::string_view s);

// s without leading and trailing white space.
std::string_view trim(std::string_view s);

// True when s is empty after trim().
bool is_blank(std::string_view s);

}  // namespace zor::unicode

// Unicode White_Space over UTF-8 text for the manifest side: the one test of "white space" that
// manifest validation, profile-name checks and command splitting share. The character set, UTF-8
// stepping and trim come from proto/unicode.hpp; this adds the prefix and blank tests. Pure
// functions; any thread may call.
#pragma once

#include <cstddef>
#include <string_view>

#include "proto/unicode.hpp"

namespace zor::unicode {

// Length in bytes of the white-space character at the start of s, or 0 when s does not start with
// one. Bytes that are not valid UTF-8 are never white space.
size_t white_space_prefix(std::string_view s);

// True when s is empty after trim().
bool is_blank(std::string_view s);

}  // namespace zor::unicode

// Small text scanners shared by the state files: splitting at Unicode white space, the strict
// decimal reader of counters, and lossy UTF-8 for names taken from the file system. Pure
// functions on borrowed text; any thread may call them. Trimming is unicode::trim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zor::textscan {

// The non-empty pieces between runs of Unicode White_Space.
std::vector<std::string_view> split_ws(std::string_view text);

// A decimal unsigned 64-bit number: ASCII digits with at most one leading '+', nothing else.
std::optional<uint64_t> parse_u64(std::string_view text);

// The bytes as UTF-8, each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace zor::textscan

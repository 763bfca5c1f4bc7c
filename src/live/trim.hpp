// Trailing Unicode White_Space removal, the one cut the live workers make at the end of a text
// (history lines, drop bodies, revival events). Pure; any thread may call.
#pragma once

#include <string_view>

namespace zor::live {

// text without its trailing White_Space; leading white space stays. Bytes that are not valid
// UTF-8 are never white space.
std::string_view trim_end(std::string_view text);

}  // namespace zor::live

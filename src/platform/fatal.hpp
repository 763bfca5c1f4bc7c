// Fatal stops: conditions the design treats as unrecoverable (a missing home, a record of our own
// that fails to serialise). The message goes to stderr as one line, then the process aborts.
#pragma once

#include <string_view>

namespace zor {

[[noreturn]] void fatal(std::string_view message);

}  // namespace zor

/*
 * Prints one last line, then aborts without unwinding or running destructors.
 */
#include "platform/fatal.hpp"

#include <cstdlib>

#include "platform/diag.hpp"

namespace zor {

void fatal(std::string_view message) {
  diag::final_line(message);
  std::abort();
}

}  // namespace zor

#include "platform/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zor {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write so the line is not interleaved with other threads' diagnostics.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace zor

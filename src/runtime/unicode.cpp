#include "runtime/unicode.hpp"

namespace zor::unicode {

size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  size_t pos = 0;
  // An ill-formed byte reads as U+FFFD, which is not white space.
  return is_white_space(next(s, pos)) ? pos : 0;
}

bool is_blank(std::string_view s) {
  return trim(s).empty();
}

}  // namespace zor::unicode

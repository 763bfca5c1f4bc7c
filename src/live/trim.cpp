/*
 * Finds the end of the last character that is not white space in one forward pass.
 */
#include "live/trim.hpp"

#include "proto/unicode.hpp"

namespace zor::live {

std::string_view trim_end(std::string_view text) {
  size_t keep = 0;
  for (size_t pos = 0; pos < text.size();) {
    // next moves pos past the character, so keep includes it: "a b  " gives 3.
    if (!unicode::is_white_space(unicode::next(text, pos))) keep = pos;
  }
  return text.substr(0, keep);
}

}  // namespace zor::live

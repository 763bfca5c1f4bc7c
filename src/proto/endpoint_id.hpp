// Endpoint ids: the names of addressable endpoints (agents, shells). 1 to 64 characters, each an
// ASCII letter or digit, '-', '_', or from the Hiragana, Katakana or CJK Unified Ideographs blocks;
// ':' and '@' delimit addresses and are refused with everything else. Pure; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zor::endpoint_id {

inline constexpr uint64_t kMaxChars = 64;

class EndpointIdError {
 public:
  enum class Kind { Empty, TooLong, DisallowedChar };

  static EndpointIdError empty() { return EndpointIdError(Kind::Empty); }
  static EndpointIdError too_long(uint64_t len, uint64_t max) {
    EndpointIdError e(Kind::TooLong);
    e.len_ = len, e.max_ = max;
    return e;
  }
  static EndpointIdError disallowed_char(char32_t ch, uint64_t position) {
    EndpointIdError e(Kind::DisallowedChar);
    e.ch_ = ch, e.position_ = position;
    return e;
  }

  Kind kind() const { return kind_; }
  uint64_t len() const { return len_; }
  uint64_t max() const { return max_; }
  char32_t ch() const { return ch_; }
  uint64_t position() const { return position_; }
  std::string message() const;

 private:
  explicit EndpointIdError(Kind k) : kind_(k) {}
  Kind kind_;
  uint64_t len_ = 0, max_ = 0;
  char32_t ch_ = 0;
  uint64_t position_ = 0;
};

bool is_allowed(char32_t c);

// Characters are Unicode scalar values of the UTF-8 text; a byte that is not well-formed UTF-8
// counts as one character U+FFFD, which is refused.
tl::expected<void, EndpointIdError> validate(std::string_view id);

}  // namespace zor::endpoint_id

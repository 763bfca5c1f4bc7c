// Standard base64 (RFC 4648 section 4, '=' padding) for the data_b64 fields. The decoder is strict:
// the fill is required, no other characters are accepted and the last symbol may carry no stray
// bits; each refusal has its fixed text. Pure functions; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zor::base64 {

class DecodeError {
 public:
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };

  static DecodeError invalid_byte(size_t offset, uint8_t byte) { return {Kind::InvalidByte, offset, byte}; }
  static DecodeError invalid_length(size_t length) { return {Kind::InvalidLength, length, 0}; }
  static DecodeError invalid_last_symbol(size_t offset, uint8_t byte) {
    return {Kind::InvalidLastSymbol, offset, byte};
  }
  static DecodeError invalid_padding() { return {Kind::InvalidPadding, 0, 0}; }

  Kind kind() const { return kind_; }
  // The offending byte's offset (the symbol count for InvalidLength).
  size_t offset() const { return offset_; }
  uint8_t byte() const { return byte_; }
  // "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid last symbol {}, offset {}."
  // or "Invalid padding"; a symbol is written as its byte value in decimal.
  std::string message() const;

 private:
  DecodeError(Kind k, size_t offset, uint8_t byte) : kind_(k), offset_(offset), byte_(byte) {}
  Kind kind_;
  size_t offset_;
  uint8_t byte_;
};

std::string encode(std::string_view bytes);
// The length of the encoding of n bytes, padding included.
size_t encoded_size(size_t n);
// Writes the encoding of bytes (encoded_size(bytes.size()) symbols) at out.
void encode_into(std::string_view bytes, char* out);
tl::expected<std::string, DecodeError> decode(std::string_view text);

}  // namespace zor::base64

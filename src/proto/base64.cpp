#include "proto/base64.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

namespace zor::base64 {

namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

uint8_t at(std::string_view s, size_t i) {
  return static_cast<uint8_t>(s[i]);
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::InvalidByte:
      return fmt::format("Invalid symbol {}, offset {}.", byte_, offset_);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", offset_);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte_, offset_);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::string encode(std::string_view bytes) {
  const size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

// Which fault a malformed text reports, and at which offset, is part of the wire contract: every
// quad but the last is checked byte by byte in order, the last quad decides padding and stray bits,
// and a lone trailing byte that is no symbol is reported before anything else.
tl::expected<std::string, DecodeError> decode(std::string_view text) {
  const size_t rem = text.size() % 4;
  if (rem == 1) {
    uint8_t last = at(text, text.size() - 1);
    if (last != kPad && kTable[last] == kInvalid) {
      return tl::unexpected(DecodeError::invalid_byte(text.size() - 1, last));
    }
  }
  size_t body = text.size() - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (size_t q = 0; q < body; q += 4) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      uint8_t m = kTable[at(text, q + i)];
      if (m == kInvalid) return tl::unexpected(DecodeError::invalid_byte(q + i, at(text, q + i)));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }

  size_t morsels = 0, pads = 0, first_pad = 0;
  uint8_t last_symbol = 0;
  std::array<uint8_t, 4> m{};
  for (size_t i = 0; body + i < text.size(); ++i) {
    uint8_t b = at(text, body + i);
    if (b == kPad) {
      if (i < 2) return tl::unexpected(DecodeError::invalid_byte(body + i, b));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return tl::unexpected(DecodeError::invalid_byte(body + first_pad, kPad));
    last_symbol = b;
    uint8_t v = kTable[b];
    if (v == kInvalid) return tl::unexpected(DecodeError::invalid_byte(body + i, b));
    m[morsels++] = v;
  }
  if (!text.empty() && morsels < 2) return tl::unexpected(DecodeError::invalid_length(body + morsels));
  if ((pads + morsels) % 4 != 0) return tl::unexpected(DecodeError::invalid_padding());

  const size_t tail_bytes = morsels * 6 / 8;
  uint32_t v =
      (uint32_t{m[0]} << 26) | (uint32_t{m[1]} << 20) | (uint32_t{m[2]} << 14) | (uint32_t{m[3]} << 8);
  const uint32_t stray = tail_bytes == 0 ? ~uint32_t{0} : ~uint32_t{0} >> (tail_bytes * 8);
  if ((v & stray) != 0)
    return tl::unexpected(DecodeError::invalid_last_symbol(body + morsels - 1, last_symbol));
  for (size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<char>(v >> (24 - 8 * i)));
  return out;
}

}  // namespace zor::base64

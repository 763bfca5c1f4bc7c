/*
 * Turns bytes into base64 text and back through tables computed at compile time. Encoding takes
 * three bytes at a time and looks up each 12-bit half as a ready pair of symbols, then pads what
 * is left. Decoding maps symbols back to 6-bit values and holds the final quad apart from the
 * rest, since only there may padding stand. The first fault found ends the decoding and is
 * returned as a DecodeError.
 */
#include "proto/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace zor::base64 {

namespace {

// Lies above the highest symbol value, 63, so it cannot clash with one. '=' maps to it as well,
// which is why padding in an early quad is reported as an invalid byte.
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

// Unsigned, so that a byte of 0x80 or more indexes the upper half of kTable instead of turning
// into a huge offset.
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

size_t encoded_size(size_t n) {
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols, and 0 bytes give
  // 0.
  return (n + 2) / 3 * 4;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output symbols per lookup: entry v holds the symbols of the 12-bit value v.
constexpr std::array<uint16_t, 4096> make_pairs() {
  std::array<uint16_t, 4096> t{};
  for (size_t v = 0; v < t.size(); ++v) {
    // The first symbol sits in the low byte and put_pair splits the entry by value, so the output
    // order does not depend on the machine's endianness.
    t[v] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[v >> 6]) |
                                 (static_cast<uint8_t>(kAlphabet[v & 63]) << 8));
  }
  return t;
}

constexpr auto kPairs = make_pairs();

void put_pair(char* out, uint32_t v12) {
  const uint16_t p = kPairs[v12];
  out[0] = static_cast<char>(p & 0xFF);
  out[1] = static_cast<char>(p >> 8);
}

}  // namespace

void encode_into(std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t whole = bytes.size() / 3 * 3;
  size_t i = 0;
  for (; i < whole; i += 3, out += 4) {
    // The bytes of "Man" make 0x4D616E, whose halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    put_pair(out, v >> 12);
    put_pair(out + 2, v & 0xFFF);
  }
  const size_t left = bytes.size() - whole;
  if (left == 0) return;
  // Missing bytes count as zero bits: "M" gives 0x4D0000 and "TQ==", "Ma" gives 0x4D6100 and
  // "TWE=".
  const uint32_t v = (uint32_t{in[i]} << 16) | (left == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  put_pair(out, v >> 12);
  out[2] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

std::string encode(std::string_view bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_into(bytes, out.data());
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
  // A text of full quads still keeps its last one for the tail loop; otherwise the 1 to 3 extra
  // bytes are the tail.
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
    // Anything after padding blames the first '=', not the byte that follows it: "QQ=Q" reports
    // byte 61 at offset 2.
    if (pads > 0) return tl::unexpected(DecodeError::invalid_byte(body + first_pad, kPad));
    last_symbol = b;
    uint8_t v = kTable[b];
    if (v == kInvalid) return tl::unexpected(DecodeError::invalid_byte(body + i, b));
    m[morsels++] = v;
  }
  // One symbol carries 6 bits, too few for a byte: "QUFBQ" reports length 5. Empty text passes
  // here and decodes to an empty string.
  if (!text.empty() && morsels < 2) return tl::unexpected(DecodeError::invalid_length(body + morsels));
  if ((pads + morsels) % 4 != 0) return tl::unexpected(DecodeError::invalid_padding());

  const size_t tail_bytes = morsels * 6 / 8;
  uint32_t v =
      (uint32_t{m[0]} << 26) | (uint32_t{m[1]} << 20) | (uint32_t{m[2]} << 14) | (uint32_t{m[3]} << 8);
  // Symbols are packed from the top bit down, so the mask covers what lies below the decoded
  // bytes. "QQ==" gives 0x41000000 and passes as "A"; "QR==" gives 0x41100000, whose bit under the
  // mask 0x00FFFFFF gets 'R' refused.
  const uint32_t stray = tail_bytes == 0 ? ~uint32_t{0} : ~uint32_t{0} >> (tail_bytes * 8);
  if ((v & stray) != 0)
    return tl::unexpected(DecodeError::invalid_last_symbol(body + morsels - 1, last_symbol));
  for (size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<char>(v >> (24 - 8 * i)));
  return out;
}

}  // namespace zor::base64

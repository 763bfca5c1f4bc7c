// Appending the peer wire's primitives to a byte buffer: big-endian integers, and byte strings
// behind their u32 big-endian length (a length is the low 32 bits of the real one). Every peer
// message and every hashed or MACed input of the net component is built with these. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zor::bebytes {

using Buf = std::vector<uint8_t>;

inline void put_u32(Buf& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void put_u64(Buf& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void put_raw(Buf& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_raw(Buf& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

inline void put_field(Buf& out, std::span<const uint8_t> bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

inline void put_field(Buf& out, std::string_view text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  put_raw(out, text);
}

inline uint32_t get_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

inline uint64_t get_u64(const uint8_t* p) {
  return uint64_t{get_u32(p)} << 32 | get_u32(p + 4);
}

}  // namespace zor::bebytes

/*
 * Folds the input into four keyed 64-bit words, eight bytes at a time, then mixes and xors them
 * into one.
 */
#include "platform/siphash.hpp"

#include <bit>

namespace zor::siphash {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Shifting byte by byte gives the same value on any host byte order; n may be 0 to 8, and 0 yields
// 0.
uint64_t load_le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

uint64_t hash13(std::span<const uint8_t> data, uint64_t k0, uint64_t k1) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const size_t whole = data.size() & ~size_t{7};
  for (size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8));
  // At most 7 bytes remain, leaving the top byte for the length modulo 256: for 13 bytes, whole is
  // 8, five bytes fill the low end and 13 sits on top.
  uint64_t last = (uint64_t{data.size()} & 0xff) << 56;
  last |= load_le(data.data() + whole, data.size() - whole);
  s.compress(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zor::siphash

// SipHash-1-3 (one compression round, three finalization rounds) with a 64-bit result. Pure.
#pragma once

#include <cstdint>
#include <span>

namespace zor::siphash {

// Hashes data under the 128-bit key (k0, k1).
uint64_t hash13(std::span<const uint8_t> data, uint64_t k0 = 0, uint64_t k1 = 0);

}  // namespace zor::siphash

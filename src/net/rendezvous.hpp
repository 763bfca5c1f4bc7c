// The rendezvous of a pairing: the meeting identity both sides derive on their own from the subnet
// name and the 30-second time window (the pairing code plays no part in it), and the time window
// itself, which is also the step number of the pairing ceremony. Pure functions; any thread may
// call.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "proto/identity.hpp"

namespace zor::rendezvous {

using Key = std::array<uint8_t, 32>;

// Whole Unix seconds / 30.
uint64_t time_window(uint64_t unix_seconds);

// SHA-256 over the rendezvous-key label, the name's byte length (u32 big-endian, modulo 2^32), the
// name's bytes as given, and the window (u64 big-endian).
Key rendezvous_key(std::string_view subnet, uint64_t window);

// The keys of the windows w - 1 (saturating at 0), w and w + 1, in this order.
std::array<Key, 3> rendezvous_keys(std::string_view subnet, uint64_t window);

// The meeting endpoint's signing key: its seed is SHA-256 over the rendezvous-id label and the key.
identity::SigningKey rendezvous_id(const Key& key);

}  // namespace zor::rendezvous

/*
 * Derives by hashing what two sides need to meet: the time gives a window, name and window give a
 * key, and the key seeds a signing identity. Equal inputs give equal results.
 */
#include "net/rendezvous.hpp"

#include <sodium.h>

#include <vector>

namespace zor::rendezvous {

namespace {

// Domain-separation labels; every member must use these same bytes.
constexpr std::string_view kKeyLabel = "zor-core/pair/rendezvous-key/0";
constexpr std::string_view kIdLabel = "zor-core/pair/rendezvous-secret/0";
static_assert(kKeyLabel.size() == 30 && kIdLabel.size() == 33);

using Buf = std::vector<uint8_t>;

void put_be(Buf& out, uint64_t v, int bytes) {
  // Most significant byte first: 258 in 4 bytes becomes 0, 0, 1, 2.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Key sha256(const Buf& input) {
  Key out{};
  crypto_hash_sha256(out.data(), input.data(), input.size());
  return out;
}

}  // namespace

uint64_t time_window(uint64_t unix_seconds) {
  return unix_seconds / 30;
}

Key rendezvous_key(std::string_view subnet, uint64_t window) {
  Buf in(kKeyLabel.begin(), kKeyLabel.end());
  // The length ahead of the name fixes where the name ends and the window begins.
  put_be(in, static_cast<uint32_t>(subnet.size()), 4);
  in.insert(in.end(), subnet.begin(), subnet.end());
  put_be(in, window, 8);
  return sha256(in);
}

std::array<Key, 3> rendezvous_keys(std::string_view subnet, uint64_t window) {
  // At window 0 the subtraction would wrap to 2^64 - 1; instead the first two keys are equal.
  const uint64_t before = window == 0 ? 0 : window - 1;
  return {rendezvous_key(subnet, before), rendezvous_key(subnet, window), rendezvous_key(subnet, window + 1)};
}

identity::SigningKey rendezvous_id(const Key& key) {
  Buf in(kIdLabel.begin(), kIdLabel.end());
  in.insert(in.end(), key.begin(), key.end());
  Key seed = sha256(in);
  identity::SigningKey out = identity::signing_key_from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  // This buffer holds the key, from which the seed could be recomputed.
  sodium_memzero(in.data(), in.size());
  return out;
}

}  // namespace zor::rendezvous

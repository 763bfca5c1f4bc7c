/*
 * Derives Ed25519 key pairs from 32-byte seeds, admits public keys given as bytes after a point
 * check, and renders key bytes as hex. Random generation only fills a seed and passes it to the
 * same derivation a caller's seed takes. Both paths, like the point check, run ensure_sodium
 * before they use libsodium.
 */
#include "proto/identity.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "platform/fatal.hpp"

namespace zor::identity {

namespace {

// The static local runs sodium_init on the first call; later calls only test the stored result.
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no random source or CPU support.
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium initialisation failed");
}

}  // namespace

std::string IdentityError::message() const {
  switch (kind_) {
    case Kind::InvalidHex:
      return "invalid hex";
    case Kind::BadLength:
      return fmt::format("bad length: expected {} bytes, got {}", expected_, got_);
    case Kind::InvalidPublicKey:
      return "invalid ed25519 public key";
  }
  return "invalid ed25519 public key";
}

SigningKey::SigningKey(const Seed& seed, const KeyBytes& pk) : seed_(seed), public_(pk) {}

SigningKey::SigningKey(const SigningKey&) = default;
SigningKey& SigningKey::operator=(const SigningKey&) = default;

// Each copy holds its own seed and wipes it here; the public half is not secret and stays.
SigningKey::~SigningKey() {
  sodium_memzero(seed_.data(), seed_.size());
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // 0x3c gives '3' from the shift (3), then 'c' from the mask (12).
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string node_id_hex(const VerifyingKey& key) {
  return hex_encode(key.bytes());
}

KeyBytes verifying_key_bytes(const VerifyingKey& key) {
  return key.bytes();
}

tl::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(std::span<const uint8_t, 32> bytes) {
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return tl::unexpected(IdentityError::invalid_public_key());
  }
  KeyBytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return VerifyingKey(b);
}

SigningKey signing_key_generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey key = signing_key_from_bytes(seed);
  // The key already holds its own copy; sodium_memzero is used because a plain memset before
  // return may be optimised away.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey signing_key_from_bytes(std::span<const uint8_t, 32> seed) {
  ensure_sodium();
  Seed s;
  std::copy(seed.begin(), seed.end(), s.begin());
  KeyBytes pk;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
  SigningKey key(s, pk);
  sodium_memzero(s.data(), s.size());
  // libsodium's 64-byte secret key begins with the seed, so wiping s alone would leave a copy on
  // the stack.
  sodium_memzero(sk.data(), sk.size());
  return key;
}

Seed signing_key_seed(const SigningKey& key) {
  return key.seed();
}

VerifyingKey signing_key_public(const SigningKey& key) {
  return key.public_key();
}

}  // namespace zor::identity

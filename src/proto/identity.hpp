// Node identities: Ed25519 keys and the node id text (64 lower-case hex characters of a public key).
// Pure functions over plain values (signing_key_generate draws from the OS random source); any
// thread may call. A SigningKey owns its 32-byte seed and wipes it when destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace zor::identity {

using Seed = std::array<uint8_t, 32>;
using KeyBytes = std::array<uint8_t, 32>;

class IdentityError {
 public:
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };

  static IdentityError invalid_hex() { return IdentityError(Kind::InvalidHex); }
  static IdentityError bad_length(uint64_t expected, uint64_t got) {
    IdentityError e(Kind::BadLength);
    e.expected_ = expected, e.got_ = got;
    return e;
  }
  static IdentityError invalid_public_key() { return IdentityError(Kind::InvalidPublicKey); }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  explicit IdentityError(Kind k) : kind_(k) {}
  Kind kind_;
  uint64_t expected_ = 0, got_ = 0;
};

// A decoded Ed25519 public key; only verifying_key_from_bytes and signing_key_public make one, so
// its bytes are always a valid point.
class VerifyingKey {
 public:
  const KeyBytes& bytes() const { return bytes_; }
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  friend tl::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(std::span<const uint8_t, 32>);
  friend class SigningKey;
  explicit VerifyingKey(const KeyBytes& b) : bytes_(b) {}
  KeyBytes bytes_;
};

class SigningKey {
 public:
  SigningKey(const SigningKey&);
  SigningKey& operator=(const SigningKey&);
  ~SigningKey();

  const Seed& seed() const { return seed_; }
  const VerifyingKey& public_key() const { return public_; }

 private:
  friend SigningKey signing_key_from_bytes(std::span<const uint8_t, 32>);
  SigningKey(const Seed& seed, const KeyBytes& pk);
  Seed seed_;
  VerifyingKey public_;
};

// Lower-case hex, two characters per byte, high nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);

std::string node_id_hex(const VerifyingKey& key);
KeyBytes verifying_key_bytes(const VerifyingKey& key);
// Refuses bytes that are not a canonical point of the prime-order group (this also refuses
// small-order and mixed-order points). A peer's key can fail this: callers must handle it.
tl::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(std::span<const uint8_t, 32> bytes);

SigningKey signing_key_generate();
SigningKey signing_key_from_bytes(std::span<const uint8_t, 32> seed);
Seed signing_key_seed(const SigningKey& key);
VerifyingKey signing_key_public(const SigningKey& key);

}  // namespace zor::identity

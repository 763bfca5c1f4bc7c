// SPAKE2 over the prime-order Ed25519 group, on libsodium's group operations. Side A sends
// 0x41 || X with X = x*G + w*M, side B sends 0x42 || Y with Y = y*G + w*N, where w is the password's
// scalar and M, N are fixed points of unknown discrete logarithm (hashed to the curve from
// labels). Each side takes K = x*(Y - w*N) (resp. y*(X - w*M)) and the shared key is SHA-256 of the
// transcript: both identities, both messages, K and w, each behind its u32 big-endian length.
// Secret scalar arithmetic runs in libsodium's constant-time routines. A State is owned by one
// caller, wiped when destroyed, and consumed by finish. Any thread may call.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace zor::spake2 {

inline constexpr size_t kMsgLen = 33;  // side marker and one compressed point
inline constexpr size_t kKeyLen = 32;
inline constexpr uint8_t kSideA = 0x41;
inline constexpr uint8_t kSideB = 0x42;

using Msg = std::vector<uint8_t>;
using Key = std::array<uint8_t, kKeyLen>;

// What went wrong with the peer's message.
class Spake2Error {
 public:
  enum class Kind { WrongLength, WrongSide, BadElement };
  explicit Spake2Error(Kind k) : kind_(k) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
};

class State {
 public:
  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

 private:
  friend struct StateAccess;
  State() = default;

  uint8_t side_ = 0;
  std::array<uint8_t, 32> secret_{};    // x or y
  std::array<uint8_t, 32> password_{};  // w
  std::vector<uint8_t> id_a_, id_b_;
  Msg own_msg_;
};

// Draws the secret scalar from the OS random source; cannot fail.
std::pair<State, Msg> start_a(std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                              std::span<const uint8_t> id_b);
// The other side, as a seed holder plays it; the joiner never does.
std::pair<State, Msg> start_b(std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                              std::span<const uint8_t> id_b);
// As start_a or start_b (side kSideA or kSideB) with the given secret scalar, 32 bytes little-endian
// below the group order: only for checking the message and key bytes against known answers, since
// a scalar used twice gives the code away.
std::pair<State, Msg> start_with_secret(uint8_t side, std::span<const uint8_t> password,
                                        std::span<const uint8_t> id_a, std::span<const uint8_t> id_b,
                                        const std::array<uint8_t, 32>& secret);
// Refuses a message of the wrong length or side, and an element that is not a point of the
// prime-order subgroup (small-order and mixed-order points included).
tl::expected<Key, Spake2Error> finish(State state, std::span<const uint8_t> peer_msg);

}  // namespace zor::spake2

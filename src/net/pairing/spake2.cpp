#include "net/pairing/spake2.hpp"

#include <sodium.h>

#include <string_view>

#include "net/bebytes.hpp"
#include "platform/fatal.hpp"

namespace zor::spake2 {

namespace {

using Point = std::array<uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<uint8_t, crypto_core_ed25519_SCALARBYTES>;

// Labels of the blinding points, the password scalar and the key transcript; fixed on every member.
constexpr std::string_view kLabelM = "zor-core/spake2/point-M/v1";
constexpr std::string_view kLabelN = "zor-core/spake2/point-N/v1";
constexpr std::string_view kLabelPassword = "zor-core/spake2/password/v1";
constexpr std::string_view kLabelKey = "zor-core/spake2/key/v1";

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium initialisation failed");
}

// Elligator 2 of a hash, with the cofactor cleared: a point of the prime-order subgroup whose
// discrete logarithm nobody knows.
Point hash_to_point(std::string_view label) {
  std::array<uint8_t, crypto_hash_sha512_BYTES> h{};
  crypto_hash_sha512(h.data(), reinterpret_cast<const uint8_t*>(label.data()), label.size());
  Point p{};
  if (crypto_core_ed25519_from_hash(p.data(), h.data()) != 0 ||
      crypto_core_ed25519_is_valid_point(p.data()) != 1) {
    fatal("spake2: blinding point is not in the prime-order group");
  }
  return p;
}

struct Blinding {
  Point m, n;
};

const Blinding& blinding() {
  static const Blinding b{hash_to_point(kLabelM), hash_to_point(kLabelN)};
  return b;
}

Scalar password_scalar(std::span<const uint8_t> password) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, reinterpret_cast<const uint8_t*>(kLabelPassword.data()),
                            kLabelPassword.size());
  crypto_hash_sha512_update(&st, password.data(), password.size());
  std::array<uint8_t, crypto_hash_sha512_BYTES> h{};
  crypto_hash_sha512_final(&st, h.data());
  Scalar w{};
  crypto_core_ed25519_scalar_reduce(w.data(), h.data());
  sodium_memzero(h.data(), h.size());
  sodium_memzero(&st, sizeof st);
  return w;
}

Point identity_point() {
  Point p{};
  p[0] = 1;
  return p;
}

// scalar * p for a point of the prime-order group; libsodium refuses only an identity result,
// which is what a zero scalar gives.
Point mul(const Scalar& s, const Point& p) {
  Point out{};
  if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) return identity_point();
  return out;
}

// The shared key: SHA-256 over the label and, each behind its length, both identities, both
// messages, the shared point and the password scalar, so that both sides hash the same bytes.
Key transcript_key(std::span<const uint8_t> msg_a, std::span<const uint8_t> msg_b, const Point& k,
                   const Scalar& w, std::span<const uint8_t> id_a, std::span<const uint8_t> id_b) {
  bebytes::Buf tt;
  bebytes::put_raw(tt, kLabelKey);
  bebytes::put_field(tt, id_a);
  bebytes::put_field(tt, id_b);
  bebytes::put_field(tt, msg_a);
  bebytes::put_field(tt, msg_b);
  bebytes::put_field(tt, k);
  bebytes::put_field(tt, w);
  Key key{};
  crypto_hash_sha256(key.data(), tt.data(), tt.size());
  sodium_memzero(tt.data(), tt.size());
  return key;
}

}  // namespace

struct StateAccess {
  static std::pair<State, Msg> start(uint8_t side, std::span<const uint8_t> password,
                                     std::span<const uint8_t> id_a, std::span<const uint8_t> id_b,
                                     const Scalar* secret) {
    ensure_sodium();
    State st;
    st.side_ = side;
    st.id_a_.assign(id_a.begin(), id_a.end());
    st.id_b_.assign(id_b.begin(), id_b.end());
    st.password_ = password_scalar(password);
    if (secret)
      st.secret_ = *secret;
    else
      crypto_core_ed25519_scalar_random(st.secret_.data());

    const Point& blind = side == kSideA ? blinding().m : blinding().n;
    Point xg{};
    if (crypto_scalarmult_ed25519_base_noclamp(xg.data(), st.secret_.data()) != 0) {
      fatal("spake2: scalar base multiplication failed");
    }
    Point wm = mul(st.password_, blind);
    Point pub{};
    if (crypto_core_ed25519_add(pub.data(), xg.data(), wm.data()) != 0)
      fatal("spake2: point addition failed");
    // Either term alone lets a holder of our message test candidate codes offline.
    sodium_memzero(xg.data(), xg.size());
    sodium_memzero(wm.data(), wm.size());

    Msg msg;
    msg.reserve(kMsgLen);
    msg.push_back(side);
    msg.insert(msg.end(), pub.begin(), pub.end());
    st.own_msg_ = msg;
    return {std::move(st), std::move(msg)};
  }

  static tl::expected<Key, Spake2Error> finish(State st, std::span<const uint8_t> peer_msg) {
    if (peer_msg.size() != kMsgLen) return tl::unexpected(Spake2Error(Spake2Error::Kind::WrongLength));
    const uint8_t want_side = st.side_ == kSideA ? kSideB : kSideA;
    if (peer_msg[0] != want_side) return tl::unexpected(Spake2Error(Spake2Error::Kind::WrongSide));
    Point peer{};
    std::copy(peer_msg.begin() + 1, peer_msg.end(), peer.begin());
    // Canonical encoding, on the curve, in the prime-order subgroup and not of small order: anything
    // else could leak bits of our secret scalar or force a known shared point.
    if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
      return tl::unexpected(Spake2Error(Spake2Error::Kind::BadElement));
    }
    const Point& peer_blind = want_side == kSideA ? blinding().m : blinding().n;
    Point unblind = mul(st.password_, peer_blind);
    Point base{};
    Point k{};
    // A peer element equal to its blinding term leaves the identity, which the multiplication refuses.
    if (crypto_core_ed25519_sub(base.data(), peer.data(), unblind.data()) != 0 ||
        crypto_scalarmult_ed25519_noclamp(k.data(), st.secret_.data(), base.data()) != 0) {
      sodium_memzero(unblind.data(), unblind.size());
      return tl::unexpected(Spake2Error(Spake2Error::Kind::BadElement));
    }
    const bool a = st.side_ == kSideA;
    Key key = transcript_key(a ? std::span<const uint8_t>(st.own_msg_) : peer_msg,
                             a ? peer_msg : std::span<const uint8_t>(st.own_msg_), k, st.password_, st.id_a_,
                             st.id_b_);
    sodium_memzero(k.data(), k.size());
    sodium_memzero(unblind.data(), unblind.size());
    return key;
  }
};

State::State(State&&) noexcept = default;
State& State::operator=(State&&) noexcept = default;

State::~State() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(password_.data(), password_.size());
}

std::pair<State, Msg> start_a(std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                              std::span<const uint8_t> id_b) {
  return StateAccess::start(kSideA, password, id_a, id_b, nullptr);
}

std::pair<State, Msg> start_b(std::span<const uint8_t> password, std::span<const uint8_t> id_a,
                              std::span<const uint8_t> id_b) {
  return StateAccess::start(kSideB, password, id_a, id_b, nullptr);
}

std::pair<State, Msg> start_with_secret(uint8_t side, std::span<const uint8_t> password,
                                        std::span<const uint8_t> id_a, std::span<const uint8_t> id_b,
                                        const std::array<uint8_t, 32>& secret) {
  return StateAccess::start(side, password, id_a, id_b, &secret);
}

tl::expected<Key, Spake2Error> finish(State state, std::span<const uint8_t> peer_msg) {
  return StateAccess::finish(std::move(state), peer_msg);
}

std::string Spake2Error::message() const {
  switch (kind_) {
    case Kind::WrongLength:
      return "spake2: message has the wrong length";
    case Kind::WrongSide:
      return "spake2: message is from the wrong side";
    case Kind::BadElement:
      return "spake2: message is not a valid group element";
  }
  return "spake2: bad message";
}

}  // namespace zor::spake2

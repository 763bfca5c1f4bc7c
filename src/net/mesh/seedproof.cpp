/*
 * Derives a key for one subnet and epoch from a seed, uses it to make and check proofs tied to one
 * meeting of two peers, and converts the messages that carry nonces, names and proofs to and from
 * bytes. The key from mesh_key goes into seed_proof, and verify_seed_proof computes the same proof
 * again to compare. Both sides must feed identical bytes in identical order, so any change to a
 * label, field or order gives different keys and proofs. Decoding accepts a body only when it is
 * used up exactly.
 */
#include "net/mesh/seedproof.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "net/bebytes.hpp"
#include "platform/env.hpp"
#include "platform/fatal.hpp"

namespace zor::seedproof {

namespace {

// Domain-separation labels, the same on every member.
constexpr std::string_view kMeshKeyLabel = "zor-core/mesh/key/1";
constexpr std::string_view kSeedProofLabel = "zor-core/mesh/seed-proof/1";
// Changing a label's length stops the build, since a different label would silently give keys and
// proofs that other members do not share.
static_assert(kMeshKeyLabel.size() == 19 && kSeedProofLabel.size() == 26);

constexpr size_t kReserveNames = 64;  // at most, whatever a count promises

// The result points into the caller's bytes, which must outlive it.
gnutls_datum_t datum(std::span<const uint8_t> bytes) {
  // GnuTLS takes non-const pointers for input it only reads.
  return gnutls_datum_t{const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// Reads the big-endian fields of one payload; every take checks the bytes left first.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> p) : p_(p) {}
  size_t left() const { return p_.size() - pos_; }
  // On success out is a view into the payload, not a copy. On failure neither out nor the position
  // changes.
  bool take(size_t n, std::span<const uint8_t>& out) {
    // Comparing n with what is left, rather than adding it to pos_, cannot overflow however large
    // a length was read.
    if (left() < n) return false;
    out = p_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool take_u32(uint32_t& out) {
    std::span<const uint8_t> b;
    if (!take(4, b)) return false;
    out = bebytes::get_u32(b.data());
    return true;
  }
  template <size_t N>
  bool take_array(std::array<uint8_t, N>& out) {
    std::span<const uint8_t> b;
    if (!take(N, b)) return false;
    std::memcpy(out.data(), b.data(), N);
    return true;
  }

 private:
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
};

std::optional<SeedProofMsg> decode_offer(Cursor c) {
  // Checks the nonce and the count together, which is why the results of the next two takes are
  // ignored.
  if (c.left() < kNonceLen + 4) return std::nullopt;
  SeedProofMsg::Offer offer;
  uint32_t count = 0;
  c.take_array(offer.nonce);
  c.take_u32(count);
  // The count is only a claim and may be as high as 4294967295. The cap limits the memory set
  // aside up front; more than 64 names still decode, and a false count fails when the bytes run
  // out.
  offer.names.reserve(std::min<size_t>(count, kReserveNames));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    std::span<const uint8_t> name;
    if (!c.take_u32(len) || !c.take(len, name)) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(name.data()), name.size());
    if (!env::is_utf8(text)) return std::nullopt;
    offer.names.push_back(std::move(text));
  }
  // Bytes left over after the last name make the whole message invalid.
  if (c.left() != 0) return std::nullopt;
  return SeedProofMsg{std::move(offer)};
}

std::optional<SeedProofMsg> decode_proofs(Cursor c) {
  uint32_t count = 0;
  // The limit is applied before any pair is read, so it bounds both the loop and the vector.
  if (!c.take_u32(count) || count > kMaxProofPairs) return std::nullopt;
  SeedProofMsg::Proofs proofs;
  for (uint32_t i = 0; i < count; ++i) {
    std::span<const uint8_t> epoch;
    ProofPair pair;
    if (!c.take(8, epoch) || !c.take_array(pair.proof)) return std::nullopt;
    pair.epoch = bebytes::get_u64(epoch.data());
    proofs.pairs.push_back(pair);
  }
  if (c.left() != 0) return std::nullopt;
  return SeedProofMsg{std::move(proofs)};
}

}  // namespace

// These words are hashed into each proof, so changing one breaks agreement with peers that use the
// old word.
std::string_view role_name(MeetRole role) {
  return role == MeetRole::Dialer ? "dialer" : "acceptor";
}

MeshKey mesh_key(std::span<const uint8_t> seed, std::string_view subnet, uint64_t epoch) {
  // RFC 5869's absent salt: a hash-length string of zeros.
  const std::array<uint8_t, 32> zero_salt{};
  gnutls_datum_t ikm = datum(seed);
  gnutls_datum_t salt = datum(zero_salt);
  std::array<uint8_t, 32> prk{};
  // Extract condenses the seed into prk, and expand below binds it to label, subnet and epoch. A
  // failure of either ends in fatal, so no partly made key is returned.
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk.data()) != 0)
    fatal("HKDF-SHA-256 extract failed");

  bebytes::Buf info;
  bebytes::put_raw(info, kMeshKeyLabel);
  // The subnet goes in with its length, so its end cannot be confused with the start of the epoch.
  bebytes::put_field(info, subnet);
  bebytes::put_u64(info, epoch);
  gnutls_datum_t prk_d = datum(prk);
  gnutls_datum_t info_d = datum(info);
  MeshKey key{};
  if (gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, key.data(), key.size()) != 0) {
    fatal("HKDF-SHA-256 expand failed");
  }
  // prk depends on the seed alone and could yield the key of any subnet and epoch, so it is wiped.
  // Unlike a plain memset, this call is not optimised away.
  sodium_memzero(prk.data(), prk.size());
  return key;
}

Proof seed_proof(const SeedProofInput& input, const MeshKey& key, MeetRole role) {
  bebytes::Buf in;
  bebytes::put_raw(in, kSeedProofLabel);
  // With the role included, a dialer's proof does not verify as an acceptor's, even for the same
  // meeting.
  bebytes::put_raw(in, role_name(role));
  bebytes::put_field(in, input.subnet);
  bebytes::put_u64(in, input.epoch);
  // Dialer before acceptor, whichever side is computing, so that both arrive at the same bytes.
  bebytes::put_raw(in, input.dialer_key.bytes());
  bebytes::put_raw(in, input.acceptor_key.bytes());
  bebytes::put_raw(in, input.dialer_nonce);
  bebytes::put_raw(in, input.acceptor_nonce);

  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, in.data(), in.size());
  Proof proof{};
  crypto_auth_hmacsha256_final(&st, proof.data());
  // The state holds material derived from the key.
  sodium_memzero(&st, sizeof st);
  return proof;
}

bool verify_seed_proof(const SeedProofInput& input, const MeshKey& key, MeetRole role,
                       std::span<const uint8_t> received) {
  // crypto_verify_32 reads 32 bytes from each pointer, so the length has to be settled first. It
  // takes the same time wherever the bytes differ, so timing does not show how much of a proof
  // matched.
  if (received.size() != kProofLen) return false;
  Proof want = seed_proof(input, key, role);
  return crypto_verify_32(want.data(), received.data()) == 0;
}

std::vector<uint8_t> SeedProofMsg::encode() const {
  // The tag is the variant's index, so the order of the alternatives is part of the wire format
  // and must match the cases in decode.
  bebytes::Buf out{static_cast<uint8_t>(body.index())};
  if (auto* r0 = std::get_if<Reserved0>(&body)) {
    bebytes::put_raw(out, r0->value);
  } else if (auto* r1 = std::get_if<Reserved1>(&body)) {
    bebytes::put_raw(out, r1->value);
  } else if (auto* offer = std::get_if<Offer>(&body)) {
    bebytes::put_raw(out, offer->nonce);
    bebytes::put_u32(out, static_cast<uint32_t>(offer->names.size()));
    // A single name "ab" gives the count 00 00 00 01, then the length 00 00 00 02, then 61 62.
    for (const std::string& name : offer->names) bebytes::put_field(out, name);
  } else if (auto* proofs = std::get_if<Proofs>(&body)) {
    // decode refuses more than kMaxProofPairs, so the caller has to stay within it.
    bebytes::put_u32(out, static_cast<uint32_t>(proofs->pairs.size()));
    for (const ProofPair& pair : proofs->pairs) {
      bebytes::put_u64(out, pair.epoch);
      bebytes::put_raw(out, pair.proof);
    }
  }
  return out;
}

// An unknown tag and a malformed payload both give nothing, and the caller cannot tell them apart.
std::optional<SeedProofMsg> SeedProofMsg::decode(std::span<const uint8_t> body) {
  if (body.empty()) return std::nullopt;
  Cursor payload(body.subspan(1));
  switch (body[0]) {
    case 0:
    case 1: {
      std::array<uint8_t, 32> value{};
      // Exactly 32 bytes must follow the tag, so the take below cannot fail and nothing can trail
      // it.
      if (payload.left() != value.size()) return std::nullopt;
      payload.take_array(value);
      if (body[0] == 0) return SeedProofMsg{Reserved0{value}};
      return SeedProofMsg{Reserved1{value}};
    }
    case 2:
      return decode_offer(payload);
    case 3:
      return decode_proofs(payload);
    default:
      return std::nullopt;
  }
}

}  // namespace zor::seedproof

/*
 * Turns bytes from a pairing stream into typed frames and builds the bodies this side sends. On
 * the way in, read_pair_frame takes a length and then a body, and PairFrame::decode runs one
 * FrameReader over it; the row and list decoders share its position by reference, so fields must
 * be taken in wire order. The first failed take ends the decode and its error travels up
 * unchanged. On the way out, an encode function lays down tag and fields, and write_pair_frame
 * puts the length in front. Stream failures become Transport errors, malformed bytes Protocol
 * errors.
 */
#include "net/pairing/wire.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstring>

#include "net/bebytes.hpp"
#include "platform/env.hpp"
#include "proto/fields.hpp"

namespace zor::pairing {

namespace {

// These values are the bytes on the wire, so a changed order breaks the exchange with the peer.
// They differ from PairFrame::Body's indexes: Spake2 is tag 4 but index 3.
enum WireTag : uint8_t { kAbort = 0, kHello, kAnnounce, kSpake1, kSpake2, kConfirm, kDone, kSeed };

tl::unexpected<CeremonyError> protocol_fail(std::string text) {
  return tl::unexpected(CeremonyError::protocol(std::move(text)));
}

// A body and a read position; every take checks the bytes left before it moves.
class FrameReader {
 public:
  explicit FrameReader(std::span<const uint8_t> body) : body_(body) {}

  size_t remaining() const { return body_.size() - pos_; }

  // The result is a view into the body, valid only as long as the caller's buffer, so decoders
  // copy what a frame keeps. A failed take leaves the position where it was.
  CeremonyResult<std::span<const uint8_t>> take_bytes(size_t n) {
    // Comparing n with the bytes left, rather than pos_ + n with the size, cannot overflow for a
    // huge n.
    if (remaining() < n) return protocol_fail("frame truncated");
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  CeremonyResult<uint8_t> take_u8() {
    auto b = take_bytes(1);
    if (!b) return tl::unexpected(b.error());
    return (*b)[0];
  }

  CeremonyResult<uint32_t> take_u32() {
    auto b = take_bytes(4);
    if (!b) return tl::unexpected(b.error());
    return bebytes::get_u32(b->data());
  }

  CeremonyResult<uint64_t> take_u64() {
    auto b = take_bytes(8);
    if (!b) return tl::unexpected(b.error());
    return bebytes::get_u64(b->data());
  }

  template <size_t N>
  CeremonyResult<std::array<uint8_t, N>> take_array() {
    auto b = take_bytes(N);
    if (!b) return tl::unexpected(b.error());
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), b->data(), N);
    return out;
  }

  CeremonyResult<std::span<const uint8_t>> take_field() {
    auto n = take_u32();
    if (!n) return tl::unexpected(n.error());
    // This bound is separate from the bytes present: a length of 70,000 fails here, while 60,000
    // in a 100-byte body passes and then fails in take_bytes as truncated.
    if (*n > kMaxFieldLen) return protocol_fail("field length out of range");
    return take_bytes(*n);
  }

  // failure: the whole message when the field is not UTF-8.
  CeremonyResult<std::string> take_text(std::string_view failure) {
    auto b = take_field();
    if (!b) return tl::unexpected(b.error());
    std::string text(reinterpret_cast<const char*>(b->data()), b->size());
    if (!env::is_utf8(text)) return protocol_fail(std::string(failure));
    return text;
  }

  CeremonyResult<std::string> take_row_text(std::string_view context) {
    // The formatted message is a temporary that lives until take_text returns, which is long
    // enough because take_text copies it into the error.
    return take_text(fmt::format("{} not utf-8", context));
  }

 private:
  std::span<const uint8_t> body_;
  size_t pos_ = 0;
};

// Unwraps a take or leaves the decoder with its error.
#define ZOR_TAKE(var, expr)                             \
  auto var##_r = (expr);                                \
  if (!var##_r) return tl::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

CeremonyResult<roster::RosterEntry> decode_roster_row(FrameReader& r) {
  roster::RosterEntry row;
  ZOR_TAKE(pubkey, r.take_row_text("roster pubkey"));
  ZOR_TAKE(label, r.take_row_text("roster label"));
  ZOR_TAKE(machine_id, r.take_row_text("roster machine_id"));
  ZOR_TAKE(address, r.take_field());
  // An empty address field is valid and leaves row.address at its default; only a non-empty one
  // must parse as JSON.
  if (!address.empty()) {
    auto json =
        fields::parse(std::string_view(reinterpret_cast<const char*>(address.data()), address.size()));
    if (!json) return protocol_fail("roster address not json");
    row.address = std::move(*json);
  }
  ZOR_TAKE(last_seen, r.take_row_text("roster last_seen"));
  ZOR_TAKE(lease_epoch, r.take_u64());
  row.pubkey_hex = std::move(pubkey);
  row.label = std::move(label);
  row.machine_id = std::move(machine_id);
  row.last_seen = std::move(last_seen);
  row.lease_epoch = lease_epoch;
  return row;
}

// The lists grow row by row: a count is never trusted to size anything, so a huge count in a
// short frame ends at "frame truncated" after the rows really present.
CeremonyResult<void> decode_seed_lists(FrameReader& r, PairFrame::Seed& seed) {
  ZOR_TAKE(members, r.take_u32());
  // Each row takes at least 28 bytes, five 4-byte lengths and an 8-byte epoch, so the body's size
  // bounds this loop whatever the count says.
  for (uint32_t i = 0; i < members; ++i) {
    ZOR_TAKE(row, decode_roster_row(r));
    seed.roster.push_back(std::move(row));
  }
  ZOR_TAKE(tombstones, r.take_u32());
  for (uint32_t i = 0; i < tombstones; ++i) {
    ZOR_TAKE(pubkey, r.take_row_text("tombstone pubkey"));
    ZOR_TAKE(stamp, r.take_row_text("tombstone stamp"));
    seed.tombstones.push_back(roster::Tombstone{std::move(pubkey), "", std::move(stamp)});
  }
  return {};
}

CeremonyResult<PairFrame::Body> decode_body(FrameReader& r) {
  ZOR_TAKE(tag, r.take_u8());
  switch (tag) {
    // Each case has its own braces because ZOR_TAKE declares variables, and names such as msg and
    // mac occur in more than one case.
    case kAbort: {
      ZOR_TAKE(reason, r.take_u8());
      ZOR_TAKE(detail, r.take_u64());
      return PairFrame::Abort{reason, detail};
    }
    case kHello: {
      ZOR_TAKE(subnet, r.take_text("subnet name not utf-8"));
      ZOR_TAKE(step, r.take_u64());
      PairFrame::Hello hello{std::move(subnet), step, std::nullopt};
      // The intro has no presence flag: any byte left after step starts it. Two stray bytes
      // therefore fail as a truncated label length instead of being ignored.
      if (r.remaining() != 0) {
        ZOR_TAKE(label, r.take_text("intro label not utf-8"));
        ZOR_TAKE(machine_id, r.take_text("intro machine id not utf-8"));
        hello.intro = Intro{std::move(label), std::move(machine_id)};
      }
      return hello;
    }
    case kAnnounce: {
      ZOR_TAKE(announce, r.take_u64());
      return PairFrame::Announce{announce};
    }
    case kSpake1: {
      ZOR_TAKE(msg, r.take_field());
      return PairFrame::Spake1{Bytes(msg.begin(), msg.end())};
    }
    case kSpake2: {
      ZOR_TAKE(msg, r.take_field());
      ZOR_TAKE(mac, r.take_array<kTagLen>());
      return PairFrame::Spake2{Bytes(msg.begin(), msg.end()), mac};
    }
    case kConfirm: {
      ZOR_TAKE(mac, r.take_array<kTagLen>());
      return PairFrame::Confirm{mac};
    }
    case kDone: {
      ZOR_TAKE(ok, r.take_u8());
      return PairFrame::Done{ok != 0};
    }
    case kSeed: {
      ZOR_TAKE(seed_bytes, r.take_array<kTotpSeedLen>());
      ZOR_TAKE(epoch, r.take_u64());
      PairFrame::Seed seed{seed_bytes, epoch, {}, {}};
      // Once a byte follows the epoch, both lists must be there, at least 8 bytes of counts. Four
      // zero bytes alone read as no members and then fail on the tombstone count.
      if (r.remaining() != 0) {
        auto lists = decode_seed_lists(r, seed);
        if (!lists) return tl::unexpected(lists.error());
      }
      return seed;
    }
    default:
      return protocol_fail(fmt::format("unknown frame tag {}", tag));
  }
}

#undef ZOR_TAKE

}  // namespace

std::string CeremonyError::message() const {
  switch (kind_) {
    case Kind::Transport:
    case Kind::Protocol:
      return text_;
    case Kind::Busy:
      // The test is for presence, not value, so a wait of 0 still reads "retry in 0s".
      if (retry_after_secs_) return fmt::format("responder rate-limited: retry in {}s", *retry_after_secs_);
      return "responder busy with another ceremony";
    case Kind::StepRejected:
      return "responder rejected the time step";
    case Kind::UnknownSubnet:
      return fmt::format("responder holds no subnet '{}'", text_);
    case Kind::ConfirmFailed:
      return has_text_ ? fmt::format("key confirmation failed: {}", text_) : "key confirmation failed";
  }
  return text_;
}

CeremonyResult<PairFrame> PairFrame::decode(std::span<const uint8_t> body) {
  FrameReader r(body);
  auto decoded = decode_body(r);
  if (!decoded) return tl::unexpected(decoded.error());
  return PairFrame{std::move(*decoded)};
}

std::string_view PairFrame::name() const {
  // Indexed by the variant's position, so a new alternative in Body needs its name at the same
  // place here.
  static constexpr std::string_view kNames[] = {"Hello",   "Announce", "Spake1", "Spake2",
                                                "Confirm", "Done",     "Seed",   "Abort"};
  return kNames[body.index()];
}

Bytes encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro) {
  // Braces make a vector holding the one tag byte; parentheses would take the tag as a size and
  // give that many zero bytes.
  Bytes out{kHello};
  bebytes::put_field(out, subnet);
  bebytes::put_u64(out, step);
  // An intro with two empty strings still writes 8 bytes of zero lengths, which is how the decoder
  // tells it from an absent one.
  if (intro) {
    bebytes::put_field(out, intro->label);
    bebytes::put_field(out, intro->machine_id);
  }
  return out;
}

Bytes encode_spake1(std::span<const uint8_t> msg) {
  Bytes out{kSpake1};
  bebytes::put_field(out, msg);
  return out;
}

Bytes encode_confirm(const Tag& tag) {
  Bytes out{kConfirm};
  // The tag goes in without a length because its size is fixed: the body is 1 + 32 = 33 bytes,
  // matching take_array in the decoder.
  bebytes::put_raw(out, tag);
  return out;
}

Bytes encode_abort(uint8_t reason, uint64_t detail) {
  Bytes out{kAbort, reason};
  bebytes::put_u64(out, detail);
  return out;
}

CeremonyError unexpected_frame(std::string_view expected, const PairFrame& got) {
  return CeremonyError::protocol(fmt::format("expected {}, got {}", expected, got.name()));
}

CeremonyResult<PairFrame> read_pair_frame(RecvStream& recv) {
  std::array<uint8_t, 4> len_bytes{};
  // A stream that ends cleanly between two frames also fails here, as a Transport error, since
  // read_exact treats an early end as one.
  if (auto ok = recv.read_exact(len_bytes); !ok) {
    return tl::unexpected(CeremonyError::transport(fmt::format("read len: {}", ok.error().message())));
  }
  uint32_t len = bebytes::get_u32(len_bytes.data());
  // Zero is refused because a body needs at least its tag byte; the upper bound limits what the
  // peer can make this side allocate.
  if (len == 0 || len > kMaxFrameLen) return protocol_fail(fmt::format("frame length {} out of range", len));
  Bytes body(len);
  if (auto ok = recv.read_exact(body); !ok) {
    return tl::unexpected(CeremonyError::transport(fmt::format("read body: {}", ok.error().message())));
  }
  // The result is kept rather than returned at once, so the wipe below runs whether or not
  // decoding succeeded. The frame owns copies, so zeroing the body does not touch it.
  auto frame = PairFrame::decode(body);
  // A Seed frame's body carries the subnet's seed.
  sodium_memzero(body.data(), body.size());
  return frame;
}

CeremonyResult<void> write_pair_frame(SendStream& send, std::span<const uint8_t> body) {
  Bytes len;
  bebytes::put_u32(len, static_cast<uint32_t>(body.size()));
  if (auto ok = send.write_all(len); !ok) {
    return tl::unexpected(CeremonyError::transport(fmt::format("write len: {}", ok.error().message())));
  }
  // A failure here comes after the length went out, so the peer is still waiting for body bytes
  // and no new frame can start on this stream.
  if (auto ok = send.write_all(body); !ok) {
    return tl::unexpected(CeremonyError::transport(fmt::format("write body: {}", ok.error().message())));
  }
  return {};
}

// The Abort is the last frame this side can send, since writes after finish fail.
CeremonyResult<void> send_abort(SendStream& send, uint8_t reason, uint64_t detail) {
  auto body = encode_abort(reason, detail);
  if (auto ok = write_pair_frame(send, body); !ok) return ok;
  (void)send.finish();
  return {};
}

}  // namespace zor::pairing

// Pairing frames and seed-proof bodies from arbitrary bytes: the readers must fail cleanly or yield
// a message that writes back as the bytes it came from (a prefix of them where a frame ignores
// trailing bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/mesh/seedproof.hpp"
#include "net/pairing/wire.hpp"

namespace {

class Bytes : public zor::pairing::RecvStream {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  zor::IoResult<void> read_exact(std::span<uint8_t> buf) override {
    if (n_ - pos_ < buf.size()) return zor::io_fail(zor::IoError::unexpected_eof());
    std::memcpy(buf.data(), d_ + pos_, buf.size());
    pos_ += buf.size();
    return {};
  }
  zor::IoResult<size_t> read_up_to(std::span<uint8_t> buf) override {
    size_t k = std::min(buf.size(), n_ - pos_);
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// The joiner's own kinds have encoders: what they write must begin the body that was read.
void check_reencode(const zor::pairing::PairFrame& f, const uint8_t* body, size_t len) {
  using zor::pairing::PairFrame;
  zor::pairing::Bytes again;
  if (auto* h = std::get_if<PairFrame::Hello>(&f.body)) {
    again = zor::pairing::encode_hello(h->subnet, h->step, h->intro);
  } else if (auto* s = std::get_if<PairFrame::Spake1>(&f.body)) {
    again = zor::pairing::encode_spake1(s->msg);
  } else if (auto* c = std::get_if<PairFrame::Confirm>(&f.body)) {
    again = zor::pairing::encode_confirm(c->tag);
  } else if (auto* a = std::get_if<PairFrame::Abort>(&f.body)) {
    again = zor::pairing::encode_abort(a->reason, a->detail);
  } else {
    return;
  }
  if (again.size() > len || std::memcmp(again.data(), body, again.size()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  for (int i = 0; i < 8; ++i) {
    size_t start = in.pos();
    auto frame = zor::pairing::read_pair_frame(in);
    if (!frame) break;
    if (frame->name().empty()) __builtin_trap();
    check_reencode(*frame, data + start + 4, in.pos() - start - 4);
  }

  auto msg = zor::seedproof::SeedProofMsg::decode(std::span<const uint8_t>(data, size));
  if (msg) {
    auto again = msg->encode();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  }
  return 0;
}

// Frames and envelopes from arbitrary bytes: the reader must fail cleanly or yield an envelope that
// writes back and reads again to the same value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/ipc/codec.hpp"

namespace {

// Takes up to four frames in a row from one input, writes each through Sink and reads it again
// from a fresh Bytes; a failed rewrite or a difference traps, which the fuzzer reports as a crash.
class Bytes : public zor::ByteReader {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  zor::IoResult<size_t> read(std::span<std::byte> buf) override {
    // Keeps pos_ from passing n_, so the subtraction cannot wrap; 10 bytes read through a 4-byte
    // buffer give 4, 4, 2, then 0.
    size_t k = std::min(buf.size(), n_ - pos_);
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

class Sink : public zor::ByteWriter {
 public:
  zor::IoResult<size_t> write(std::span<const std::byte> buf) override {
    data.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  std::string data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  for (int i = 0; i < 4; ++i) {
    auto env = zor::codec::read_frame(in);
    if (!env) break;
    Sink out;
    // Sink accepts every byte, so a failure here means an envelope that was read could not be
    // written.
    if (!zor::codec::write_frame(out, *env)) __builtin_trap();
    Bytes again(reinterpret_cast<const uint8_t*>(out.data.data()), out.data.size());
    auto back = zor::codec::read_frame(again);
    if (!back || back->kind != env->kind || back->payload != env->payload) __builtin_trap();
  }
  (void)zor::codec::decode_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

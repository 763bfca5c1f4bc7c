/*
 * Turns an Envelope into length-prefixed bytes and back. Writing goes through encode_frame and
 * put_header to a single write_all and a flush; reading takes the header, checks its length in
 * body_length, collects the body and hands it to decode_envelope. Both directions apply the same
 * kMaxFrame limit. After a failed read the stream may stand in the middle of a frame, so its next
 * bytes can't be taken for a header.
 */
#include "daemon/ipc/codec.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

namespace zor::codec {

namespace {

IoError too_large(uint64_t n) { return IoError::invalid_data(fmt::format("frame too large: {} bytes", n)); }

}  // namespace

// For n = 300 the bytes are 0, 0, 1 and 44: each cast keeps only the low eight bits of the shifted
// value.
void put_header(char* out, uint32_t n) {
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

IoResult<std::string> encode_frame(const frame::Envelope& env) {
  std::string body = fields::dump(frame::Envelope::table().write(env));
  // Checked before the cast to uint32_t below, which would drop the upper bits of a larger size.
  if (body.size() > frame::kMaxFrame) return io_fail(too_large(body.size()));
  std::string out(kHeaderSize + body.size(), '\0');
  put_header(out.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
  return out;
}

IoResult<void> write_frame(ByteWriter& w, const frame::Envelope& env) {
  auto bytes = encode_frame(env);
  if (!bytes) return io_fail(bytes.error());
  if (auto ok = write_all(w, std::as_bytes(std::span(*bytes))); !ok) return ok;
  return w.flush();
}

IoResult<frame::Envelope> decode_envelope(std::string_view body) {
  // A repeated envelope key is refused; a repeat inside the payload keeps its last value.
  auto env = fields::from_text_unique<frame::Envelope>(body);
  if (!env) return io_fail(IoError::invalid_data(env.error().text));
  return std::move(*env);
}

IoResult<size_t> body_length(const std::byte* header) {
  const uint32_t n = (std::to_integer<uint32_t>(header[0]) << 24) | (std::to_integer<uint32_t>(header[1]) << 16) |
                     (std::to_integer<uint32_t>(header[2]) << 8) | std::to_integer<uint32_t>(header[3]);
  if (n > frame::kMaxFrame) return io_fail(too_large(n));
  return size_t{n};
}

IoResult<frame::Envelope> read_frame(ByteReader& r) {
  std::array<std::byte, kHeaderSize> header{};
  if (auto ok = read_exact(r, header); !ok) return io_fail(ok.error());
  auto length = body_length(header.data());
  if (!length) return io_fail(length.error());
  const size_t n = *length;
  // The body grows as its bytes arrive: a header alone never commits the whole declared length.
  constexpr size_t kStep = 64 * 1024;
  std::string body;
  while (body.size() < n) {
    const size_t at = body.size();
    // A body of 150,000 bytes grows by 65,536, 65,536 and then 18,928; a length of 0 skips the
    // loop.
    body.resize(at + std::min<size_t>(kStep, n - at));
    auto part = std::as_writable_bytes(std::span(body).subspan(at));
    if (auto ok = read_exact(r, part); !ok) return io_fail(ok.error());
  }
  return decode_envelope(body);
}

}  // namespace zor::codec

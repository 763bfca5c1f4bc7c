/*
 * Frames a sender id and a body and writes them to a stream. write_message builds the content in
 * memory first, because the outer length goes out ahead of it. For the sender "ab" and the body
 * "hi!" the content is 4 + 2 + 3 = 9 bytes, so the frame starts with the lengths 9 and 2 and takes
 * 13 bytes in all.
 */
#include "msg/wire.hpp"

#include <cstdint>
#include <limits>
#include <span>

namespace zor::wire {

namespace {

void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

}  // namespace

std::string encode_message(std::string_view from, std::string_view body) {
  std::string out;
  out.reserve(4 + from.size() + body.size());
  put_u32(out, static_cast<uint32_t>(from.size()));
  out.append(from);
  out.append(body);
  return out;
}

IoResult<void> write_message(ByteWriter& stream, std::string_view from, std::string_view body) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The limit covers the inner length field as well, so neither narrowing cast to uint32_t loses
  // bits.
  if (uint64_t{4} + from.size() + body.size() > kMax) {
    return io_fail(IoError(IoKind::InvalidInput, "message too long to frame"));
  }
  std::string encoded = encode_message(from, body);
  std::string len;
  put_u32(len, static_cast<uint32_t>(encoded.size()));
  if (auto ok = write_all(stream, bytes_of(len)); !ok) return ok;
  if (auto ok = write_all(stream, bytes_of(encoded)); !ok) return ok;
  return stream.flush();
}

}  // namespace zor::wire

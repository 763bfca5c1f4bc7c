/*
 * Turns the hex text of a key file into a signing key, by way of a seed held only in memory. A
 * missing file or malformed text gives no key, without saying which it was. The text and the seed
 * are both overwritten before load_from returns.
 */
#include "store/nodekey.hpp"

#include <sodium.h>

#include <string>

#include "proto/unicode.hpp"
#include "store/perch.hpp"
#include "store/statefile.hpp"

namespace zor::node_key {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Wipes the seed's text once it has been read.
struct Wiped {
  std::string text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

}  // namespace

std::optional<identity::Seed> parse_hex(std::string_view text) {
  text = unicode::trim(text);
  if (text.size() != 64) return std::nullopt;
  identity::Seed seed{};
  for (size_t i = 0; i < seed.size(); ++i) {
    // Two digits make one byte, the high half first: "3f" gives 3 << 4 | 15 = 63.
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Earlier pairs have already been decoded by the time a bad digit turns up, so the partial
      // seed is erased too.
      sodium_memzero(seed.data(), seed.size());
      return std::nullopt;
    }
    seed[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return seed;
}

std::optional<identity::SigningKey> load() {
  return load_from(perch::node_key_path());
}

std::optional<identity::SigningKey> load_from(const fs::path& path) {
  auto text = statefile::read_utf8(path);
  if (!text) return std::nullopt;
  // Taking over the text before parsing means that it is erased on every return below, failing
  // ones included.
  Wiped file{std::move(*text)};
  auto seed = parse_hex(file.text);
  if (!seed) return std::nullopt;
  identity::SigningKey key = identity::signing_key_from_bytes(*seed);
  sodium_memzero(seed->data(), seed->size());
  return key;
}

}  // namespace zor::node_key

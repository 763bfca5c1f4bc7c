/*
 * Reads variables straight from the process environment on each call and sorts them by whether
 * their bytes are valid UTF-8. lookup copies and classifies the value, get lets only Present
 * through, and get_nonempty also drops the empty string. is_set skips the classification, so it
 * can be true where get returns nothing.
 */
#include "platform/env.hpp"

#include <cstdlib>
#include <string>

namespace zor::env {

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string fails here, which also keeps s[i + k] below in
    // range.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by len: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach,
    // while C3 A9 gives 0xE9 and passes.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Var lookup(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return {};
  std::string value(raw);
  // Braced initialisers run left to right, so is_utf8 reads value before it is moved from.
  return {is_utf8(value) ? VarState::Present : VarState::NotUnicode, std::move(value)};
}

std::optional<std::string> get(std::string_view name) {
  Var v = lookup(name);
  if (v.state != VarState::Present) return std::nullopt;
  return std::move(v.value);
}

std::optional<std::string> get_nonempty(std::string_view name) {
  auto v = get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_set(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

}  // namespace zor::env

// Effect journal text from arbitrary bytes: replay must not crash, never counts a key both done and
// pending, and counts nothing from a last line that has no line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/core/effect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = zor::effect::EffectJournal::parse(text);
  if (!r) return 0;
  for (const auto& k : r->pending)
    if (r->done.count(k)) std::abort();
  size_t nl = text.rfind('\n');
  auto whole = zor::effect::EffectJournal::parse(nl == std::string::npos ? std::string() : text.substr(0, nl + 1));
  if (!whole || whole->done != r->done || whole->pending != r->pending) std::abort();
  return 0;
}

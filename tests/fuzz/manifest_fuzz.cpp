// Manifest text from arbitrary bytes: parsing must fail cleanly or give a manifest whose written
// value tree reads back, on the value-tree path, to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using zor::manifest::Manifest;
  namespace tomlread = zor::tomlread;

  auto tree = zor::tomltree::parse(text);
  if (!tree) return 0;
  (void)zor::manifest::read_manifest(*tree, tomlread::Path::Tree);
  auto read = zor::manifest::read_manifest(*tree, tomlread::Path::Text);
  if (!read) {
    (void)read.error().message(text);
    return 0;
  }
  (void)read->validate();
  auto written = read->to_toml_value();
  // A manifest read from TOML holds no count beyond the largest TOML integer.
  if (!written) __builtin_trap();
  auto back = zor::manifest::read_manifest(*written, tomlread::Path::Tree);
  if (!back) __builtin_trap();
  // NaN never equals itself, so a manifest holding one cannot compare equal.
  if (text.find("nan") == std::string_view::npos && !(*back == *read)) __builtin_trap();
  (void)Manifest::parse(text);
  return 0;
}

// Adapter profiles: named overlays laid over a manifest. An overlay is applied by writing the base
// manifest out as a value tree, merging the overlay onto it key by key, reading the result back,
// validating it and refusing a result that loosens one of the two consent floors of [shell]
// (require_approval, over_cap): profiles may only tighten them. Nothing here touches the disk;
// inputs are borrowed and never changed. Any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "runtime/manifest.hpp"
#include "runtime/tomltree.hpp"

namespace zor::profile {

using manifest::Manifest;
using manifest::ManifestError;

// "<adapter>[:<profile>]" split at the first ':'; both parts view the given text, untrimmed. The
// profile part may be empty or hold further ':'.
struct AdapterRef {
  std::string_view adapter;
  std::optional<std::string_view> profile;
};
AdapterRef split_adapter_ref(std::string_view ref);

// Tables merge key by key at every depth; anywhere else the overlay's value replaces the base's
// whole (arrays are never concatenated). No key is ever removed.
tomltree::Value merge_toml(const tomltree::Value& base, const tomltree::Value& overlay);

// The effective manifest: base written out, overlay merged on, read back on the value-tree path,
// its [profiles] emptied, validated, and held to the base's consent floors.
tl::expected<Manifest, ManifestError> apply_profile(const Manifest& base, const tomltree::Value& overlay);

// apply_profile with the value the base's [profiles] holds under exactly that name.
tl::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& base, std::string_view name);

// Passes unless both manifests have [shell] and the effective require_approval, or else its
// over_cap, ranks below the base's.
tl::expected<void, ManifestError> check_consent_floors(const Manifest& base, const Manifest& effective);

// Higher is stricter: none 0, remembered 1, always 2; approve 0, reject 1.
uint8_t approval_rank(manifest::ShellApproval a);
uint8_t over_cap_rank(manifest::OverCap o);

ManifestError base_serialize_error(const tomlread::WriteError& e);
ManifestError unknown_profile_error(std::string_view name);

}  // namespace zor::profile

/*
 * Turns a base manifest and an overlay into one effective manifest, working on value trees rather
 * than on typed fields, so an overlay needs to name just the keys it changes. apply_profile drives
 * the sequence, and the first step that fails decides the error. The rank functions turn the two
 * consent settings into numbers, so that "laxer" becomes a plain less-than.
 */
#include "runtime/profile.hpp"

#include <fmt/format.h>

namespace zor::profile {

using manifest::OverCap;
using manifest::ShellApproval;
using tomltree::Value;

AdapterRef split_adapter_ref(std::string_view ref) {
  size_t colon = ref.find(':');
  // "a" gives no profile, "a:" gives a present but empty one, and "a:b:c" gives adapter "a" with
  // profile "b:c".
  if (colon == std::string_view::npos) return AdapterRef{ref, std::nullopt};
  return AdapterRef{ref.substr(0, colon), ref.substr(colon + 1)};
}

Value merge_toml(const Value& base, const Value& overlay) {
  // Ends the recursion: a scalar, an array or a table meeting a non-table is replaced whole.
  if (!base.is_table() || !overlay.is_table()) return overlay;
  Value out = base;
  tomltree::Table& merged = out.as_table();
  for (const auto& [key, value] : overlay.as_table()) {
    auto it = merged.find(key);
    if (it == merged.end()) {
      merged.emplace(key, value);
    } else {
      // Base {t={x=1,y=2}} with overlay {t={y=3}} gives {t={x=1,y=3}}; a plain assignment here
      // would lose x.
      it->second = merge_toml(it->second, value);
    }
  }
  return out;
}

uint8_t approval_rank(ShellApproval a) {
  // The rank is the enumerator's own value, so reordering ShellApproval changes what counts as
  // laxer.
  return static_cast<uint8_t>(a);
}

// Reject comes first in the enumeration yet is the stricter of the two.
uint8_t over_cap_rank(OverCap o) {
  return o == OverCap::Reject ? 1 : 0;
}

ManifestError base_serialize_error(const tomlread::WriteError& e) {
  return ManifestError::invalid(fmt::format("profile base serialize failed: {}", e.message()));
}

ManifestError unknown_profile_error(std::string_view name) {
  return ManifestError::unknown_profile(std::string(name));
}

tl::expected<void, ManifestError> check_consent_floors(const Manifest& base, const Manifest& effective) {
  if (!base.shell || !effective.shell) return {};
  const auto& parent = *base.shell;
  const auto& child = *effective.shell;
  // Equal ranks pass: under a parent at remembered (1), none (0) is refused, while remembered and
  // always (2) are accepted.
  if (approval_rank(child.require_approval) < approval_rank(parent.require_approval)) {
    return tl::unexpected(ManifestError::invalid(fmt::format(
        "profile loosens a consent floor: require_approval {} is laxer than parent {} (tighten-only)",
        manifest::display_name(child.require_approval), manifest::display_name(parent.require_approval))));
  }
  if (over_cap_rank(child.over_cap) < over_cap_rank(parent.over_cap)) {
    return tl::unexpected(ManifestError::invalid(
        fmt::format("profile loosens a consent floor: over_cap {} is laxer than parent {} (tighten-only)",
                    manifest::display_name(child.over_cap), manifest::display_name(parent.over_cap))));
  }
  return {};
}

tl::expected<Manifest, ManifestError> apply_profile(const Manifest& base, const Value& overlay) {
  auto tree = base.to_toml_value();
  if (!tree) return tl::unexpected(base_serialize_error(tree.error()));
  Value merged = merge_toml(*tree, overlay);
  auto effective = manifest::read_manifest(merged, tomlread::Path::Tree);
  if (!effective) return tl::unexpected(ManifestError::parse(effective.error().message()));
  // A profile is applied once: the effective manifest carries no further profiles.
  effective->profiles.clear();
  if (auto ok = effective->validate(); !ok) return tl::unexpected(std::move(ok.error()));
  // Compared with the untouched base, not the merged tree, since the overlay may have overwritten
  // the parent's settings there.
  if (auto ok = check_consent_floors(base, *effective); !ok) return tl::unexpected(std::move(ok.error()));
  return std::move(*effective);
}

tl::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& base, std::string_view name) {
  auto it = base.profiles.find(std::string(name));
  if (it == base.profiles.end()) return tl::unexpected(unknown_profile_error(name));
  return apply_profile(base, it->second);
}

}  // namespace zor::profile

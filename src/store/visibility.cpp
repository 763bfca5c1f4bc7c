/*
 * Answers whether an endpoint is hidden in a subnet, from a store read through RecordFile. The
 * lookups use only the maps in memory, so a later change to the file shows only after another
 * load. The decision goes from the most specific setting to the least and stops at the first that
 * settles it.
 */
#include "store/visibility.hpp"

#include "store/perch.hpp"
#include "store/recordfile.hpp"

namespace zor::visibility {

const fields::Table<VisibilityStore>& VisibilityStore::table() {
  using fields::field;
  using fields::Need;
  // Built once on first use and never freed, so the reference stays valid even while statics are
  // destroyed at exit.
  static const auto& t = *new fields::Table<VisibilityStore>(
      "VisibilityStore",
      {
          field("default_hide", &VisibilityStore::default_hide, Need::Default),
          field("overrides", &VisibilityStore::overrides, Need::Default),
          field("sync_subnets", &VisibilityStore::sync_subnets, Need::Default),
      },
      false);
  return t;
}

std::optional<VisibilityStore> parse(std::string_view text) {
  return statefile::RecordFile<VisibilityStore>::parse(text);
}

VisibilityStore VisibilityStore::load() {
  return load_from(perch::visibility_path());
}

VisibilityStore VisibilityStore::load_from(const fs::path& path) {
  return statefile::RecordFile<VisibilityStore>::load(path);
}

std::optional<bool> VisibilityStore::override_for(std::string_view endpoint, std::string_view subnet) const {
  auto per_endpoint = overrides.find(std::string(endpoint));
  // A missing entry gives nullopt, kept apart from a stored false, which is a decision of its own.
  if (per_endpoint == overrides.end()) return std::nullopt;
  auto entry = per_endpoint->second.find(std::string(subnet));
  if (entry == per_endpoint->second.end()) return std::nullopt;
  return entry->second;
}

bool VisibilityStore::default_hide_for(std::string_view endpoint) const {
  auto it = default_hide.find(std::string(endpoint));
  // An endpoint with no stored default counts as visible.
  return it != default_hide.end() && it->second;
}

bool VisibilityStore::is_hidden(std::string_view endpoint, std::string_view subnet,
                                bool hide_new_endpoints) const {
  // Tests that an override exists, not its value: a stored false shows the endpoint even when
  // hide_new_endpoints is true.
  if (auto o = override_for(endpoint, subnet)) return *o;
  if (hide_new_endpoints) return true;
  return default_hide_for(endpoint);
}

}  // namespace zor::visibility

// Which endpoints are hidden in which subnets, read from identity/visibility.json (this system
// never writes it). A VisibilityStore is a plain value; any thread may load one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/fields.hpp"

namespace zor::visibility {

namespace fs = std::filesystem;

struct VisibilityStore {
  std::map<std::string, bool> default_hide;                      // endpoint -> hidden
  std::map<std::string, std::map<std::string, bool>> overrides;  // endpoint -> subnet -> hidden
  std::map<std::string, std::vector<std::string>> sync_subnets;

  static const fields::Table<VisibilityStore>& table();

  static VisibilityStore load();
  // The store in the file; empty when it is missing, unreadable or not a store.
  static VisibilityStore load_from(const fs::path& path);

  // The override for (endpoint, subnet), else hide_new_endpoints, else the endpoint's default.
  bool is_hidden(std::string_view endpoint, std::string_view subnet, bool hide_new_endpoints) const;
  std::optional<bool> override_for(std::string_view endpoint, std::string_view subnet) const;
  bool default_hide_for(std::string_view endpoint) const;
};

std::optional<VisibilityStore> parse(std::string_view text);

}  // namespace zor::visibility

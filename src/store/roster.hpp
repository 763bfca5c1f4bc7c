// The roster: the members of this machine's subnets and the tombstones of removed members, kept in
// identity/roster.json. A RosterStore is a plain value owned by one caller: load it, change it in
// memory, save it whole. No lock; of two saves the later wins whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "proto/fields.hpp"

namespace zor::roster {

namespace fs = std::filesystem;

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<fields::Json> address;  // an endpoint address value, kept opaque
  std::string last_seen;
  uint64_t lease_epoch = 0;

  static const fields::Table<RosterEntry>& table();
  bool operator==(const RosterEntry&) const = default;
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  static const fields::Table<Tombstone>& table();
  bool operator==(const Tombstone&) const = default;
};

enum class MergeOutcome { Added, Replaced, Kept };

class RosterStoreError {
 public:
  explicit RosterStoreError(std::string io) : io_(std::move(io)) {}
  std::string message() const;

 private:
  std::string io_;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;

  static const fields::Table<RosterStore>& table();

  static RosterStore load();
  // The store in the file; an empty store when it is missing, unreadable or does not parse.
  static RosterStore load_from(const fs::path& path);
  tl::expected<void, RosterStoreError> save() const;
  tl::expected<void, RosterStoreError> save_to(const fs::path& path) const;

  // Adds the entry, or replaces the stored one of its (pubkey_hex, subnet) when the new
  // lease_epoch is strictly greater.
  MergeOutcome merge_entry(RosterEntry entry);
  // Adds or replaces this (pubkey_hex, subnet) whatever the stored lease_epoch.
  void record_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                     std::string_view machine_id, std::optional<fields::Json> address,
                     std::string_view last_seen, uint64_t lease_epoch);
  // Appends a tombstone unless one exists; true when one was already present (its stamp stays).
  bool tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;

  bool operator==(const RosterStore&) const = default;
};

// The pretty JSON text of roster.json, and its reader (the whole text must be one store).
std::string render(const RosterStore& store);
std::optional<RosterStore> parse(std::string_view text);

// This machine's label: COMPUTERNAME when set, else the host name; trimmed, absent when blank.
std::optional<std::string> default_label();

}  // namespace zor::roster

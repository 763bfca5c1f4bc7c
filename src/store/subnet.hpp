// The subnets this machine belongs to, each with its 20-byte seed, kept in identity/subnet.json.
// A SubnetStore is a plain value owned by one caller: load it, change it in memory, save it whole.
// No lock; of two saves the later wins whole. The file holds seeds: it is created 0600.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "proto/fields.hpp"

namespace zor::subnet {

namespace fs = std::filesystem;

inline constexpr size_t kSeedLen = 20;

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;

  static const fields::Table<SubnetRecord>& table();
  bool operator==(const SubnetRecord&) const = default;
};

class SubnetStoreError {
 public:
  enum class Kind { AlreadyExists, NotFound, Io };
  static SubnetStoreError already_exists(std::string name) { return {Kind::AlreadyExists, std::move(name)}; }
  static SubnetStoreError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
  static SubnetStoreError io(std::string message) { return {Kind::Io, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The subnet name, or the failed step's message.
  const std::string& detail() const { return detail_; }
  std::string message() const;

 private:
  SubnetStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  static const fields::Table<SubnetStore>& table();

  static SubnetStore load();
  // The store in the file; an empty store when it is missing, unreadable or does not parse.
  static SubnetStore load_from(const fs::path& path);
  tl::expected<void, SubnetStoreError> save() const;
  tl::expected<void, SubnetStoreError> save_to(const fs::path& path) const;

  const SubnetRecord* find(std::string_view name) const;
  // Appends a new record; AlreadyExists (store unchanged) when the name is stored.
  tl::expected<std::reference_wrapper<const SubnetRecord>, SubnetStoreError> create(
      std::string_view name, std::span<const uint8_t, kSeedLen> seed, uint64_t epoch,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  bool operator==(const SubnetStore&) const = default;
};

std::string render(const SubnetStore& store);
std::optional<SubnetStore> parse(std::string_view text);

}  // namespace zor::subnet

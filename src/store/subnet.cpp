/*
 * Holds subnet records in memory and moves the whole list to and from one state file. A caller
 * loads a store, uses find or create on it, then saves it. create changes memory only, so a new
 * subnet is lost unless a save follows.
 */
#include "store/subnet.hpp"

#include <fmt/format.h>

#include "proto/identity.hpp"
#include "store/perch.hpp"
#include "store/recordfile.hpp"
#include "store/timefmt.hpp"

namespace zor::subnet {

namespace {

using fields::field;
using fields::Need;
using fields::Write;

}  // namespace

const fields::Table<SubnetRecord>& SubnetRecord::table() {
  // The quoted strings are the names used in the file; changing one breaks the match with records
  // already written.
  static const auto& t = *new fields::Table<SubnetRecord>(
      "SubnetRecord",
      {
          field("name", &SubnetRecord::name),
          field("seed_hex", &SubnetRecord::seed_hex),
          field("epoch", &SubnetRecord::epoch),
          field("prev_seed_hex", &SubnetRecord::prev_seed_hex, Need::Required, Write::OmitEmpty),
          field("user", &SubnetRecord::user, Need::Required, Write::OmitEmpty),
          field("created", &SubnetRecord::created),
          field("hide_new_endpoints", &SubnetRecord::hide_new_endpoints, Need::Default),
      });
  return t;
}

const fields::Table<SubnetStore>& SubnetStore::table() {
  static const auto& t = *new fields::Table<SubnetStore>("SubnetStore",
                                            {field("subnets", &SubnetStore::subnets, Need::Default)});
  return t;
}

std::string SubnetStoreError::message() const {
  // detail_ is the subnet's name for the first two kinds and the I/O error's message for Io.
  switch (kind_) {
    case Kind::AlreadyExists:
      return fmt::format("subnet already exists: {}", detail_);
    case Kind::NotFound:
      return fmt::format("subnet not found: {}", detail_);
    case Kind::Io:
      return fmt::format("subnet store io: {}", detail_);
  }
  return detail_;
}

std::string render(const SubnetStore& store) { return statefile::RecordFile<SubnetStore>::render(store); }

std::optional<SubnetStore> parse(std::string_view text) {
  return statefile::RecordFile<SubnetStore>::parse(text);
}

SubnetStore SubnetStore::load() {
  return load_from(perch::subnet_path());
}

SubnetStore SubnetStore::load_from(const fs::path& path) {
  return statefile::RecordFile<SubnetStore>::load(path);
}

tl::expected<void, SubnetStoreError> SubnetStore::save() const {
  return save_to(perch::subnet_path());
}

tl::expected<void, SubnetStoreError> SubnetStore::save_to(const fs::path& path) const {
  auto ok = statefile::RecordFile<SubnetStore>::save(path, *this);
  // Only the message text is carried over, so callers cannot get the error number back.
  if (!ok) return tl::unexpected(SubnetStoreError::io(ok.error().message()));
  return {};
}

// Compares names exactly, so "Lab" and "lab" differ. The pointer leads into subnets and holds only
// until that vector changes; null means no match.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const auto& r : subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

tl::expected<std::reference_wrapper<const SubnetRecord>, SubnetStoreError> SubnetStore::create(
    std::string_view name, std::span<const uint8_t, kSeedLen> seed, uint64_t epoch,
    std::chrono::system_clock::time_point now) {
  // Checked before anything is built, so a duplicate name leaves the store unchanged.
  if (find(name)) return tl::unexpected(SubnetStoreError::already_exists(std::string(name)));
  // prev_seed_hex, user and hide_new_endpoints are not set below and keep their defaults.
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = identity::hex_encode(seed);
  r.epoch = epoch;
  // Stored as decimal text, so one minute after the Unix epoch becomes "60".
  r.created = std::to_string(timefmt::unix_seconds(now));
  subnets.push_back(std::move(r));
  // Refers to the element inside the vector; a later create may reallocate it and leave this
  // reference dangling.
  return std::cref(subnets.back());
}

}  // namespace zor::subnet

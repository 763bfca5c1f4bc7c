/*
 * Holds the member list and the tombstones in memory and moves them to and from JSON through
 * RecordFile. A member is identified by subnet and public key together, and both ways of storing
 * one look it up with find_member: merge_entry lets the higher lease_epoch win, while
 * record_member overwrites regardless. Tombstones are a separate list that neither of them
 * consults, so a caller that cares must ask is_tombstoned itself. Changes reach the file only
 * through save or save_to.
 */
#include "store/roster.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

#include "platform/env.hpp"
#include "proto/unicode.hpp"
#include "store/perch.hpp"
#include "store/recordfile.hpp"

namespace zor::roster {

namespace {

using fields::field;
using fields::Need;
using fields::Write;

// A label is either absent or has visible text at both ends; inner spaces stay.
std::optional<std::string> label_of(std::string_view raw) {
  std::string_view trimmed = unicode::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Linear search for the first match on both parts of the key; the same public key in another
// subnet is another member. The iterator is good only until members grows or shrinks.
std::vector<RosterEntry>::iterator find_member(std::vector<RosterEntry>& members, std::string_view subnet,
                                               std::string_view pubkey_hex) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->subnet == subnet && it->pubkey_hex == pubkey_hex) return it;
  }
  return members.end();
}

}  // namespace

const fields::Table<RosterEntry>& RosterEntry::table() {
  // Allocated once and deliberately not destroyed, so the reference handed out stays valid to the
  // end of the process.
  static const auto& t = *new fields::Table<RosterEntry>(
      "RosterEntry", {
                         field("pubkey_hex", &RosterEntry::pubkey_hex),
                         field("subnet", &RosterEntry::subnet),
                         field("label", &RosterEntry::label),
                         field("machine_id", &RosterEntry::machine_id),
                         field("address", &RosterEntry::address, Need::Required, Write::OmitEmpty),
                         field("last_seen", &RosterEntry::last_seen),
                         field("lease_epoch", &RosterEntry::lease_epoch),
                     });
  return t;
}

const fields::Table<Tombstone>& Tombstone::table() {
  static const auto& t = *new fields::Table<Tombstone>("Tombstone", {
                                                           field("pubkey_hex", &Tombstone::pubkey_hex),
                                                           field("subnet", &Tombstone::subnet),
                                                           field("stamp", &Tombstone::stamp),
                                                       });
  return t;
}

const fields::Table<RosterStore>& RosterStore::table() {
  static const auto& t = *new fields::Table<RosterStore>("RosterStore",
                                            {
                                                field("members", &RosterStore::members, Need::Default),
                                                field("tombstones", &RosterStore::tombstones, Need::Default),
                                            });
  return t;
}

std::string RosterStoreError::message() const {
  return fmt::format("roster store io: {}", io_);
}

std::string render(const RosterStore& store) { return statefile::RecordFile<RosterStore>::render(store); }

std::optional<RosterStore> parse(std::string_view text) {
  return statefile::RecordFile<RosterStore>::parse(text);
}

RosterStore RosterStore::load() {
  return load_from(perch::roster_path());
}

RosterStore RosterStore::load_from(const fs::path& path) {
  return statefile::RecordFile<RosterStore>::load(path);
}

tl::expected<void, RosterStoreError> RosterStore::save() const {
  return save_to(perch::roster_path());
}

tl::expected<void, RosterStoreError> RosterStore::save_to(const fs::path& path) const {
  auto ok = statefile::RecordFile<RosterStore>::save(path, *this);
  // Only the message text of the I/O error is carried over.
  if (!ok) return tl::unexpected(RosterStoreError(ok.error().message()));
  return {};
}

// Equal epochs keep the stored entry, so merging the same entry twice changes nothing: with 5
// stored, an incoming 5 is Kept and a 6 is Replaced. Replacement swaps the whole entry, label and
// address included, rather than mixing fields.
MergeOutcome RosterStore::merge_entry(RosterEntry entry) {
  auto it = find_member(members, entry.subnet, entry.pubkey_hex);
  if (it == members.end()) {
    members.push_back(std::move(entry));
    return MergeOutcome::Added;
  }
  if (entry.lease_epoch > it->lease_epoch) {
    *it = std::move(entry);
    return MergeOutcome::Replaced;
  }
  return MergeOutcome::Kept;
}

// This can also lower the epoch: recording 3 over a stored 9 leaves 3, after which merge_entry
// accepts a 4.
void RosterStore::record_member(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                                std::string_view machine_id, std::optional<fields::Json> address,
                                std::string_view last_seen, uint64_t lease_epoch) {
  // Values are matched by position and must follow the field order of RosterEntry, where the key
  // comes before the subnet, unlike in the parameters. Swapping the strings would still compile.
  RosterEntry entry{
      std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
      std::move(address),      std::string(last_seen), lease_epoch};
  auto it = find_member(members, subnet, pubkey_hex);
  if (it == members.end()) {
    members.push_back(std::move(entry));
  } else {
    *it = std::move(entry);
  }
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  for (const auto& t : tombstones) {
    if (t.subnet == subnet && t.pubkey_hex == pubkey_hex) return true;
  }
  return false;
}

// Leaves members alone; taking the removed member out of that list is a separate step.
bool RosterStore::tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp) {
  if (is_tombstoned(subnet, pubkey_hex)) return true;
  tombstones.push_back({std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
  return false;
}

std::optional<std::string> default_label() {
  env::Var name = env::lookup("COMPUTERNAME");
  // Once COMPUTERNAME is present it settles the answer: a blank value gives no label and does not
  // fall back to the host name.
  if (name.state == env::VarState::Present) return label_of(name.value);
  if (name.state == env::VarState::NotUnicode) return std::nullopt;
  char host[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never offered, so the name stays terminated even
  // if gethostname cuts it short without adding a NUL.
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  // A host name is raw bytes, whereas the label has to be valid UTF-8 to be written as JSON.
  if (!env::is_utf8(host)) return std::nullopt;
  return label_of(host);
}

}  // namespace zor::roster

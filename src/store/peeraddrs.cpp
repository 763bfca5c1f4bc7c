/*
 * Keeps a map from node id to an opaque JSON value and moves it to and from a file through
 * RecordFile. update() loads the file, offers the value to set_addr and saves only when set_addr
 * reports a change, so repeating a known address costs a read and no write. same_value makes that
 * decision.
 */
#include "store/peeraddrs.hpp"

#include "store/perch.hpp"
#include "store/recordfile.hpp"

namespace zor::peeraddrs {

const fields::Table<PeerAddrStore>& PeerAddrStore::table() {
  // Built on the first call and never freed, so the table stays usable even while other statics
  // are being destroyed.
  static const auto& t = *new fields::Table<PeerAddrStore>(
      "PeerAddrStore", {fields::field("addrs", &PeerAddrStore::addrs, fields::Need::Default)}, false);
  return t;
}

bool same_value(const fields::Json& a, const fields::Json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal counts, finding each member of a in b is enough; no second pass from b to a is
    // needed.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !same_value(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  // Scalars end here, and so do mixed kinds such as an object against an array.
  return a == b;
}

std::string render(const PeerAddrStore& store) { return statefile::RecordFile<PeerAddrStore>::render(store); }

std::optional<PeerAddrStore> parse(std::string_view text) {
  return statefile::RecordFile<PeerAddrStore>::parse(text);
}

fs::path PeerAddrStore::path() {
  return perch::home_dir() / "identity" / "peer-addrs.json";
}

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) {
  return statefile::RecordFile<PeerAddrStore>::load(path);
}

IoResult<void> PeerAddrStore::save_to(const fs::path& path) const {
  return statefile::RecordFile<PeerAddrStore>::save(path, *this);
}

bool PeerAddrStore::set_addr(std::string_view node_id, fields::Json value) {
  auto it = addrs.find(std::string(node_id));
  if (it != addrs.end() && same_value(it->second, value)) return false;
  addrs.insert_or_assign(std::string(node_id), std::move(value));
  return true;
}

IoResult<void> PeerAddrStore::update(const fs::path& path, std::string_view node_id, fields::Json value) {
  PeerAddrStore store = load_from(path);
  if (!store.set_addr(node_id, std::move(value))) return {};
  return store.save_to(path);
}

}  // namespace zor::peeraddrs

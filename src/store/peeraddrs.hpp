// The last known endpoint address of each peer this machine joined, keyed by node id, kept in
// identity/peer-addrs.json. A PeerAddrStore is a plain value; update() is one load-change-save
// cycle that writes only when the entry changed. No lock; any thread may call.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/ioerror.hpp"
#include "proto/fields.hpp"

namespace zor::peeraddrs {

namespace fs = std::filesystem;

struct PeerAddrStore {
  std::map<std::string, fields::Json> addrs;  // written in ascending byte order of the node ids

  static const fields::Table<PeerAddrStore>& table();

  static fs::path path();
  // The store in the file; empty when it is missing, unreadable or not a store.
  static PeerAddrStore load_from(const fs::path& path);
  IoResult<void> save_to(const fs::path& path) const;
  // Stores value under node_id; false (nothing changed) when an equal value is stored already.
  bool set_addr(std::string_view node_id, fields::Json value);
  static IoResult<void> update(const fs::path& path, std::string_view node_id, fields::Json value);
};

std::string render(const PeerAddrStore& store);
std::optional<PeerAddrStore> parse(std::string_view text);

// JSON equality with object members compared by name, whatever their order.
bool same_value(const fields::Json& a, const fields::Json& b);

}  // namespace zor::peeraddrs

// The notification store: `notifs.db` in the identity folder, whose rows programs outside the
// daemon insert. Here they are listed per subnet, read one at a time, marked seen by an agent and
// stamped when surfaced. A NotifStore is one open connection that its caller keeps for one delivery
// pass and uses from its own thread only; other connections and processes may use the file at the
// same time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace zor::store::notif {

namespace fs = std::filesystem;

struct NotifRow {
  std::string notif_id;
  std::string subnet;
  std::string kind;
  std::string from_id;
  std::string body;
  int64_t created_ms = 0;
  bool dismissed = false;
  std::set<std::string> seen;  // agent ids, ascending byte order
  int64_t last_surfaced_ms = 0;

  bool operator==(const NotifRow&) const = default;
};

class NotifStore {
 public:
  explicit NotifStore(db::Connection conn) : conn_(std::move(conn)) {}
  sqlite3* conn() const { return conn_.get(); }

 private:
  db::Connection conn_;
};

// The store at perch::notifs_db_path.
db::DbResult<NotifStore> open();
// The store in the given file; missing parent folders are made.
db::DbResult<NotifStore> open_at(const fs::path& file);

// Active (not dismissed) notifications of one subnet, oldest first, ties by id; unreadable rows
// are left out.
db::DbResult<std::vector<NotifRow>> list_active(NotifStore& store, std::string_view subnet);

// One notification; an unreadable row is a Conversion failure.
db::DbResult<std::optional<NotifRow>> get(NotifStore& store, std::string_view notif_id);

// Moves last_surfaced_ms forward to now; false when the stamp is already at or past it, or no row.
db::DbResult<bool> touch_surfaced(NotifStore& store, std::string_view notif_id, int64_t now_ms);

// Adds the agent to seen in one write transaction; true when this call added it.
db::DbResult<bool> mark_seen(NotifStore& store, std::string_view notif_id, std::string_view agent_id);

// The step of mark_seen that runs inside its transaction.
db::DbResult<bool> add_seen(NotifStore& store, std::string_view notif_id, std::string_view agent_id);

// The seen column: a JSON array of strings; anything else reads as the empty set.
std::set<std::string> parse_seen(std::string_view text);
// Compact JSON array of the ids in ascending byte order.
std::string write_seen(const std::set<std::string>& seen);

}  // namespace zor::store::notif

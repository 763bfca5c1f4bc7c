/*
 * Keeps notifications in an SQLite table, from which callers list the active ones of a subnet,
 * fetch one, and record when it was surfaced and which agents have seen it. Opening the store
 * creates the folder and the table when they are absent. The agents that have seen a row are
 * stored as JSON array text in a single column, so adding one means reading, changing and
 * rewriting the whole set; mark_seen puts those steps in one transaction.
 */
#include "store/notif.hpp"

#include <fmt/format.h>

#include "platform/dirs.hpp"
#include "proto/fields.hpp"
#include "store/perch.hpp"

namespace zor::store::notif {

namespace {

// The programs that insert notifications create the same table; the text is kept as it always was.
constexpr const char* kNotifsTable =
    "CREATE TABLE IF NOT EXISTS notifs (\n"
    "                notif_id TEXT PRIMARY KEY,\n"
    "                subnet TEXT NOT NULL,\n"
    "                kind TEXT NOT NULL,\n"
    "                from_id TEXT NOT NULL,\n"
    "                body TEXT NOT NULL,\n"
    "                created_ms INTEGER NOT NULL,\n"
    "                dismissed INTEGER NOT NULL DEFAULT 0,\n"
    "                seen TEXT NOT NULL DEFAULT '[]',\n"
    "                last_surfaced_ms INTEGER NOT NULL DEFAULT 0\n"
    "            )";

// read_row fetches by position, from 0 for notif_id to 8 for last_surfaced_ms, so a change of
// order here needs the same change there.
constexpr std::string_view kColumns =
    "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms";

db::DbResult<NotifRow> read_row(const db::Statement& stmt) {
  NotifRow row;
  auto text = [&](int col, std::string& out) -> db::DbResult<void> {
    return stmt.text(col).map([&](std::string v) { out = std::move(v); });
  };
  auto int64 = [&](int col, int64_t& out) -> db::DbResult<void> {
    return stmt.i64(col).map([&](int64_t v) { out = v; });
  };
  int64_t dismissed = 0;
  std::string seen;
  // The chain stops at the first column that fails, and its error is returned. The flag and the
  // seen text go through locals because they are converted afterwards.
  auto ok = text(0, row.notif_id)
                .and_then([&] { return text(1, row.subnet); })
                .and_then([&] { return text(2, row.kind); })
                .and_then([&] { return text(3, row.from_id); })
                .and_then([&] { return text(4, row.body); })
                .and_then([&] { return int64(5, row.created_ms); })
                .and_then([&] { return int64(6, dismissed); })
                .and_then([&] { return text(7, seen); })
                .and_then([&] { return int64(8, row.last_surfaced_ms); });
  if (!ok) return db::db_fail(ok.error());
  row.dismissed = dismissed != 0;
  row.seen = parse_seen(seen);
  return row;
}

}  // namespace

// Text that is not a JSON array of strings gives an empty set, not an error, so it does not make
// the row unreadable. Duplicates collapse: ["b","a","b"] gives a and b.
std::set<std::string> parse_seen(std::string_view text) {
  auto json = fields::parse(text);
  if (!json) return {};
  auto ids = fields::Codec<std::vector<std::string>>::read(*json);
  if (!ids) return {};
  return std::set<std::string>(ids->begin(), ids->end());
}

// The set is ordered, so equal sets give equal text; an empty one gives [], the column's default.
std::string write_seen(const std::set<std::string>& seen) {
  fields::Json out = fields::Json::array();
  for (const auto& id : seen) out.push_back(id);
  return fields::dump(out);
}

db::DbResult<NotifStore> open() {
  return open_at(perch::notifs_db_path());
}

db::DbResult<NotifStore> open_at(const fs::path& file) {
  // A bare file name has no parent path, and then there is no folder to create.
  if (file.has_parent_path()) {
    if (auto made = dirs::create_all(file.parent_path()); !made) {
      return db::db_fail(db::StoreDbError::io(made.error()));
    }
  }
  auto conn = db::open_store_file(file);
  if (!conn) return db::db_fail(conn.error());
  // Runs on every open; a table that already exists is left as it is, even if its columns differ.
  if (auto ok = db::exec_batch(conn->get(), kNotifsTable); !ok) return db::db_fail(ok.error());
  return NotifStore(std::move(*conn));
}

// Oldest first, with ties in created_ms settled by notif_id so that the order is the same on each
// call.
db::DbResult<std::vector<NotifRow>> list_active(NotifStore& store, std::string_view subnet) {
  auto stmt = db::prepare(store.conn(),
                          fmt::format("SELECT {} FROM notifs WHERE {}", kColumns,
                                      "subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC"));
  if (!stmt) return db::db_fail(stmt.error());
  if (auto ok = stmt->bind_text(1, subnet); !ok) return db::db_fail(ok.error());
  std::vector<NotifRow> out;
  for (;;) {
    // A failed step is reported: a shortened list would hide notifications from this pass.
    auto more = stmt->step();
    if (!more) return db::db_fail(more.error());
    if (!*more) break;
    if (auto row = read_row(*stmt)) out.push_back(std::move(*row));
  }
  return out;
}

// An unknown id is a success holding no row; only database failures are errors. One step is enough
// because notif_id is the primary key.
db::DbResult<std::optional<NotifRow>> get(NotifStore& store, std::string_view notif_id) {
  auto stmt = db::prepare(store.conn(), fmt::format("SELECT {} FROM notifs WHERE notif_id = ?1", kColumns));
  if (!stmt) return db::db_fail(stmt.error());
  if (auto ok = stmt->bind_text(1, notif_id); !ok) return db::db_fail(ok.error());
  auto more = stmt->step();
  if (!more) return db::db_fail(more.error());
  if (!*more) return std::optional<NotifRow>();
  auto row = read_row(*stmt);
  if (!row) return db::db_fail(row.error());
  return std::optional<NotifRow>(std::move(*row));
}

// The time only moves forward: with 100 stored, 90 or 100 changes nothing and gives false, while
// 150 is written and gives true. An unknown id also gives false.
db::DbResult<bool> touch_surfaced(NotifStore& store, std::string_view notif_id, int64_t now_ms) {
  auto stmt = db::prepare(
      store.conn(), "UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2");
  if (!stmt) return db::db_fail(stmt.error());
  auto ok = stmt->bind_text(1, notif_id).and_then([&] { return stmt->bind_int(2, now_ms); }).and_then([&] {
    return stmt->run();
  });
  if (!ok) return db::db_fail(ok.error());
  // SQLite counts the rows of the latest finished change on this connection, so this must be read
  // before another write runs on it.
  return sqlite3_changes64(store.conn()) > 0;
}

// Gives false without writing when the row does not exist or already names the agent. The read and
// the write are separate statements, so a caller with concurrent writers needs a transaction
// around them, as in mark_seen.
db::DbResult<bool> add_seen(NotifStore& store, std::string_view notif_id, std::string_view agent_id) {
  auto row = get(store, notif_id);
  if (!row) return db::db_fail(row.error());
  if (!*row) return false;
  std::set<std::string> seen = std::move((*row)->seen);
  if (!seen.emplace(agent_id).second) return false;
  auto stmt = db::prepare(store.conn(), "UPDATE notifs SET seen = ?2 WHERE notif_id = ?1");
  if (!stmt) return db::db_fail(stmt.error());
  auto ok = stmt->bind_text(1, notif_id)
                .and_then([&] { return stmt->bind_text(2, write_seen(seen)); })
                .and_then([&] { return stmt->run(); });
  if (!ok) return db::db_fail(ok.error());
  return true;
}

db::DbResult<bool> mark_seen(NotifStore& store, std::string_view notif_id, std::string_view agent_id) {
  // IMMEDIATE takes the write lock before the row is read. Otherwise two connections could read
  // the same set, and the later write would drop the agent added by the earlier one. SQLite does
  // not nest BEGIN, so no transaction may be open on this connection.
  if (auto ok = db::exec_batch(store.conn(), "BEGIN IMMEDIATE"); !ok) return db::db_fail(ok.error());
  auto added = add_seen(store, notif_id, agent_id);
  // Tests whether the call succeeded, not its answer: a false result is committed too, with
  // nothing changed.
  if (added) {
    if (auto ok = db::exec_batch(store.conn(), "COMMIT"); !ok) return db::db_fail(ok.error());
    return added;
  }
  // Ends the transaction so that the connection can begin another; the error from add_seen is then
  // returned, unless the rollback itself fails.
  if (auto ok = db::exec_batch(store.conn(), "ROLLBACK"); !ok) return db::db_fail(ok.error());
  return added;
}

}  // namespace zor::store::notif

#include "store/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "platform/dirs.hpp"
#include "platform/regfile.hpp"

namespace zor::spool {

namespace {

// Outside programs read these tables by these column names; the text is kept as it always was.
constexpr const char* kMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

constexpr const char* kWanSeenTable =
    "CREATE TABLE IF NOT EXISTS wan_seen (\n"
    "            op_id TEXT PRIMARY KEY,\n"
    "            at_ms INTEGER NOT NULL\n"
    "        )";

// The schema above, as recorded in the file's user_version once every step of it has run; a file
// that says so needs none of it again.
constexpr int64_t kSchemaVersion = 1;
constexpr const char* kSetSchemaVersion = "PRAGMA user_version = 1";

int64_t schema_version(sqlite3* conn) {
  auto stmt = db::prepare(conn, "PRAGMA user_version");
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->i64(0).value_or(0);
}

// Not through a link planted at the name, which would have its target truncated. Nothing is
// written through it, so it is left non-blocking.
void write_marker(const fs::path& dir) {
  (void)regfile::open(dir / kMarkerFile, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK);
}

}  // namespace

uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

db::DbResult<db::Connection> open(const fs::path& dir) {
  auto conn = db::open_store_file(dir / kSpoolFile);
  // The folder is made when nothing is at its path; looking first would cost every open a lookup.
  std::error_code ec;
  if (!conn && !fs::exists(fs::symlink_status(dir, ec))) {
    if (auto made = dirs::create_all(dir); !made) return db::db_fail(db::StoreDbError::io(made.error()));
    conn = db::open_store_file(dir / kSpoolFile);
  }
  if (!conn) return conn;
  if (schema_version(conn->get()) == kSchemaVersion) return conn;
  if (auto ok = db::exec_batch(conn->get(), kMessagesTable); !ok) return db::db_fail(ok.error());
  // Spools made before these columns existed gain them; on a current table both fail harmlessly.
  (void)db::exec_batch(conn->get(), "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db::exec_batch(conn->get(), "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  if (auto ok = db::exec_batch(conn->get(), kWanSeenTable); !ok) return db::db_fail(ok.error());
  if (auto ok = db::exec_batch(conn->get(), kSetSchemaVersion); !ok) return db::db_fail(ok.error());
  return conn;
}

db::DbResult<void> enqueue(const fs::path& dir, std::string_view from_id, std::string_view body) {
  auto conn = open(dir);
  if (!conn) return db::db_fail(conn.error());
  auto stmt = db::prepare(conn->get(),
                          "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                          "VALUES (?1, ?2, ?3, ?4, 0)");
  if (!stmt) return db::db_fail(stmt.error());
  auto ok = stmt->bind_text(1, from_id)
                .and_then([&] { return stmt->bind_text(2, body); })
                .and_then([&] { return stmt->bind_int(3, static_cast<int64_t>(now_secs())); })
                .and_then([&] { return stmt->bind_int(4, 0); })
                .and_then([&] { return stmt->run(); });
  if (!ok) return ok;
  write_marker(dir);
  return {};
}

db::DbResult<void> purge_expired(sqlite3* conn) {
  return purge_expired(conn, static_cast<int64_t>(now_secs()));
}

db::DbResult<void> purge_expired(sqlite3* conn, int64_t now) {
  auto stmt =
      db::prepare(conn, "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!stmt) return db::db_fail(stmt.error());
  return stmt->bind_int(1, now).and_then([&] { return stmt->run(); });
}

db::DbResult<std::vector<SpoolMessage>> pending(const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return db::db_fail(conn.error());
  if (auto ok = purge_expired(conn->get()); !ok) return db::db_fail(ok.error());
  auto stmt = db::prepare(
      conn->get(), "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!stmt) return db::db_fail(stmt.error());
  std::vector<SpoolMessage> out;
  for (;;) {
    // A failed step is reported: a shortened list would pass for the whole spool.
    auto row = stmt->step();
    if (!row) return db::db_fail(row.error());
    if (!*row) break;
    auto id = stmt->i64(0);
    auto from = stmt->text(1);
    auto body = stmt->text(2);
    auto created = stmt->i64(3);
    if (!id || !from || !body || !created) continue;
    out.push_back({*id, std::move(*from), std::move(*body), *created});
  }
  return out;
}

db::DbResult<void> mark_delivered(const fs::path& dir, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  auto conn = open(dir);
  if (!conn) return db::db_fail(conn.error());
  if (auto ok = db::exec_batch(conn->get(), "BEGIN IMMEDIATE"); !ok) return ok;
  auto fail = [&](db::StoreDbError e) -> db::DbResult<void> {
    // Rolled back here rather than at close, so the write lock is given up at once.
    (void)db::exec_batch(conn->get(), "ROLLBACK");
    return db::db_fail(std::move(e));
  };
  auto stmt = db::prepare(conn->get(), "UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  for (int64_t id : ids) {
    auto ok = stmt->bind_int(1, id).and_then([&] { return stmt->run(); });
    if (!ok) return fail(ok.error());
    stmt->reset();
  }
  if (auto ok = db::exec_batch(conn->get(), "COMMIT"); !ok) return fail(ok.error());
  return {};
}

}  // namespace zor::spool

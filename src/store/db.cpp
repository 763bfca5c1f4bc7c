#include "store/db.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <thread>

#include "platform/env.hpp"
#include "platform/regfile.hpp"
#include "store/storevfs.hpp"

namespace zor::db {

namespace {

constexpr std::string_view kBusyTimeoutVar = "ZOR_REGISTRY_BUSY_TIMEOUT_MS";
constexpr int kWalCheckpointPages = 64;  // pages (of the file's page size) in the log before it is cut back

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The file's journal mode in lower case ("wal", "delete", ...).
std::optional<std::string> journal_mode(sqlite3* conn) {
  auto stmt = prepare(conn, "PRAGMA journal_mode");
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto mode = stmt->text(0);
  if (!mode) return std::nullopt;
  for (char& c : *mode) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return mode.value();
}

bool busy_or_locked(const StoreDbError& e) {
  return e.kind() == StoreDbKind::Sqlite &&
         (e.primary_code() == SQLITE_BUSY || e.primary_code() == SQLITE_LOCKED);
}

// SQLite counts the busy timeout in an int; a larger value would wrap negative and turn waiting off.
int busy_timeout_ms() {
  uint64_t ms = busy_timeout().count();
  return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

// Called after each commit that wrote to the log, with the log's length in pages. Once the log is
// long enough it is copied into the file and cut to nothing, but only if that needs no waiting: a
// reader or writer of another connection in the way leaves it to a later commit.
int truncate_long_wal(void*, sqlite3* conn, const char* schema, int pages) {
  if (pages < kWalCheckpointPages) return SQLITE_OK;
  sqlite3_busy_timeout(conn, 0);
  (void)sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn, busy_timeout_ms());
  return SQLITE_OK;
}

// The stores open a connection per operation. Checkpointing at every close cost three disk syncs and
// deleting the log; instead a close leaves the log as it is (every commit in it is synced already)
// and the log is cut back once it passes kWalCheckpointPages. The next open reads the log left
// behind to rebuild its index, so keeping it short keeps the open cheap. The log cannot just be
// restarted by SQLite's own checkpoint: that index rebuild forgets what was copied back already, so
// the log would grow for ever.
DbResult<void> bound_wal(sqlite3* conn) {
  if (int rc = sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); rc != SQLITE_OK) {
    return db_fail(StoreDbError::from_conn(conn, rc));
  }
  sqlite3_wal_hook(conn, truncate_long_wal, nullptr);
  return {};
}

}  // namespace

StoreDbError StoreDbError::sqlite(int extended_code, std::optional<std::string> message) {
  StoreDbError e(StoreDbKind::Sqlite);
  e.extended_code_ = extended_code;
  e.text_ = std::move(message);
  return e;
}

StoreDbError StoreDbError::from_conn(sqlite3* conn, int rc) {
  if (conn == nullptr) return sqlite(rc, std::nullopt);
  int extended = sqlite3_extended_errcode(conn);
  // A call that failed without leaving its code on the connection (a misuse) reports its own rc.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  const char* msg = sqlite3_errmsg(conn);
  return sqlite(extended, msg != nullptr ? std::optional<std::string>(msg) : std::nullopt);
}

StoreDbError StoreDbError::conversion(int column) {
  StoreDbError e(StoreDbKind::Conversion);
  e.column_ = column;
  return e;
}

StoreDbError StoreDbError::io(IoError error) {
  StoreDbError e(StoreDbKind::Io);
  e.text_ = error.message();
  return e;
}

std::string StoreDbError::message() const {
  switch (kind_) {
    case StoreDbKind::Sqlite:
      return text_ ? *text_ : std::string(sqlite3_errstr(extended_code_));
    case StoreDbKind::NoRow:
      return "query returned no rows";
    case StoreDbKind::Conversion:
      return fmt::format("invalid column type at index {}", column_);
    case StoreDbKind::Io:
      return text_.value_or(std::string());
  }
  return {};
}

DbResult<void> Statement::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return db_fail(StoreDbError::from_conn(conn_, rc));
  return {};
}

DbResult<void> Statement::bind_int(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return db_fail(StoreDbError::from_conn(conn_, rc));
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_fail(StoreDbError::from_conn(conn_, rc));
}

DbResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return db_fail(row.error());
    if (!*row) return {};
  }
}

DbResult<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT)
    return db_fail(StoreDbError::conversion(column));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  std::string value(bytes != nullptr ? bytes : "",
                    static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), column)));
  if (!env::is_utf8(value)) return db_fail(StoreDbError::conversion(column));
  return value;
}

DbResult<int64_t> Statement::i64(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) {
    return db_fail(StoreDbError::conversion(column));
  }
  return static_cast<int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

DbResult<uint32_t> Statement::u32(int column) const {
  auto v = i64(column);
  if (!v) return db_fail(v.error());
  if (*v < 0 || *v > static_cast<int64_t>(UINT32_MAX)) return db_fail(StoreDbError::conversion(column));
  return static_cast<uint32_t>(*v);
}

Millis busy_timeout() {
  auto raw = env::get(kBusyTimeoutVar);
  if (!raw) return kDefaultBusyTimeout;
  auto ms = parse_u64(*raw);
  if (!ms || *ms == 0) return kDefaultBusyTimeout;
  return Millis(*ms);
}

DbResult<void> configure_store_db(sqlite3* conn) {
  return configure_store_db(conn, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

DbResult<void> configure_store_db(sqlite3* conn, const Sleeper& sleep) {
  if (int rc = sqlite3_busy_timeout(conn, busy_timeout_ms()); rc != SQLITE_OK) {
    return db_fail(StoreDbError::from_conn(conn, rc));
  }
  // A file already in WAL mode stays so; asking again would wait on the other connections for nothing.
  if (auto mode = journal_mode(conn); mode && *mode == "wal") return {};
  // Switching the journal mode needs the file to itself; other connections may hold it briefly.
  for (int n = 0; n < kWalAttempts; ++n) {
    auto done = exec_batch(conn, "PRAGMA journal_mode = 'WAL'");
    if (done) return {};
    if (!busy_or_locked(done.error())) return db_fail(done.error());
    sleep(std::chrono::milliseconds(n % 10 + 5));
  }
  // Still busy after every attempt: go on in whatever journal mode the file has.
  return {};
}

DbResult<Connection> open_store_file(const fs::path& file) {
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, kFlags, storevfs::name());
  if (rc == SQLITE_CANTOPEN) {
    // Made here only when missing: SQLite would create it with the umask's mode, and state files
    // are owner-only.
    sqlite3_close_v2(raw);
    raw = nullptr;
    (void)regfile::open(file, O_WRONLY | O_CREAT | O_EXCL);
    rc = sqlite3_open_v2(file.c_str(), &raw, kFlags | SQLITE_OPEN_CREATE, storevfs::name());
  }
  Connection conn(raw);
  if (rc != SQLITE_OK) return db_fail(StoreDbError::from_conn(raw, rc));
  if (auto ok = configure_store_db(conn.get()); !ok) return db_fail(ok.error());
  if (auto ok = bound_wal(conn.get()); !ok) return db_fail(ok.error());
  return conn;
}

DbResult<void> exec_batch(sqlite3* conn, const char* sql) {
  int rc = sqlite3_exec(conn, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return db_fail(StoreDbError::from_conn(conn, rc));
  return {};
}

DbResult<Statement> prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return db_fail(StoreDbError::from_conn(conn, rc));
  }
  return Statement(conn, stmt);
}

}  // namespace zor::db

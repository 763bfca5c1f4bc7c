// SQLite store connections: what every connection of the message spool, the notification store and
// the agent registry goes through right after it is opened (busy timeout, write-ahead log), the
// error all their operations report, and thin owners of connections and prepared statements.
// Nothing is cached or shared: a Connection is opened without SQLite's per-connection mutex and is
// used by one thread at a time; a Statement belongs to the thread of its connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/ioerror.hpp"

namespace zor::db {

namespace fs = std::filesystem;

enum class StoreDbKind { Sqlite, NoRow, Conversion, Io };

class StoreDbError {
 public:
  // A failing SQLite call: its extended result code (the primary code is its low byte) and
  // SQLite's message, when there is one.
  static StoreDbError sqlite(int extended_code, std::optional<std::string> message);
  // The last error of a connection, right after a call on it returned rc.
  static StoreDbError from_conn(sqlite3* conn, int rc);
  static StoreDbError no_row() { return StoreDbError(StoreDbKind::NoRow); }
  static StoreDbError conversion(int column);
  static StoreDbError io(IoError error);

  StoreDbKind kind() const { return kind_; }
  int primary_code() const { return extended_code_ & 0xff; }
  int extended_code() const { return extended_code_; }
  int column() const { return column_; }
  std::string message() const;

 private:
  explicit StoreDbError(StoreDbKind kind) : kind_(kind) {}

  StoreDbKind kind_;
  int extended_code_ = 0;
  int column_ = -1;
  std::optional<std::string> text_;
};

template <class T>
using DbResult = Expected<T, StoreDbError>;

inline tl::unexpected<StoreDbError> db_fail(StoreDbError e) {
  return tl::unexpected<StoreDbError>(std::move(e));
}

// An open connection; closing it rolls back a transaction still open on it.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* conn) : conn_(conn) {}
  sqlite3* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  struct Close {
    void operator()(sqlite3* c) const { sqlite3_close_v2(c); }
  };
  std::unique_ptr<sqlite3, Close> conn_;
};

// A prepared statement with positional parameters ?1, ?2, ...; indexes below are SQLite's (1-based
// for parameters, 0-based for columns).
class Statement {
 public:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  DbResult<void> bind_text(int index, std::string_view text);
  DbResult<void> bind_int(int index, int64_t value);
  // True while a row is ready, false once the statement is done.
  DbResult<bool> step();
  // Steps a statement that returns no rows to its end.
  DbResult<void> run();
  // Makes the statement ready to run again; bindings are kept until bound anew.
  void reset() { sqlite3_reset(stmt_.get()); }

  // Column readers of the current row; a value of another type is a Conversion failure.
  DbResult<std::string> text(int column) const;  // TEXT holding valid UTF-8
  DbResult<int64_t> i64(int column) const;       // INTEGER
  DbResult<uint32_t> u32(int column) const;      // INTEGER from 0 to 4,294,967,295

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* conn_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

using Millis = std::chrono::duration<uint64_t, std::milli>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline constexpr Millis kDefaultBusyTimeout{5000};
inline constexpr int kWalAttempts = 200;

// ZOR_REGISTRY_BUSY_TIMEOUT_MS as an unsigned decimal count of milliseconds; unset, not Unicode,
// unparsable, overflowing or 0 give 5 seconds. Reads the environment on every call.
Millis busy_timeout();

// Sets the busy timeout (clamped to SQLite's int range) and, unless it is in WAL mode already,
// switches the file to the write-ahead log, retrying up to 200 times while the file is BUSY or
// LOCKED; running out of attempts is not a failure. The caller keeps the connection. The sleeper stands in
// for the pause between attempts.
DbResult<void> configure_store_db(sqlite3* conn);
DbResult<void> configure_store_db(sqlite3* conn, const Sleeper& sleep);

// Opens one store file: creates it owner-only when missing (never through a link), opens it
// read-write with URI names accepted and without the per-connection mutex, then configures it.
// Its close leaves the write-ahead log behind (each commit in it synced already); a commit that
// finds the log long copies it back and cuts it, when no other connection is in the way.
// The file's folder must exist; making it is the store's own step.
DbResult<Connection> open_store_file(const fs::path& file);

// Runs SQL text as one batch (schema, BEGIN IMMEDIATE, COMMIT, ROLLBACK).
DbResult<void> exec_batch(sqlite3* conn, const char* sql);

DbResult<Statement> prepare(sqlite3* conn, std::string_view sql);

}  // namespace zor::db

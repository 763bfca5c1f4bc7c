// The message spool: text messages for a recipient that cannot take them now, kept in `spool.db`
// in the recipient's directory (an agent's perch, or a hosted shell's folder). Every call opens its
// own connection, works and closes it, so any thread and any number of processes may use one spool
// at a time; marking a batch delivered is one write transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace zor::spool {

namespace fs = std::filesystem;

inline constexpr std::string_view kSpoolFile = "spool.db";
// Written empty beside the database after every enqueue; its existence is the signal.
inline constexpr std::string_view kMarkerFile = ".has-messages";

struct SpoolMessage {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;  // Unix seconds

  bool operator==(const SpoolMessage&) const = default;
};

// Creates the directory when nothing is at its path, opens and prepares `spool.db` and makes sure
// both tables (and the delivered/deferred columns of an older messages table) exist.
db::DbResult<db::Connection> open(const fs::path& dir);

// Stores one message and then writes the marker; a failed insert writes no marker.
db::DbResult<void> enqueue(const fs::path& dir, std::string_view from_id, std::string_view body);

// Deletes expired messages, then lists the undelivered ones, lowest id first. Rows whose columns do
// not read as their types are left out.
db::DbResult<std::vector<SpoolMessage>> pending(const fs::path& dir);

// Marks every listed id delivered, all or none; an empty list does not open the spool.
db::DbResult<void> mark_delivered(const fs::path& dir, std::span<const int64_t> ids);

// Deletes messages with a lifetime whose end lies strictly before now (seconds).
db::DbResult<void> purge_expired(sqlite3* conn);
db::DbResult<void> purge_expired(sqlite3* conn, int64_t now);

// Whole seconds since 1970-01-01 00:00:00 UTC; a clock before then counts as 0.
uint64_t now_secs();

}  // namespace zor::spool

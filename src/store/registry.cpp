/*
 * Reads and cleans a SQLite table that maps agent ids to addresses and process ids. Each operation
 * goes through open(), which also creates the table, so a fresh folder behaves like an empty
 * registry. Lookups flatten errors into an absent value, while remove and prune report them. prune
 * works in three phases: read all rows, judge them, delete the stale ones.
 */
#include "store/registry.hpp"

#include <utility>
#include <vector>

#include "platform/dirs.hpp"
#include "store/info.hpp"

namespace zor::store::registry {

namespace {

// Agents create the same table when they register; the text is kept as it always was.
constexpr const char* kAgentsTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

}  // namespace

db::DbResult<db::Connection> open(const fs::path& dir) {
  // A folder that cannot be made shows up as the file failing to open.
  (void)dirs::create_all(dir);
  auto conn = db::open_store_file(dir / kRegistryFile);
  if (!conn) return conn;
  if (auto ok = db::exec_batch(conn->get(), kAgentsTable); !ok) return db::db_fail(ok.error());
  return conn;
}

std::optional<uint32_t> pid_of(std::string_view agent, const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return std::nullopt;
  auto stmt = db::prepare(conn->get(), "SELECT pid FROM agents WHERE id = ?1");
  // A failed step and a missing row both end here as absent.
  if (!stmt || !stmt->bind_text(1, agent) || !stmt->step().value_or(false)) return std::nullopt;
  auto pid = stmt->u32(0);
  return pid ? std::optional<uint32_t>(*pid) : std::nullopt;
}

std::optional<std::string> lookup_address(std::string_view agent, const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return std::nullopt;
  auto stmt = db::prepare(conn->get(), "SELECT address FROM agents WHERE id = ?1");
  if (!stmt || !stmt->bind_text(1, agent) || !stmt->step().value_or(false)) return std::nullopt;
  auto address = stmt->text(0);
  return address ? std::optional<std::string>(std::move(*address)) : std::nullopt;
}

// The outcome of the prune is ignored, so a failed cleanup does not block the lookup, which opens
// a connection of its own.
std::optional<std::string> address_of(std::string_view agent, const fs::path& dir) {
  (void)prune(dir);
  return lookup_address(agent, dir);
}

db::DbResult<void> remove(std::string_view agent, const fs::path& dir) {
  auto conn = open(dir);
  if (!conn) return db::db_fail(conn.error());
  auto stmt = db::prepare(conn->get(), "DELETE FROM agents WHERE id = ?1");
  if (!stmt) return db::db_fail(stmt.error());
  // The delete runs only if the bind succeeded.
  return stmt->bind_text(1, agent).and_then([&] { return stmt->run(); });
}

db::DbResult<void> prune(const fs::path& dir) {
  return prune(dir,
               [&](std::string_view agent, uint32_t pid) { return info::is_agent_online(agent, pid, dir); });
}

db::DbResult<void> prune(const fs::path& dir, const std::function<bool(std::string_view, uint32_t)>& online) {
  auto conn = open(dir);
  if (!conn) return db::db_fail(conn.error());
  auto read = db::prepare(conn->get(), "SELECT id, pid FROM agents");
  if (!read) return db::db_fail(read.error());
  // Rows are copied out and the select is stepped to its end before judging starts, so the
  // callback never runs in the middle of an open read.
  std::vector<std::pair<std::string, uint32_t>> rows;
  for (;;) {
    // A failed read is reported and nothing is deleted, rather than pruning part of the table as all.
    auto more = read->step();
    if (!more) return db::db_fail(more.error());
    if (!*more) break;
    auto id = read->text(0);
    auto pid = read->u32(1);
    // A row whose id or pid cannot be read is skipped: it is neither judged nor deleted.
    if (id && pid) rows.emplace_back(std::move(*id), *pid);
  }
  std::vector<std::pair<std::string, uint32_t>> stale;
  for (auto& row : rows) {
    // Moving empties the entry in rows, which is not used again after this loop.
    if (!online(row.first, row.second)) stale.push_back(std::move(row));
  }
  // Only the registration that was judged goes: an agent that registered again meanwhile stays.
  auto del = db::prepare(conn->get(), "DELETE FROM agents WHERE id = ?1 AND pid = ?2");
  if (!del) return db::db_fail(del.error());
  for (const auto& [id, pid] : stale) {
    // If "bob" was judged with pid 40 and has since registered with pid 41, this matches no row
    // and the new registration survives.
    auto ok = del->bind_text(1, id)
                  .and_then([&] { return del->bind_int(2, static_cast<int64_t>(pid)); })
                  .and_then([&] { return del->run(); });
    // The first failure ends the pass; deletions made before it are not undone here.
    if (!ok) return ok;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the next round.
    del->reset();
  }
  return {};
}

}  // namespace zor::store::registry

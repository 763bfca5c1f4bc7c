/*
 * Drives the message spool, a SQLite database named spool.db in a folder, by writing with enqueue,
 * retiring messages with mark_delivered and reading back what is left with pending. Raw SQL, run
 * on a connection of its own, sets up states those calls do not produce here: triggers that refuse
 * a write, rows with old times, an earlier table layout. The SpoolProcesses tests run helper
 * processes on the same folder, to check that overlapping writers, overlapping marks and a killed
 * writer lose nothing. Each test works in its own temporary folder, so they share no spool.
 */
#include "store/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "store/child.hpp"
#include "store/procs.hpp"
#include "support/support.hpp"

namespace zor::spool {
namespace {

using zor::testing::TempDir;

// Opening also creates the tables, so a test can run SQL on `messages` in a folder where nothing
// was enqueued yet.
db::Connection conn_of(const fs::path& dir) {
  auto conn = open(dir);
  EXPECT_TRUE(conn) << conn.error().message();
  return std::move(*conn);
}

// The connection closes on return, so later spool calls meet the change as something already
// stored. A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
void exec(const fs::path& dir, const std::string& sql) {
  auto conn = conn_of(dir);
  auto ok = db::exec_batch(conn.get(), sql.c_str());
  ASSERT_TRUE(ok) << ok.error().message();
}

std::vector<std::string> bodies(const std::vector<SpoolMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.body);
  return out;
}

// A failed listing gives "<error>" and not an empty list, so it cannot pass where a test expects
// no messages.
std::vector<std::string> pending_bodies(const fs::path& dir) {
  auto got = pending(dir);
  EXPECT_TRUE(got) << got.error().message();
  return got ? bodies(*got) : std::vector<std::string>{"<error>"};
}

TEST(Spool, SchemaAsStored) {
  TempDir tmp;
  auto conn = conn_of(tmp.path());
  // sqlite_master keeps the text of the column list as it was written, spaces and line breaks
  // included. Reindenting the statement in the spool's code is therefore enough to fail this test.
  // A missing table shows up as an empty string in the comparison.
  auto stmt =
      db::prepare(conn.get(), "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::map<std::string, std::string> got;
  while (stmt->step().value_or(false)) got[*stmt->text(0)] = *stmt->text(1);
  EXPECT_EQ(got["messages"],
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  EXPECT_EQ(got["wan_seen"],
            "CREATE TABLE wan_seen (\n"
            "            op_id TEXT PRIMARY KEY,\n"
            "            at_ms INTEGER NOT NULL\n"
            "        )");
}

TEST(Spool, EnqueueListMark) {
  TempDir tmp;
  // Neither level exists, so the parent has to be made as well.
  auto dir = tmp.path() / "a" / "b";
  // Listing a spool that does not exist yet makes it.
  EXPECT_EQ(pending_bodies(dir), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(dir / "spool.db"));

  // Old content in the marker shows that enqueue truncates it: leaving an existing marker alone
  // would keep "stale".
  zor::testing::write_file(dir / ".has-messages", "stale");
  // Taken before the first enqueue and compared with a second reading after the last. Times are
  // whole seconds, so both bounds must allow equality.
  uint64_t before = now_secs();
  ASSERT_TRUE(enqueue(dir, "quill", "A"));
  // An empty sender is accepted and comes back as an empty string.
  ASSERT_TRUE(enqueue(dir, "", "B"));
  ASSERT_TRUE(enqueue(dir, "wren", "C"));
  EXPECT_EQ(zor::testing::read_file(dir / ".has-messages"), "");

  auto all = pending(dir);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(bodies(*all), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_LT((*all)[0].id, (*all)[1].id);
  EXPECT_LT((*all)[1].id, (*all)[2].id);
  EXPECT_EQ((*all)[0].from_id, "quill");
  EXPECT_EQ((*all)[1].from_id, "");
  EXPECT_GE((*all)[0].created_at, static_cast<int64_t>(before));
  EXPECT_LE((*all)[2].created_at, static_cast<int64_t>(now_secs()));

  const int64_t mark[] = {(*all)[1].id, 999};  // an id without a row changes nothing
  ASSERT_TRUE(mark_delivered(dir, mark));
  EXPECT_EQ(pending_bodies(dir), (std::vector<std::string>{"A", "C"}));

  // A new message after a delivered one still gets a higher id (never reused).
  ASSERT_TRUE(enqueue(dir, "quill", "D"));
  auto now = pending(dir);
  ASSERT_TRUE(now);
  EXPECT_GT(now->back().id, (*all)[2].id);
}

TEST(Spool, EmptyMarkTouchesNothing) {
  TempDir tmp;
  auto dir = tmp.path() / "missing";
  // With no ids the call has to succeed without opening the spool, since opening would create the
  // folder.
  ASSERT_TRUE(mark_delivered(dir, {}));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Spool, FailedEnqueueWritesNoMarker) {
  TempDir tmp;
  // The spool is opened here to add the trigger, which must not create the marker either. The text
  // given to RAISE is what the enqueue error carries as its message.
  exec(tmp.path(),
       "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  auto ok = enqueue(tmp.path(), "quill", "A");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "no room");
  EXPECT_FALSE(fs::exists(tmp.path() / ".has-messages"));
}

TEST(Spool, FailingUpdateMarksNone) {
  TempDir tmp;
  for (const char* b : {"A", "B", "C"}) ASSERT_TRUE(enqueue(tmp.path(), "quill", b));
  auto all = pending(tmp.path());
  // Only C is refused, and C is last in the list of ids. Marks already made for A and B have to be
  // rolled back with it, which is why all three are still pending afterwards.
  exec(tmp.path(),
       "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.body = 'C' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const int64_t ids[] = {(*all)[0].id, (*all)[1].id, (*all)[2].id};
  auto ok = mark_delivered(tmp.path(), ids);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "refused");
  EXPECT_EQ(pending_bodies(tmp.path()), (std::vector<std::string>{"A", "B", "C"}));
  // The failed batch left no transaction or lock behind.
  const int64_t first[] = {(*all)[0].id};
  EXPECT_TRUE(mark_delivered(tmp.path(), first));
}

TEST(Spool, Expiry) {
  TempDir tmp;
  const int64_t now = 1'000'000;
  // `age` is how many seconds before `now` the row was created, so created_at is now - age.
  struct Row {
    const char* body;
    int64_t age;
    int64_t ttl;
    int delivered;
    bool survives;
  };
  // A row goes when its ttl is not 0 and created_at + ttl is below now. Age 100 with ttl 60 ends
  // at 999,960 and goes, delivered or not; age 60 with ttl 60 ends at exactly 1,000,000 and stays.
  // A ttl of 0 keeps even a row created at time 0.
  const Row rows[] = {
      {"ends-before-now", 100, 60, 0, false},
      {"delivered-ends-before-now", 100, 60, 1, false},
      {"ends-exactly-now", 60, 60, 0, true},
      {"never-expires", 1'000'000, 0, 0, true},
      {"fresh", 0, 60, 0, true},
  };
  for (const auto& r : rows) {
    // The body is pasted into the SQL unescaped, so the names in the table above must not contain
    // a single quote.
    exec(tmp.path(), fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) "
                                 "VALUES ('x', '{}', {}, {}, {})",
                                 r.body, now - r.age, r.ttl, r.delivered));
  }
  auto conn = conn_of(tmp.path());
  ASSERT_TRUE(purge_expired(conn.get(), now));
  // Read with plain SQL because pending would purge by the real clock, to which "fresh" expired
  // long ago. For the same reason this test relies on open not purging: the spool is opened again
  // for each row inserted.
  auto stmt = db::prepare(conn.get(), "SELECT body FROM messages");
  std::vector<std::string> left;
  while (stmt->step().value_or(false)) left.push_back(*stmt->text(0));
  for (const auto& r : rows) {
    EXPECT_EQ(std::count(left.begin(), left.end(), r.body), r.survives ? 1 : 0) << r.body;
  }

  // Listing purges against the real clock.
  exec(tmp.path(), fmt::format("INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                               "VALUES ('x', 'old', {}, 60)",
                               static_cast<int64_t>(now_secs()) - 100));
  // This row's 60 seconds ran out 40 seconds ago. Other rows may still be listed, such as
  // "never-expires", so only "old" is counted.
  auto listed = pending_bodies(tmp.path());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "old"), 0);
}

TEST(Spool, UnreadableRowsAreSkippedButStepFailuresReported) {
  TempDir tmp;
  ASSERT_TRUE(enqueue(tmp.path(), "quill", "A"));
  // An INTEGER column in SQLite still stores text that does not look like a number, so the row
  // goes in and fails only when created_at is read as an integer.
  exec(tmp.path(), "INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'bad', 'soon')");
  ASSERT_TRUE(enqueue(tmp.path(), "quill", "C"));
  EXPECT_EQ(pending_bodies(tmp.path()), (std::vector<std::string>{"A", "C"}));

  // A spool whose messages fail while being read gives an error, not a short list.
  TempDir broken;
  // A view stands in for the table so that producing a row can fail: abs of the smallest 64-bit
  // integer has no 64-bit result, and SQLite raises an overflow. The INSTEAD OF trigger lets a
  // DELETE on the view succeed, as the purge would otherwise fail first with a different error.
  exec(broken.path(),
       "DROP TABLE messages;"
       "CREATE VIEW messages AS SELECT 1 AS id, 'x' AS from_id, 'a' AS body, 0 AS created_at, "
       "0 AS ttl_seconds, 0 AS delivered UNION ALL SELECT abs(-9223372036854775807 - 1), 'x', 'b', 0, 0, 0;"
       "CREATE TRIGGER keep INSTEAD OF DELETE ON messages BEGIN SELECT 1; END;");
  auto got = pending(broken.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "integer overflow");
}

TEST(Spool, OlderSchemaGainsColumns) {
  TempDir tmp;
  {
    // Opened below the spool's own layer, since open would already create the current tables. The
    // block closes this connection before the spool is opened normally.
    auto file = tmp.path() / "spool.db";
    auto conn = db::open_store_file(file);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        db::exec_batch(conn->get(),
                       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                       "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
                       "DEFAULT 0);"
                       "INSERT INTO messages (from_id, body, created_at) VALUES ('q', 'old', 5);"));
  }
  // Created at second 5 but with ttl 0, so the purge done by listing leaves it alone.
  EXPECT_EQ(pending_bodies(tmp.path()), std::vector<std::string>{"old"});
  auto conn = conn_of(tmp.path());
  auto stmt = db::prepare(conn.get(), "SELECT delivered, deferred FROM messages");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->i64(0).value_or(-1), 0);
  EXPECT_EQ(stmt->i64(1).value_or(-1), 0);
}

TEST(Spool, OpenFailsOnAFileInPlaceOfTheFolder) {
  TempDir tmp;
  auto dir = tmp.path() / "plain-file";
  zor::testing::write_file(dir, "x");
  // The kind of error tells the two cases apart: Sqlite when the folder itself is a file, Io when
  // one of its parents is.
  auto ok = enqueue(dir, "q", "A");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind(), db::StoreDbKind::Sqlite);
  auto nested = enqueue(dir / "below", "q", "A");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind(), db::StoreDbKind::Io);
}

TEST(SpoolProcesses, ConcurrentWritersLoseNothing) {
  TempDir tmp;
  constexpr int kWriters = 8;
  constexpr int kEach = 40;
  std::vector<std::vector<std::string>> cmds;
  for (int w = 0; w < kWriters; ++w) {
    cmds.push_back(
        {"store-spool-enqueue", tmp.path().string(), "w" + std::to_string(w), std::to_string(kEach)});
  }
  EXPECT_EQ(zor::testing::run_helpers(cmds), std::vector<int>(kWriters, 0));
  auto all = pending(tmp.path());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), static_cast<size_t>(kWriters * kEach));
  // Each writer's messages arrive in the order it sent them.
  std::map<std::string, int> next;
  for (const auto& m : *all) {
    // Counts from 0 for each sender, so writer w3 must show "w3-0", "w3-1" and so on up to
    // "w3-39". Writers may interleave freely, but a lost, repeated or swapped message breaks its
    // sender's count.
    EXPECT_EQ(m.body, m.from_id + "-" + std::to_string(next[m.from_id]++));
  }
}

TEST(SpoolProcesses, OverlappingMarksBothSucceed) {
  TempDir tmp;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(enqueue(tmp.path(), "q", std::to_string(i)));
  auto all = pending(tmp.path());
  ASSERT_TRUE(all);
  std::vector<std::string> low{"store-spool-mark", tmp.path().string()};
  std::vector<std::string> high = low;
  // `low` gets messages 0 to 39 and `high` 20 to 59. Together they cover all 60, while 20 to 39
  // are marked by both, and the three rounds repeat every mark. Marking a delivered message again
  // must therefore succeed.
  for (size_t i = 0; i < all->size(); ++i) {
    if (i < 40) low.push_back(std::to_string((*all)[i].id));
    if (i >= 20) high.push_back(std::to_string((*all)[i].id));
  }
  std::vector<std::vector<std::string>> cmds;
  for (int round = 0; round < 3; ++round) {
    cmds.push_back(low);
    cmds.push_back(high);
  }
  EXPECT_EQ(zor::testing::run_helpers(cmds), std::vector<int>(cmds.size(), 0));
  EXPECT_EQ(pending_bodies(tmp.path()), std::vector<std::string>{});
}

// Closes leave the write-ahead log in place; each open must still find every message in it, and the
// log must be cut back rather than grow with every message ever sent.
TEST(SpoolLog, StaysShortAcrossOpensAndAfterAReaderHeldItBack) {
  TempDir tmp;
  // A missing log counts as length 0, which is within the bound.
  auto log_size = [&] {
    std::error_code ec;
    auto size = fs::file_size(tmp.path() / "spool.db-wal", ec);
    return ec ? uintmax_t{0} : size;
  };
  constexpr uintmax_t kBound = 512 * 1024;  // bytes: comfortably above the cut-back length
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(enqueue(tmp.path(), "q", std::to_string(i)));
  EXPECT_LT(log_size(), kBound);

  // A reader of another connection keeps the log from being cut; enqueues go on without waiting
  // for it, and once it is gone the log is cut back again.
  auto reader = conn_of(tmp.path());
  // BEGIN alone takes no snapshot in SQLite; the SELECT does, and the open transaction then holds
  // it until COMMIT.
  ASSERT_TRUE(db::exec_batch(reader.get(), "BEGIN; SELECT count(*) FROM messages;"));
  // Waiting for the reader would take the whole busy timeout: one far longer than any enqueue on a
  // loaded machine.
  zor::testing::ScopedEnv env;
  env.set("ZOR_REGISTRY_BUSY_TIMEOUT_MS", "60000");
  for (int i = 150; i < 210; ++i) {
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(enqueue(tmp.path(), "q", std::to_string(i)));
    // An enqueue that waited for the reader would take the full 60 seconds set above, so a limit
    // of 30 separates waiting from mere slowness.
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << i;
  }
  ASSERT_TRUE(db::exec_batch(reader.get(), "COMMIT"));
  // The log is cut by later enqueues, not by the reader leaving, so some have to follow the
  // COMMIT.
  for (int i = 210; i < 240; ++i) ASSERT_TRUE(enqueue(tmp.path(), "q", std::to_string(i)));
  EXPECT_LT(log_size(), kBound);

  auto got = pending_bodies(tmp.path());
  ASSERT_EQ(got.size(), 240u);
  for (int i = 0; i < 240; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
}

TEST(SpoolProcesses, AWriterKilledMidEnqueueLosesNoReturnedMessage) {
  TempDir tmp;
  zor::testing::Child feeder({"store-spool-feed", tmp.path().string(), "f"});
  ASSERT_GT(feeder.pid(), 0);
  int told = -1;
  // `told` is the number in the last line read, -1 before the first. Reading up to 60 makes sure
  // the kill lands on a writer that is well under way.
  while (told < 60) {
    auto line = feeder.read_line();
    ASSERT_FALSE(line.empty()) << "the feeder stopped";
    told = std::stoi(line);
  }
  feeder.kill_now();
  // Waiting first means the feeder can print nothing more, so the loop below drains a fixed
  // remainder and ends at the empty line.
  feeder.wait();
  // Lines already in the pipe were printed after their enqueue returned: those count too.
  for (auto line = feeder.read_line(); !line.empty(); line = feeder.read_line()) told = std::stoi(line);

  auto got = pending_bodies(tmp.path());
  // Every returned enqueue is there, in order; one more may have committed before it was told.
  ASSERT_GE(got.size(), static_cast<size_t>(told + 1));
  // Numbers start at 0, so told = 60 means 61 enqueues returned, and 62 messages is the most there
  // can be.
  ASSERT_LE(got.size(), static_cast<size_t>(told + 2));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "f-" + std::to_string(i));
}

}  // namespace
}  // namespace zor::spool

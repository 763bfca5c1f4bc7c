#include "store/db.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace zor::db {
namespace {

using std::chrono::milliseconds;
using zor::testing::ScopedEnv;
using zor::testing::TempDir;

int64_t query_i64(sqlite3* conn, const char* sql) {
  auto stmt = prepare(conn, sql);
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  return stmt->i64(0).value_or(-1);
}

// A connection that skips configure_store_db, standing for another program using the file.
Connection raw_open(const fs::path& file) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  return Connection(raw);
}

std::string journal_mode(sqlite3* conn) {
  auto stmt = prepare(conn, "PRAGMA journal_mode");
  EXPECT_TRUE(stmt && stmt->step().value_or(false));
  return stmt->text(0).value_or("?");
}

TEST(BusyTimeout, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    uint64_t want_ms;
  };
  const Case cases[] = {
      {std::nullopt, 5000},
      {"", 5000},
      {"0", 5000},
      {"-1", 5000},
      {" 250", 5000},
      {"250ms", 5000},
      {"+", 5000},
      {"++250", 5000},
      {"\xff", 5000},
      {"18446744073709551616", 5000},
      {"250", 250},
      {"+250", 250},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.value) {
      env.set("ZOR_REGISTRY_BUSY_TIMEOUT_MS", *c.value);
    } else {
      env.unset("ZOR_REGISTRY_BUSY_TIMEOUT_MS");
    }
    EXPECT_EQ(busy_timeout().count(), c.want_ms) << (c.value ? *c.value : "unset");
  }
}

TEST(ConfigureStoreDb, TimeoutIsSetAndClampedToSqliteRange) {
  TempDir dir;
  const std::pair<const char*, int64_t> cases[] = {
      {"250", 250}, {"2147483648", 2147483647}, {"18446744073709551615", 2147483647}};
  for (auto [value, want] : cases) {
    ScopedEnv env;
    env.set("ZOR_REGISTRY_BUSY_TIMEOUT_MS", value);
    auto conn = open_store_file(dir.path() / "t.db");
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(query_i64(conn->get(), "PRAGMA busy_timeout"), want) << value;
  }
}

TEST(ConfigureStoreDb, FreshFileSwitchesToWalAtOnceAndIsOwnerOnly) {
  TempDir dir;
  auto file = dir.path() / "fresh.db";
  std::vector<milliseconds> sleeps;
  auto first = raw_open(file);
  ASSERT_TRUE(configure_store_db(first.get(), [&](milliseconds d) { sleeps.push_back(d); }));
  EXPECT_EQ(journal_mode(first.get()), "wal");
  auto second = raw_open(file);
  ASSERT_TRUE(configure_store_db(second.get(), [&](milliseconds d) { sleeps.push_back(d); }));
  EXPECT_EQ(journal_mode(second.get()), "wal");
  EXPECT_TRUE(sleeps.empty());

  // Made by open_store_file under a permissive umask: still 0600, and so are SQLite's side files.
  mode_t old = ::umask(022);
  auto conn = open_store_file(dir.path() / "private.db");
  ::umask(old);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(exec_batch(conn->get(), "CREATE TABLE t (x)"));
  for (const char* name : {"private.db", "private.db-wal", "private.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(ConfigureStoreDb, LockedFileRetriesAndThenGoesOn) {
  ScopedEnv env;
  env.set("ZOR_REGISTRY_BUSY_TIMEOUT_MS", "1");
  TempDir dir;
  auto file = dir.path() / "locked.db";
  auto holder = raw_open(file);
  ASSERT_TRUE(exec_batch(holder.get(), "BEGIN EXCLUSIVE; CREATE TABLE t (x);"));

  // Held for the whole time: 200 attempts, each followed by a sleep of 5..14 ms in turn.
  std::vector<milliseconds> sleeps;
  auto conn = raw_open(file);
  ASSERT_TRUE(configure_store_db(conn.get(), [&](milliseconds d) { sleeps.push_back(d); }));
  ASSERT_EQ(sleeps.size(), 200u);
  milliseconds total{0};
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], milliseconds(5 + i % 10)) << i;
    total += sleeps[i];
  }
  EXPECT_EQ(total, milliseconds(1900));

  // Held briefly: the lock goes during the third sleep, the fourth attempt succeeds, no more sleeps.
  sleeps.clear();
  auto brief = raw_open(file);
  auto ok = configure_store_db(brief.get(), [&](milliseconds d) {
    sleeps.push_back(d);
    if (sleeps.size() == 3) {
      ASSERT_TRUE(exec_batch(holder.get(), "COMMIT"));
    }
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(5), milliseconds(6), milliseconds(7)}));
  EXPECT_EQ(journal_mode(brief.get()), "wal");
}

TEST(ConfigureStoreDb, OtherFailureReturnsAtOnce) {
  TempDir dir;
  auto file = dir.path() / "garbage.db";
  zor::testing::write_file(file, std::string(4096, 'x'));
  std::vector<milliseconds> sleeps;
  auto conn = raw_open(file);
  auto ok = configure_store_db(conn.get(), [&](milliseconds d) { sleeps.push_back(d); });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().kind(), StoreDbKind::Sqlite);
  EXPECT_EQ(ok.error().primary_code(), SQLITE_NOTADB);
  EXPECT_EQ(ok.error().message(), "file is not a database");
  EXPECT_TRUE(sleeps.empty());

  auto opened = open_store_file(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().primary_code(), SQLITE_NOTADB);
}

// However a store's folder is named (through a linked folder, with "..", as it stands), it is one
// store: the same rows, the same log beside the file, and one writer at a time. So is a link at the
// file's own name, opened while the file is open under its own.
TEST(OpenStoreFile, EveryNameOfAStoreOpensOneStore) {
  ScopedEnv env;
  env.set("ZOR_REGISTRY_BUSY_TIMEOUT_MS", "1");
  TempDir dir;
  const auto real = dir.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir.path() / "linked");

  auto writer = open_store_file(dir.path() / "linked" / "s.db");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(exec_batch(writer->get(), "CREATE TABLE t (x); INSERT INTO t VALUES (7);"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real / "s.db-wal")));

  for (const auto& name : {real / "s.db", real / ".." / "linked" / "s.db"}) {
    auto other = open_store_file(name);
    ASSERT_TRUE(other) << name;
    EXPECT_EQ(query_i64(other->get(), "SELECT x FROM t"), 7) << name;
    ASSERT_TRUE(exec_batch(writer->get(), "BEGIN IMMEDIATE"));
    auto second = exec_batch(other->get(), "BEGIN IMMEDIATE");
    ASSERT_FALSE(second) << name;
    EXPECT_EQ(second.error().primary_code(), SQLITE_BUSY) << name;
    ASSERT_TRUE(exec_batch(writer->get(), "COMMIT"));
  }

  fs::create_symlink(real / "s.db", real / "linked.db");
  auto linked = open_store_file(real / "linked.db");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(query_i64(linked->get(), "SELECT x FROM t"), 7);
  ASSERT_TRUE(exec_batch(linked->get(), "INSERT INTO t VALUES (8)"));
  EXPECT_EQ(query_i64(writer->get(), "SELECT count(*) FROM t"), 2);
  EXPECT_FALSE(fs::exists(real / "linked.db-wal"));
}

// A connection that is the first to open a store rebuilds the log's index from the log itself.
// Every commit left in the log comes back, however long the log, and frames left behind from
// before the log restarted never do.
TEST(OpenStoreFile, ReopeningReplaysTheLogLeftBehind) {
  TempDir dir;
  const auto file = dir.path() / "s.db";
  constexpr int kRows = 600;  // of about 4 KB each: a log of several megabytes
  const std::string letter_of_k = "substr(replace(hex(zeroblob(2000)), '0', char(65 + k % 26)), 1, 4000)";
  const std::string count_intact = "SELECT count(*) FROM t WHERE v = " + letter_of_k;
  {
    auto writer = open_store_file(file);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(exec_batch(writer->get(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
    // A reader keeps the log from being copied back and cut while it grows.
    auto reader = open_store_file(file);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(exec_batch(reader->get(), "BEGIN"));
    EXPECT_EQ(query_i64(reader->get(), "SELECT count(*) FROM t"), 0);
    for (int commit = 0; commit < 3; ++commit) {
      const std::string insert = "WITH RECURSIVE n(k) AS (SELECT " + std::to_string(commit * kRows / 3) +
                                 " UNION ALL SELECT k + 1 FROM n WHERE k + 1 < " +
                                 std::to_string((commit + 1) * kRows / 3) + ") INSERT INTO t SELECT k, " +
                                 letter_of_k + " FROM n";
      ASSERT_TRUE(exec_batch(writer->get(), insert.c_str()));
    }
    ASSERT_TRUE(exec_batch(reader->get(), "COMMIT"));
  }
  ASSERT_GT(fs::file_size(dir.path() / "s.db-wal"), size_t{2} << 20);

  {
    auto replayed = open_store_file(file);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(query_i64(replayed->get(), count_intact.c_str()), kRows);
    // Copied back with no reader in the way, the log starts again from its beginning at the next
    // commit, over frames of the old one that stay in the file behind it.
    ASSERT_TRUE(exec_batch(replayed->get(), "PRAGMA wal_checkpoint(RESTART)"));
    ASSERT_TRUE(exec_batch(replayed->get(), "UPDATE t SET v = 'new' WHERE k = 5"));
  }
  ASSERT_GT(fs::file_size(dir.path() / "s.db-wal"), size_t{2} << 20);

  auto again = open_store_file(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(query_i64(again->get(), "SELECT count(*) FROM t"), kRows);
  EXPECT_EQ(query_i64(again->get(), count_intact.c_str()), kRows - 1);
  EXPECT_EQ(query_i64(again->get(), "SELECT count(*) FROM t WHERE k = 5 AND v = 'new'"), 1);
  auto check = prepare(again->get(), "PRAGMA integrity_check");
  ASSERT_TRUE(check && check->step().value_or(false));
  EXPECT_EQ(check->text(0).value_or("?"), "ok");
}

TEST(StoreDbError, Texts) {
  EXPECT_EQ(StoreDbError::sqlite(SQLITE_BUSY_SNAPSHOT, std::nullopt).message(), "database is locked");
  EXPECT_EQ(StoreDbError::sqlite(SQLITE_BUSY_SNAPSHOT, std::nullopt).primary_code(), SQLITE_BUSY);
  EXPECT_EQ(StoreDbError::sqlite(SQLITE_ERROR, "no such table: x").message(), "no such table: x");
  EXPECT_EQ(StoreDbError::io(IoError::from_errno(ENOTDIR)).message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zor::db

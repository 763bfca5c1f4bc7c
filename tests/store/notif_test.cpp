/*
 * Tests the SQLite table of notifications: its stored schema, listing by subnet, lookup by id, and
 * the two updates that record who has seen a row and when it last surfaced. The fixture opens the
 * store in a temporary home, and rows go in through raw SQL, which also allows values that do not
 * read back. Stored columns are then fetched with separate SQL, so an update is judged by what the
 * table holds. The last test has several processes mark one row at once.
 */
#include "store/notif.hpp"

#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/perch.hpp"
#include "store/procs.hpp"
#include "support/support.hpp"

namespace zor::store::notif {
namespace {

using zor::testing::TempDir;

class Notifs : public zor::testing::TempHome {
 protected:
  Notifs() {
    // The TempHome base is constructed before this body runs, so open() already finds its path
    // inside the temporary home.
    auto opened = open();
    EXPECT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  void exec(const std::string& sql) {
    // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
    auto ok = db::exec_batch(store_->conn(), sql.c_str());
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // A row as an outside program inserts it; seen and last_surfaced_ms take their defaults unless given.
  void insert(const std::string& id, const std::string& subnet, const std::string& created_ms,
              const std::string& extra_cols = "", const std::string& extra_vals = "") {
    // The arguments are pasted into the SQL as they are. created_ms has no quotes, so a caller can
    // pass 'later' with its own and store text. The extra columns and values must begin with a
    // comma.
    exec(
        fmt::format("INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms{}) "
                    "VALUES ('{}', '{}', 'note', 'peer', 'body of {}', {}{})",
                    extra_cols, id, subnet, id, created_ms, extra_vals));
  }

  std::vector<std::string> active_ids(const std::string& subnet) {
    auto rows = list_active(*store_, subnet);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> ids;
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.notif_id);
    }
    return ids;
  }

  std::string column(const std::string& id, const std::string& col) {
    // A column name cannot be a bound parameter, so it is formatted in. The cast lets numbers and
    // JSON be compared alike as text.
    auto stmt = db::prepare(store_->conn(),
                            fmt::format("SELECT CAST({} AS TEXT) FROM notifs WHERE notif_id = ?1", col));
    EXPECT_TRUE(stmt && stmt->bind_text(1, id));
    EXPECT_TRUE(stmt->step().value_or(false));
    return stmt->text(0).value_or("<none>");
  }

  std::optional<NotifStore> store_;
};

TEST_F(Notifs, SchemaAsStoredAtTheIdentityPath) {
  EXPECT_TRUE(fs::exists(home() / "identity" / "notifs.db"));
  // SQLite keeps the text of the CREATE statement, so even a change to its indentation fails this
  // comparison.
  auto stmt = db::prepare(store_->conn(), "SELECT sql FROM sqlite_master WHERE name = 'notifs'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(*stmt->text(0),
            "CREATE TABLE notifs (\n"
            "                notif_id TEXT PRIMARY KEY,\n"
            "                subnet TEXT NOT NULL,\n"
            "                kind TEXT NOT NULL,\n"
            "                from_id TEXT NOT NULL,\n"
            "                body TEXT NOT NULL,\n"
            "                created_ms INTEGER NOT NULL,\n"
            "                dismissed INTEGER NOT NULL DEFAULT 0,\n"
            "                seen TEXT NOT NULL DEFAULT '[]',\n"
            "                last_surfaced_ms INTEGER NOT NULL DEFAULT 0\n"
            "            )");
}

TEST_F(Notifs, ListingFiltersAndOrders) {
  EXPECT_EQ(active_ids("home"), std::vector<std::string>{});
  // Rows go in out of order on purpose. The oldest comes first, and n1a and n1b, both at 100, are
  // settled by id.
  insert("n3", "home", "300");
  insert("n1b", "home", "100");
  insert("n1a", "home", "100");
  insert("other", "work", "50");
  insert("gone1", "home", "10", ", dismissed", ", 1");
  // A dismissed value of 2 hides the row just as 1 does, so the column is not compared with
  // exactly 1.
  insert("gone2", "home", "10", ", dismissed", ", 2");
  // Text that is no number stays text in an INTEGER column. The listing leaves such a row out,
  // while get() below reports a conversion error for column 5, counted from 0.
  insert("badtime", "home", "'later'");
  EXPECT_EQ(active_ids("home"), (std::vector<std::string>{"n1a", "n1b", "n3"}));
  EXPECT_EQ(active_ids("work"), std::vector<std::string>{"other"});

  auto row = get(*store_, "n3");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (NotifRow{"n3", "home", "note", "peer", "body of n3", 300, false, {}, 0}));
  // An absent row is a success holding nothing, not an error.
  auto none = get(*store_, "absent");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto bad = get(*store_, "badtime");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), db::StoreDbKind::Conversion);
  EXPECT_EQ(bad.error().column(), 5);
}

TEST_F(Notifs, MarkSeen) {
  struct Case {
    std::string stored_seen;
    std::string agent;
    bool want_added;
    std::string want_seen;
  };
  // The list is read as a set and written back sorted and without repeats, so ["b","b"] plus "c"
  // gives ["b","c"]. Stored text that is not an array of strings counts as empty and is replaced.
  // An agent already present gives false.
  const Case cases[] = {
      {R"(["b"])", "a", true, R"(["a","b"])"},
      {R"(["a","b"])", "a", false, R"(["a","b"])"},
      {R"( [ "b" , "b" ] )", "c", true, R"(["b","c"])"},
      {"not json", "x", true, R"(["x"])"},
      {"[1]", "x", true, R"(["x"])"},
      {R"({"a":1})", "x", true, R"(["x"])"},
      {"[]", "qu\"ill\\\n", true, R"(["qu\"ill\\\n"])"},
      {"[]", "クイル", true, R"(["クイル"])"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "n" + std::to_string(n++);
    insert(id, "home", "1", ", seen", ", '" + c.stored_seen + "'");
    auto added = mark_seen(*store_, id, c.agent);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, c.want_added) << c.stored_seen;
    EXPECT_EQ(column(id, "seen"), c.want_seen) << c.stored_seen;
  }

  // No such notification: nothing written, and the transaction is closed.
  auto absent = mark_seen(*store_, "absent", "a");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // Autocommit is on only while no transaction is open, so this shows that the early way out did
  // not leave one behind.
  EXPECT_TRUE(sqlite3_get_autocommit(store_->conn()));

  // A row that does not read fails the mark and is rolled back.
  insert("badtime", "home", "'later'");
  auto bad = mark_seen(*store_, "badtime", "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), db::StoreDbKind::Conversion);
  EXPECT_EQ(column("badtime", "seen"), "[]");
  EXPECT_TRUE(sqlite3_get_autocommit(store_->conn()));
}

TEST_F(Notifs, SurfacedStampOnlyMovesForward) {
  insert("n", "home", "1", ", last_surfaced_ms", ", 500");
  // Starting from 500, only a strictly later time is stored: 500 is refused, 501 moves the stamp,
  // and a second 501 does not.
  const std::pair<int64_t, bool> steps[] = {{400, false}, {500, false}, {501, true}, {501, false}};
  for (auto [now, moved] : steps) {
    auto got = touch_surfaced(*store_, "n", now);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, moved) << now;
  }
  EXPECT_EQ(column("n", "last_surfaced_ms"), "501");
  EXPECT_EQ(touch_surfaced(*store_, "absent", 9999).value_or(true), false);
}

TEST_F(Notifs, StepFailureIsReported) {
  // A table whose rows fail while being read must not pass for a shorter list.
  exec(
      "DROP TABLE notifs;"
      "CREATE VIEW notifs AS SELECT 'a' AS notif_id, 'home' AS subnet, 'k' AS kind, 'f' AS from_id, "
      "'b' AS body, 1 AS created_ms, 0 AS dismissed, '[]' AS seen, 0 AS last_surfaced_ms "
      "UNION ALL SELECT 'b', 'home', 'k', 'f', 'b', abs(-9223372036854775807 - 1), 0, '[]', 0;");
  auto rows = list_active(*store_, "home");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "integer overflow");
}

TEST(NotifOpen, MakesMissingFolders) {
  TempDir tmp;
  auto file = tmp.path() / "x" / "y" / "notifs.db";
  auto store = open_at(file);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE(fs::exists(file));
  // notifs.db is now a regular file, so no folder can be made below it.
  auto blocked = open_at(tmp.path() / "x" / "y" / "notifs.db" / "below" / "n.db");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), db::StoreDbKind::Io);
}

TEST(NotifProcesses, ConcurrentMarksKeepEveryAgent) {
  TempDir tmp;
  auto file = tmp.path() / "notifs.db";
  {
    // The inner scope closes this store before the helper processes open the same file.
    auto store = open_at(file);
    ASSERT_TRUE(store);
    ASSERT_TRUE(db::exec_batch(store->conn(),
                               "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms) "
                               "VALUES ('n', 'home', 'k', 'f', 'b', 1)"));
  }
  // Six processes, each marking its own agents and two shared ones, all on one notification.
  std::vector<std::vector<std::string>> cmds;
  std::set<std::string> want{"shared-1", "shared-2"};
  // The set should end with 6 * 15 + 2 = 92 agents. Reading and writing the list must be one
  // transaction, or two processes could start from the same list and the later write would drop
  // the other's agent.
  for (int p = 0; p < 6; ++p) {
    std::vector<std::string> cmd{"store-notif-mark", file.string(), "n", "shared-1"};
    for (int a = 0; a < 15; ++a) {
      std::string agent = fmt::format("p{}-a{:02}", p, a);
      cmd.push_back(agent);
      want.insert(agent);
    }
    cmd.push_back("shared-2");
    cmds.push_back(cmd);
  }
  EXPECT_EQ(zor::testing::run_helpers(cmds), std::vector<int>(cmds.size(), 0));
  auto store = open_at(file);
  ASSERT_TRUE(store);
  auto row = get(*store, "n");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->seen, want);
  auto stmt = db::prepare(store->conn(), "SELECT seen FROM notifs");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  // The stored text must also match the canonical form, not just hold the same agents.
  EXPECT_EQ(*stmt->text(0), write_seen(want));
}

}  // namespace
}  // namespace zor::store::notif

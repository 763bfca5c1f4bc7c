/*
 * Checks the agent registry, a SQLite database in the owlery folder that maps each agent id to an
 * address and a pid. The fixture fills it with rows through direct SQL, writes info.json records
 * beside it, and supplies pids of a living and an ended process. The tests then look up or prune
 * and compare the ids that remain. Pruning weighs a recorded status before the pid, and must
 * neither delete a row that changed meanwhile nor act on a read that failed.
 */
#include "store/registry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace zor::store::registry {
namespace {

using zor::testing::TempDir;
using zor::testing::write_file;

class Registry : public ::testing::Test {
 protected:
  // A subfolder that the fixture itself does not create, so the first use of the registry has to
  // create it.
  fs::path dir() const { return tmp_.path() / "owlery"; }

  // Opens its own connection for each batch, so it can also run while the code under test is in
  // the middle of its work.
  void exec(const std::string& sql) {
    auto conn = open(dir());
    ASSERT_TRUE(conn) << conn.error().message();
    auto ok = db::exec_batch(conn->get(), sql.c_str());
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // The pid goes into the SQL unquoted, as a literal, so a test can store "'abc'" or "1.5" as well
  // as a number. OR REPLACE makes a second call for the same id act as a new registration.
  void add(const std::string& id, const std::string& pid, const std::string& address = "127.0.0.1:7000") {
    exec(fmt::format(
        "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES ('{}', '{}', {}, 'now')", id,
        address, pid));
  }

  void perch_status(const std::string& id, const std::string& json) {
    fs::create_directories(dir() / id);
    write_file(dir() / id / "info.json", json);
  }

  // Sorted by id so that results can be compared as whole lists. A step that fails ends the loop
  // just as the last row does.
  std::vector<std::string> ids() {
    auto conn = open(dir());
    auto stmt = db::prepare(conn->get(), "SELECT id FROM agents ORDER BY id");
    std::vector<std::string> out;
    while (stmt->step().value_or(false)) out.push_back(*stmt->text(0));
    return out;
  }

  // A process that is surely alive while the test runs, and the pid of one that has surely ended.
  uint32_t live_pid() { return static_cast<uint32_t>(sleeper_->pid()); }
  // Waiting for the child reaps it; an unreaped child would still hold its pid and could pass for
  // alive.
  uint32_t dead_pid() {
    process::Spec spec;
    spec.program = "/bin/true";
    auto child = process::spawn(spec);
    EXPECT_TRUE(child && child->wait());
    return static_cast<uint32_t>(child->pid());
  }

  void SetUp() override {
    process::Spec spec;
    spec.program = "/bin/sleep";
    spec.args = {"1000"};
    auto child = process::spawn(spec);
    ASSERT_TRUE(child);
    sleeper_.emplace(std::move(*child));
  }
  void TearDown() override {
    (void)sleeper_->kill(SIGKILL);
    (void)sleeper_->wait();
  }

  TempDir tmp_;
  std::optional<process::Child> sleeper_;
};

// The two lookups run before the folder exists: they find nothing, but leave a database behind.
// SQLite keeps the text of CREATE TABLE, so the comparison covers its spacing too.
TEST_F(Registry, SchemaAsStoredInAFreshFolder) {
  EXPECT_EQ(pid_of("quill", dir()), std::nullopt);
  EXPECT_EQ(lookup_address("quill", dir()), std::nullopt);
  ASSERT_TRUE(fs::exists(dir() / ".registry"));
  auto conn = open(dir());
  auto stmt = db::prepare(conn->get(), "SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(*stmt->text(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
}

// A pid reads only if it is an integer from 0 to 4294967295. 4294967296 must not wrap round to 0.
// SQLite's INTEGER column keeps 'abc' as text and 1.5 as a real, so neither reads as a pid.
TEST_F(Registry, PidValues) {
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"-1", std::nullopt},
      {"4294967296", std::nullopt},
      {"'abc'", std::nullopt},
      {"1.5", std::nullopt},
  };
  int n = 0;
  for (auto [stored, want] : cases) {
    std::string id = "a" + std::to_string(n++);
    add(id, stored);
    EXPECT_EQ(pid_of(id, dir()), want) << stored;
  }
  EXPECT_EQ(pid_of("absent", dir()), std::nullopt);
}

// The "offline" row has a living pid, so its recorded status alone removes it. "alive" has a
// record without a status, which leaves the decision to the pid.
TEST_F(Registry, AddressLookupPrunesFirst) {
  add("offline", std::to_string(live_pid()));
  perch_status("offline", R"({"id":"offline","status":"offline"})");
  add("alive", std::to_string(live_pid()), "[::1]:7001");
  perch_status("alive", R"({"id":"alive"})");
  add("unjudged", "-1", "10.0.0.1:9");

  EXPECT_EQ(address_of("offline", dir()), std::nullopt);
  EXPECT_EQ(address_of("alive", dir()), "[::1]:7001");
  // A pid that does not read is never pruned.
  EXPECT_EQ(address_of("unjudged", dir()), "10.0.0.1:9");
  EXPECT_EQ(ids(), (std::vector<std::string>{"alive", "unjudged"}));
}

// A status, where recorded, outweighs the pid: "marked-offline" goes although its process lives,
// and "marked-online" stays although its process is dead. Without a record the pid decides, and 0
// counts as dead.
TEST_F(Registry, PruneDeletesExactlyTheStale) {
  uint32_t dead = dead_pid();
  add("dead-no-record", std::to_string(dead));
  add("zero-pid", "0");
  add("marked-offline", std::to_string(live_pid()));
  perch_status("marked-offline", R"({"status":"offline"})");
  add("marked-online", std::to_string(dead));
  perch_status("marked-online", R"({"status":"online"})");
  add("alive-no-status", std::to_string(live_pid()));
  ASSERT_TRUE(prune(dir()));
  EXPECT_EQ(ids(), (std::vector<std::string>{"alive-no-status", "marked-online"}));

  ASSERT_TRUE(remove("alive-no-status", dir()));
  // Removing an id that has no row is a success, not an error.
  ASSERT_TRUE(remove("never-registered", dir()));
  EXPECT_EQ(ids(), std::vector<std::string>{"marked-online"});
}

// The callback's false means "not alive". quill is read with pid 100 and judged stale, but by then
// its row holds 300, so the delete must be tied to the pid that was judged, not just to the id.
// The callback writes through a second connection, so prune must not hold a write lock while it
// judges.
TEST_F(Registry, ReRegistrationDuringPruneSurvives) {
  add("quill", "100");
  add("wren", "200");
  auto ok = prune(dir(), [&](std::string_view id, uint32_t) {
    // quill registers again with a fresh process while the stale row is being judged.
    if (id == "quill") add("quill", "300");
    return false;
  });
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ids(), std::vector<std::string>{"quill"});
  EXPECT_EQ(pid_of("quill", dir()), 300u);
}

TEST_F(Registry, FailedReadPrunesNothing) {
  // Replaces the table with a view whose first row reads well and whose second fails: abs() of the
  // smallest 64-bit integer has no result and raises an error. The trigger passes deletes on to
  // real_agents, so a prune that acted on the first row before the failure would leave a count of
  // 0 instead of 1.
  exec(
      "DROP TABLE agents;"
      "CREATE TABLE real_agents (id TEXT, address TEXT, pid INTEGER, started TEXT);"
      "INSERT INTO real_agents VALUES ('a', 'x', 0, 's');"
      "CREATE VIEW agents AS SELECT id, address, pid, started FROM real_agents "
      "UNION ALL SELECT 'b', 'x', abs(-9223372036854775807 - 1), 's';"
      "CREATE TRIGGER del INSTEAD OF DELETE ON agents BEGIN DELETE FROM real_agents WHERE id = OLD.id; END;");
  auto ok = prune(dir(), [](std::string_view, uint32_t) { return false; });
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "integer overflow");
  auto conn = open(dir());
  auto stmt = db::prepare(conn->get(), "SELECT count(*) FROM real_agents");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->i64(0).value_or(-1), 1);
}

}  // namespace
}  // namespace zor::store::registry

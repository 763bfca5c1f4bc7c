/*
 * Exercises notification delivery and the wakers of shells against a real store and real spools
 * under a test home. The delivery tests insert rows directly, call deliver_pending through a
 * fixture helper, and compare the returned outcomes with what the walk left in the store and the
 * agent's spool. The seen list and the last surfaced stamp carry state from one walk to the next,
 * so several tests walk twice. The remaining tests cover subnet visibility and start and stop
 * actual waker processes.
 */
#include "daemon/host/notif.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>

#include "daemon/host/proctree.hpp"
#include "host_fixture.hpp"
#include "platform/process.hpp"
#include "store/info.hpp"
#include "store/spool.hpp"
#include "store/subnet.hpp"

namespace zor::daemon::notif {
namespace {

using Kind = NotifDelivery::Kind;
using zor::testing::read_file;
using zor::testing::StderrCapture;
using zor::testing::write_file;

// Values for one inserted notification. Tests fill it by position, so the order of the fields
// matters: the fourth is the surfaced stamp and the sixth the dismissed flag. `seen` is the raw
// JSON array of agent names as the column holds it.
struct Row {
  std::string id, subnet;
  int64_t created = 0;
  int64_t last_surfaced = 0;
  std::string seen = "[]";
  int dismissed = 0;
  std::string from = "bob";
  std::string body = "hi";
};

class Notif : public zor::testing::HostHome {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use store_ without
  // checking it.
  void SetUp() override {
    auto s = store::notif::open();
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
  }

  // Writes the row with plain SQL so that a test can start from any state, such as already seen,
  // dismissed or surfaced a moment ago.
  void add(const Row& r) {
    auto st =
        db::prepare(store_->conn(),
                    "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
                    "last_surfaced_ms) VALUES (?1, ?2, 'note', ?3, ?4, ?5, ?6, ?7, ?8)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, r.id) && st->bind_text(2, r.subnet) && st->bind_text(3, r.from) &&
                st->bind_text(4, r.body) && st->bind_int(5, r.created) && st->bind_int(6, r.dismissed) &&
                st->bind_text(7, r.seen) && st->bind_int(8, r.last_surfaced));
    ASSERT_TRUE(st->run());
  }
  NotifRow row(const std::string& id) { return store::notif::get(*store_, id).value().value(); }

  // A spool that cannot be read looks empty here, so callers check the number of messages.
  std::vector<spool::SpoolMessage> spooled(const std::string& name) {
    return spool::pending(*perch::perch_dir(name)).value_or(std::vector<spool::SpoolMessage>{});
  }

  // The default interval is one hour in milliseconds. With `now` at 10,000,000, a row stamped 0 is
  // therefore due.
  auto walk(const std::string& agent, const SubnetVisibility& sv, uint64_t now,
            uint64_t interval = 3'600'000) {
    return deliver_pending(*store_, agent, sv, owlery(), now, interval);
  }

  static NotifDelivery delivered(const std::string& id, msg::DeliverOutcome o) {
    return {Kind::Delivered, id, o};
  }
  // Only a delivery carries an outcome. The other kinds must have none, or comparing whole entries
  // fails.
  static NotifDelivery plain(Kind k, const std::string& id) { return {k, id, std::nullopt}; }

  std::optional<store::notif::NotifStore> store_;
};

// The order comes from the subnet list first, then from creation time, then from the id: n-b and
// n-a were both created at 5, and n-a comes out first though it was inserted second. The dismissed
// row and the one in an unlisted subnet give no entry at all, while rows passed over for another
// reason do.
TEST_F(Notif, WalksSubnetsInOrderAndRowsOldestFirst) {
  agent("alice");
  const uint64_t now = 10'000'000;
  add({"n-b", "home", 5});
  add({"n-a", "home", 5, 0, "[]", 0, "bob", "hi & bye\nx"});
  add({"n-0", "home", 3});
  add({"seen", "home", 1, 0, R"(["alice"])"});
  add({"recent", "home", 2, now - 10});
  add({"gone", "home", 0, 0, "[]", 1});
  add({"w-1", "work", 1});
  add({"elsewhere", "other", 1});
  SubnetVisibility sv;
  sv.subnets = {{"work", false}, {"empty", false}, {"home", false}};
  // True means hidden: this override takes alice out of "work" although the subnet itself hides
  // nobody.
  sv.visibility.overrides["alice"]["work"] = true;

  auto got = walk("alice", sv, now);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<NotifDelivery> want = {
      plain(Kind::NotMember, "w-1"),
      plain(Kind::AlreadySeen, "seen"),
      plain(Kind::NotDue, "recent"),
      delivered("n-0", msg::DeliverOutcome::Spooled),
      delivered("n-a", msg::DeliverOutcome::Spooled),
      delivered("n-b", msg::DeliverOutcome::Spooled),
  };
  EXPECT_EQ(*got, want);

  // Only a delivery marks the row. One that was refused or not yet due keeps its old seen list and
  // stamp.
  EXPECT_EQ(row("n-a").seen, std::set<std::string>{"alice"});
  EXPECT_EQ(row("n-a").last_surfaced_ms, static_cast<int64_t>(now));
  EXPECT_TRUE(row("w-1").seen.empty());
  EXPECT_EQ(row("w-1").last_surfaced_ms, 0);
  EXPECT_EQ(row("recent").last_surfaced_ms, static_cast<int64_t>(now - 10));

  auto msgs = spooled("alice");
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].from_id, "bob");
  EXPECT_EQ(msgs[1].body,
            R"(<EVENT type="notify" from="bob" notif_id="n-a" subnet="home">hi &amp; bye<br>x</EVENT>)");

  // The surfaced stamp belongs to the notification: another agent has to wait out the interval.
  agent("carol");
  auto again = walk("alice", sv, now);
  ASSERT_TRUE(again);
  // This row is now both seen by alice and freshly stamped; the answer shows that being seen is
  // judged before the interval.
  EXPECT_EQ((*again)[3], plain(Kind::AlreadySeen, "n-0"));
  auto other = walk("carol", sv, now);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[3], plain(Kind::NotDue, "n-0"));
  EXPECT_EQ((*other)[1], delivered("seen", msg::DeliverOutcome::Spooled));
}

TEST_F(Notif, DueOnceTheIntervalHasPassed) {
  struct Case {
    int64_t last;
    bool due;
  };
  // With now 5000 and an interval of 1000, a stamp of 4000 is exactly old enough and 4001 is one
  // short. A stamp of 6000 lies in the future, where an unsigned subtraction would wrap and
  // wrongly make it due.
  const Case cases[] = {{0, true}, {4000, true}, {4001, false}, {6000, false}, {-5, true}};
  SubnetVisibility sv;
  sv.subnets = {{"home", false}};
  for (const auto& c : cases) add({fmt::format("n{}", c.last), "home", c.last, c.last});
  auto got = walk("ghost", sv, 5000, 1000);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), std::size(cases));
  for (const auto& d : *got) {
    // Looked up by id because the walk returns rows by creation time, not in the order of the
    // table.
    const Case& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& k) { return fmt::format("n{}", k.last) == d.notif_id; });
    EXPECT_EQ(d.kind == Kind::Delivered, c.due) << d.notif_id;
    // An agent nobody knows is still recorded as having been shown the notification.
    if (c.due) {
      EXPECT_EQ(d.outcome, msg::DeliverOutcome::NoAgent);
    }
  }
}

TEST_F(Notif, StoreErrorEndsTheWalk) {
  SubnetVisibility sv;
  // No subnets is a successful, empty walk.
  EXPECT_EQ(walk("alice", sv, 1)->size(), 0u);
  sv.subnets = {{"home", false}};
  ASSERT_TRUE(db::exec_batch(store_->conn(), "DROP TABLE notifs"));
  auto got = walk("alice", sv, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("undismissed: ")) << got.error().message();
}

TEST_F(Notif, ANotificationTheSpoolCannotTakeStaysUnseenAndEndsTheWalk) {
  agent("alice");
  add({"n-1", "home", 1});
  SubnetVisibility sv;
  sv.subnets = {{"home", false}};
  // No live address and a spool that cannot be opened: the message has nowhere to go.
  fs::create_directories(*perch::perch_dir("alice") / "spool.db");
  auto got = walk("alice", sv, 10'000'000);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("deliver: spool: ")) << got.error().message();
  // Had the failed walk left either mark, the next one would pass the row over and alice would
  // never get it.
  EXPECT_TRUE(row("n-1").seen.empty());
  EXPECT_EQ(row("n-1").last_surfaced_ms, 0);

  // Once the spool works again, the next walk delivers it.
  fs::remove_all(*perch::perch_dir("alice") / "spool.db");
  auto later = walk("alice", sv, 10'000'000);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, std::vector<NotifDelivery>{delivered("n-1", msg::DeliverOutcome::Spooled)});
  EXPECT_EQ(spooled("alice").size(), 1u);
}

TEST_F(Notif, RecipientFollowsSubnetsAndVisibility) {
  subnet::SubnetStore subnets;
  std::array<uint8_t, subnet::kSeedLen> seed{};
  ASSERT_TRUE(subnets.create("open", seed, 1));
  ASSERT_TRUE(subnets.create("quiet", seed, 1));
  subnets.subnets[1].hide_new_endpoints = true;
  ASSERT_TRUE(subnets.save());
  write_file(perch::visibility_path(),
             R"({"default_hide":{"mallory":true},"overrides":{"alice":{"quiet":false}}})");

  // Reads back what was saved above, so the subnets and the visibility file must be written first.
  auto sv = open_subnets();
  ASSERT_EQ(sv.subnets.size(), 2u);
  EXPECT_EQ(sv.subnets[1], std::make_pair(std::string("quiet"), true));
  // An agent's own override beats the subnet's hiding, which is why alice is in "quiet" and bob is
  // not. A default hide applies even in an open subnet, and names are matched by case.
  EXPECT_TRUE(recipient_in_subnet(sv, "alice", "open"));
  EXPECT_TRUE(recipient_in_subnet(sv, "alice", "quiet"));
  EXPECT_FALSE(recipient_in_subnet(sv, "bob", "quiet"));
  EXPECT_FALSE(recipient_in_subnet(sv, "mallory", "open"));
  EXPECT_FALSE(recipient_in_subnet(sv, "alice", "Open"));
}

TEST_F(Notif, WakersStartOncePerShellAdapterWithANotifRole) {
  const fs::path out = home() / "waker.out";
  // The doubled braces come out of the formatting as single ones, leaving placeholders for the
  // waker to fill.
  const std::string notif = fmt::format(
      "[session.notif]\ncommand = '{} host-record {} {{notif_id}} {{notif_from}} "
      "{{notif_subnet}} {{notif_body}}'\n",
      ZOR_TEST_HELPER, out.string());
  adapter("pager", "shell", notif + "[shell]\nspawn = 'x'\n");
  adapter("quiet", "shell", "[shell]\nspawn = 'x'\n");
  adapter("tool", "harness", notif);
  adapter("broken", "shell", "[session.notif]\ncommand = '/nonexistent/waker'\n[shell]\nspawn = 'x'\n");
  NotifRow r{"n1", "home", "note", "bob", "two words", 1, false, {}, 0};

  EXPECT_EQ(run_wakers(owlery(), "alice", r), 0u);
  for (auto [name, adapter_name] :
       {std::pair{"s1", "pager"}, {"s2", "pager"}, {"s3", "quiet"}, {"s4", "tool"}, {"s5", "broken"}}) {
    shell("alice", name, adapter_name);
  }
  StderrCapture err;
  // Two shells share "pager" and yield one waker. "quiet" has no notif command, "tool" is not a
  // shell adapter, and "broken" fails to start and is not counted.
  EXPECT_EQ(run_wakers(owlery(), "alice", r), 1u);
  // The body stays one argument despite its space.
  EXPECT_EQ(await_file(out), "n1\nbob\nhome\ntwo words\n");
  EXPECT_EQ(
      err.text(),
      "NOTIF_SHELL_RENDER_DROP:n1:broken: failed to spawn session: cannot run /nonexistent/waker: No such file or "
      "directory (os error 2)\n");
  EXPECT_EQ(waker_env(r).size(), 4u);
}

TEST_F(Notif, StopWakerEndsTheTreeAndRemovesThePidFile) {
  fs::path dir = shell("alice", "s1", "pager");
  process::Spec spec;
  // The shell leaves one sleep in the background and then becomes another through exec, so the
  // waker keeps its pid and has a child to be ended with it.
  spec.program = "/bin/sh";
  // The pid is renamed into place, so the test never reads a half-written file.
  spec.args = {"-c", fmt::format("sleep 1000 & echo $! > {0}/child.tmp && mv {0}/child.tmp {0}/child; exec sleep 1000",
                                 dir.string())};
  auto waker = process::spawn(spec);
  ASSERT_TRUE(waker);
  auto child = static_cast<uint32_t>(std::stoul(await_file(dir / "child")));
  // The padding and line ending check that the pid is still read.
  write_file(dir / "waker.pid", fmt::format("  {}\r\n", waker->pid()));
  auto started = proctree::start_since(waker->pid(), 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(proctree::record_start(dir / "waker.pid", waker->pid(), *started));
  write_file(dir / "waker.gaveup", "");

  stop_waker(dir);
  auto status = waker->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The child is not ours to wait for, so its end is polled for up to about five seconds.
  for (int i = 0; i < 500 && info::pid_alive(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(info::pid_alive(child));
  EXPECT_FALSE(fs::exists(dir / "waker.pid"));
  EXPECT_FALSE(fs::exists(dir / "waker.pid.start"));
  // Stopping leaves this marker alone; only clear_gaveup removes it.
  EXPECT_TRUE(fs::exists(dir / "waker.gaveup"));
  clear_gaveup(dir);
  EXPECT_FALSE(fs::exists(dir / "waker.gaveup"));

  // A file without a usable pid is still removed.
  write_file(dir / "waker.pid", "not a pid");
  stop_waker(dir);
  EXPECT_FALSE(fs::exists(dir / "waker.pid"));
  stop_waker(dir);  // nothing there: nothing happens
  clear_gaveup(dir);
}

}  // namespace
}  // namespace zor::daemon::notif

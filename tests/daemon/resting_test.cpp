/*
 * Exercises a perch's rest states, from the bare rules up to real stores and processes. Table
 * tests feed next_rest_state plain values, so states, clocks and thresholds need no files. The
 * RestPerch tests then drive apply_rest_event, which reads the state from info.json, chooses the
 * transition, persists it and calls the echo and wake actions passed in; the fixture counts those
 * calls. The last tests use a host home, where on_wake delivers stored notifications to a spool
 * and cascade_to_shells stops or starts shells to follow the perch.
 */
#include "daemon/host/resting.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "daemon/host/shellhost.hpp"
#include "host_fixture.hpp"
#include "store/db.hpp"
#include "store/info.hpp"
#include "store/notif.hpp"
#include "store/spool.hpp"
#include "store/subnet.hpp"
#include "support/helpers.hpp"
#include "support/records.hpp"
#include "support/support.hpp"

namespace zor::resting {
namespace {

namespace fs = std::filesystem;
using zor::testing::read_file;
using zor::testing::TempDir;
using zor::testing::TempHome;
using zor::testing::write_file;

// Short names keep the transition tables below readable as from, event, to.
constexpr auto A = RestState::Active;
constexpr auto D = RestState::Dormant;
constexpr auto S = RestState::Suspended;
// In the tables this means that the event changes nothing, which is different from a transition
// back to the same state.
constexpr std::optional<RestState> kNone = std::nullopt;

// Parsing is exact: a capital letter or a trailing space is enough to make a text unknown.
TEST(RestState, TextsRoundTripAndOthersAreNone) {
  for (auto s : {A, D, S}) EXPECT_EQ(parse_rest_state(as_str(s)), s);
  EXPECT_EQ(as_str(D), "dormant");
  for (const char* t : {"", "Active", "sleeping", "active "}) EXPECT_EQ(parse_rest_state(t), kNone) << t;
}

// Covers all fifteen pairs of three states and five events. Suspended leaves only by Wake, and a
// dormant perch can still be suspended by request without any threshold.
TEST(RestMachine, TransitionTable) {
  struct Case {
    RestState from;
    RestEvent event;
    std::optional<RestState> to;
  };
  // Tick with no threshold: never a change.
  const Case cases[] = {
      {A, RestEvent::ToDormant, D},
      {A, RestEvent::ToDormantAlso, D},
      {A, RestEvent::Suspend, S},
      {A, RestEvent::Tick, kNone},
      {A, RestEvent::Wake, kNone},
      {D, RestEvent::ToDormant, kNone},
      {D, RestEvent::ToDormantAlso, kNone},
      {D, RestEvent::Suspend, S},
      {D, RestEvent::Tick, kNone},
      {D, RestEvent::Wake, A},
      {S, RestEvent::ToDormant, kNone},
      {S, RestEvent::ToDormantAlso, kNone},
      {S, RestEvent::Suspend, kNone},
      {S, RestEvent::Tick, kNone},
      {S, RestEvent::Wake, A},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_rest_state(c.from, 0, c.event, 1'000'000, std::nullopt), c.to)
        << as_str(c.from) << " event " << static_cast<int>(c.event);
  }
}

// Ticks on a dormant perch compare the time since its stamp with the threshold.
TEST(RestMachine, TickThresholdCheck) {
  struct Case {
    std::optional<uint64_t> since;
    uint64_t now;
    std::optional<uint64_t> threshold;
    std::optional<RestState> to;
  };
  // The bound is inclusive: 5999 - 1000 = 4999 stays dormant, while 6000 - 1000 = 5000 suspends.
  // With the stamp at 9000 and the clock at 1000, a plain uint64_t subtraction would wrap to a
  // huge number and suspend at once, so the elapsed time has to stop at 0.
  const Case cases[] = {
      {1000, 5999, 5000, kNone},
      {1000, 6000, 5000, S},
      {1000, 1'000'000, 5000, S},
      {std::nullopt, 1'000'000, 5000, kNone},  // no stamp: dormant for ever
      {1000, 1'000'000, std::nullopt, kNone},  // no threshold
      {9000, 1000, 5000, kNone},               // stamp ahead of the clock counts as 0 elapsed
      {9000, 1000, 0, S},                      // the raw check; a 0 threshold never reaches it
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_rest_state(D, c.since, RestEvent::Tick, c.now, c.threshold), c.to)
        << "since " << c.since.value_or(0) << " now " << c.now;
  }
  // The same ticks never touch active or suspended perches.
  EXPECT_EQ(next_rest_state(A, 1000, RestEvent::Tick, 1'000'000, 5000), kNone);
  EXPECT_EQ(next_rest_state(S, 1000, RestEvent::Tick, 1'000'000, 5000), kNone);
}

// The first argument is the configured default and the second the perch's own stored value, which
// wins when present. A 0 from either place comes out as no threshold, so the tick check is never
// handed one by this route.
TEST(RestMachine, EffectiveAutoSuspend) {
  using O = std::optional<uint64_t>;
  EXPECT_EQ(effective_auto_suspend(O{}, O{}), O{});
  EXPECT_EQ(effective_auto_suspend(O{60000}, O{}), O{60000});
  EXPECT_EQ(effective_auto_suspend(O{60000}, O{5000}), O{5000});
  EXPECT_EQ(effective_auto_suspend(O{60000}, O{0}), O{});  // a stored 0 turns it off
  EXPECT_EQ(effective_auto_suspend(O{0}, O{}), O{});
}

// A perch with info.json; the actions count their runs.
class RestPerch : public TempHome {
 protected:
  // GoogleTest builds a new fixture for each test, so the directory starts without info.json and
  // the counters at 0.
  RestPerch() {
    dir_ = home() / "owlery" / "quill";
    fs::create_directories(dir_);
  }

  // Replaces the perch's record. A failed ASSERT here returns from this helper only, so the
  // calling test would run on.
  void write_record(std::optional<std::string> rest_state, std::optional<uint64_t> since = std::nullopt,
                    std::optional<uint64_t> auto_suspend = std::nullopt) {
    ASSERT_TRUE(zor::testing::write_rest_record(dir_, std::move(rest_state), since, auto_suspend));
  }

  // The default persist_ms of 777 differs from every event time used below, so a stamp taken from
  // the wrong clock value would show.
  RestResult<std::optional<RestTransition>> apply(RestEvent event, uint64_t now,
                                                  std::optional<uint64_t> fallback = std::nullopt,
                                                  uint64_t persist_ms = 777) {
    return apply_rest_event(
        dir_, event, now, fallback, persist_ms,
        [this]() -> RestResult<void> {
          // Counted before the failure is decided, so a failing echo still counts as a run.
          ++echoes_;
          if (echo_fails_) return tl::unexpected(std::string("echo-commune exited Some(2): boom"));
          return {};
        },
        [this] { ++wakes_; });
  }

  // Dereferences the result unchecked, so a readable info.json must exist before this is called.
  info::InfoJson record() const { return *info::read_info(dir_); }

  fs::path dir_;
  int echoes_ = 0;
  int wakes_ = 0;
  bool echo_fails_ = false;
};

// A missing file, a record without a state and an unknown state text all read as nothing. The
// reader does not turn them into Active; that happens when an event is applied.
TEST_F(RestPerch, ReadRestState) {
  EXPECT_EQ(read_rest_state(dir_), std::nullopt);  // no info.json
  write_record(std::nullopt);
  EXPECT_EQ(read_rest_state(dir_), std::nullopt);
  write_record("hibernating");
  EXPECT_EQ(read_rest_state(dir_), std::nullopt);
  write_record("dormant", 1000, 5000);
  EXPECT_EQ(read_rest_state(dir_), (RestInfo{D, 1000, 5000}));
}

// The first field of the transition is true when the perch leaves Active for rest, the case in
// which the echo runs.
TEST_F(RestPerch, LeavingActiveEchoesThenPersistsDormantSince) {
  write_record("active");
  auto t = apply(RestEvent::ToDormant, 5000, std::nullopt, 4321);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (RestTransition{true, A, D}));
  EXPECT_EQ(echoes_, 1);
  EXPECT_EQ(wakes_, 0);
  EXPECT_EQ(record().rest_state, "dormant");
  EXPECT_EQ(record().dormant_since_ms, 4321u);  // the persist time, not the event's now
}

TEST_F(RestPerch, AbsentOrUnknownStateCountsAsActive) {
  for (std::optional<std::string> state : {std::optional<std::string>{}, std::optional<std::string>{"zzz"}}) {
    write_record(state);
    // The fixture outlives each turn of the loop, so the count must be reset to check one echo per
    // turn.
    echoes_ = 0;
    auto t = apply(RestEvent::ToDormant, 5000);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, (RestTransition{true, A, D}));
    EXPECT_EQ(echoes_, 1);
  }
}

// Suspending drops the dormant stamp along with the state, and no echo runs because the perch had
// already left Active.
TEST_F(RestPerch, TickSuspendsAtThresholdAndClearsSince) {
  write_record("dormant", 1000, 5000);
  auto early = apply(RestEvent::Tick, 5999);
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, std::nullopt);
  EXPECT_EQ(record().rest_state, "dormant");

  auto due = apply(RestEvent::Tick, 6000);
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_EQ(*due, (RestTransition{false, D, S}));
  EXPECT_EQ(echoes_, 0);
  EXPECT_EQ(record().rest_state, "suspended");
  EXPECT_EQ(record().dormant_since_ms, std::nullopt);
}

// The record holds no threshold at first, so the fallback applies: 61,000 - 1,000 = 60,000 just
// reaches it.
TEST_F(RestPerch, ThresholdFromConfigUnlessRecordSaysOtherwise) {
  write_record("dormant", 1000);
  auto t = apply(RestEvent::Tick, 61'000, 60'000);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (RestTransition{false, D, S}));

  write_record("dormant", 1000, 0);  // stored 0: never auto-suspended
  t = apply(RestEvent::Tick, 10'000'000, 60'000);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, std::nullopt);
  EXPECT_EQ(record().rest_state, "dormant");
}

TEST_F(RestPerch, IgnoredEventPersistsAndRunsNothing) {
  for (const char* state : {"active", "suspended"}) {
    // A threshold of 1 ms is long past at this clock value, so only the state itself can hold the
    // tick back.
    write_record(std::string(state), 1000, 1);
    const std::string before = read_file(dir_ / "info.json");
    auto t = apply(RestEvent::Tick, 10'000'000, 1);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, std::nullopt);
    EXPECT_EQ(read_file(dir_ / "info.json"), before);
  }
  EXPECT_EQ(echoes_ + wakes_, 0);
}

// Going from suspended to active runs the wake action once and no echo.
TEST_F(RestPerch, WakeClearsSinceAndRunsWakeAction) {
  write_record("suspended");
  auto t = apply(RestEvent::Wake, 5000);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (RestTransition{false, S, A}));
  EXPECT_EQ(wakes_, 1);
  EXPECT_EQ(echoes_, 0);
  EXPECT_EQ(record().rest_state, "active");
  EXPECT_EQ(record().dormant_since_ms, std::nullopt);
}

TEST_F(RestPerch, Failures) {
  auto missing = apply(RestEvent::ToDormant, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "info.json absent or unreadable — not a hosted perch");
  EXPECT_EQ(echoes_, 0);

  // A failed echo does not stop the change.
  write_record("active");
  // Stays set for the rest of the test, so the locked case below has a failing echo as well as a
  // failing persist.
  echo_fails_ = true;
  auto echoed = apply(RestEvent::Suspend, 1);
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().message(), "transition echo failed (state persisted): echo-commune exited Some(2): boom");
  EXPECT_EQ(record().rest_state, "suspended");

  // A lock file that cannot be opened fails the persist; the echo error then goes unreported.
  write_record("active");
  // A directory takes the lock file's place. The old entry must go first, since create_directory
  // does not replace a file.
  fs::remove(dir_ / ".info.lock");
  fs::create_directory(dir_ / ".info.lock");
  auto stuck = apply(RestEvent::ToDormant, 1);
  ASSERT_FALSE(stuck);
  // Only the start of the message is compared, because the rest depends on the underlying error.
  EXPECT_EQ(stuck.error().message().rfind("persist rest state: ", 0), 0u) << stuck.error().message();
  EXPECT_EQ(record().rest_state, "active");
}

// Dormant to active is a valid change, so the missing wake comes from the failed persist and not
// from an ignored event. The wake action must not run for a state that was never stored.
TEST_F(RestPerch, PersistFailureRunsNoWake) {
  write_record("dormant", 1);
  fs::remove(dir_ / ".info.lock");
  fs::create_directory(dir_ / ".info.lock");
  EXPECT_FALSE(apply(RestEvent::Wake, 1));
  EXPECT_EQ(wakes_, 0);
}

TEST(RestMarkers, TouchMarkerMakesParentsAndTruncates) {
  TempDir dir;
  const auto marker = dir.path() / "identity" / "deep" / "advertise-now";
  ASSERT_TRUE(touch_marker(marker));
  EXPECT_EQ(read_file(marker), "");
  write_file(marker, "stale");
  ASSERT_TRUE(touch_marker(marker));
  EXPECT_EQ(read_file(marker), "");

  // A regular file cannot serve as a parent directory, so the marker cannot be made and the call
  // reports failure.
  write_file(dir.path() / "plain", "x");
  EXPECT_FALSE(touch_marker(dir.path() / "plain" / "under-a-file"));
}

TEST_F(RestPerch, AdvertiseAndWakeMarkersInIdentity) {
  touch_advertise_now();
  EXPECT_TRUE(fs::exists(home() / "identity" / "advertise-now"));
  // Checked before on_wake, so the marker found afterwards can only have come from that call.
  EXPECT_FALSE(fs::exists(home() / "identity" / "sync-pull-now"));
  on_wake("quill");  // no notification store yet: nothing to deliver, the marker still comes
  EXPECT_TRUE(fs::exists(home() / "identity" / "sync-pull-now"));
}


// The wake and cascade calls against real stores, shell records and shell programs.
using RestHost = zor::testing::HostHome;

// The notification starts with an empty seen list and a last surfaced time of 0, so the first wake
// may deliver it. The inner block closes the store before on_wake runs.
TEST_F(RestHost, WakeDeliversPendingNotificationsOncePerInterval) {
  agent("alice");
  subnet::SubnetStore subnets;
  ASSERT_TRUE(subnets.create("home", std::array<uint8_t, subnet::kSeedLen>{}, 1));
  ASSERT_TRUE(subnets.save());
  {
    auto store = store::notif::open();
    ASSERT_TRUE(store) << store.error().message();
    auto st = db::prepare(store->conn(),
                          "INSERT INTO notifs (notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, "
                          "last_surfaced_ms) VALUES ('n-1', 'home', 'note', 'bob', 'hi', 1, 0, '[]', 0)");
    ASSERT_TRUE(st && st->run());
  }

  on_wake("alice");
  on_wake("alice");  // seen by now: not delivered twice

  auto msgs = spool::pending(*perch::perch_dir("alice"));
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  // The spooled body wraps the stored text in an event element whose attributes come from the
  // row's from_id, notif_id and subnet.
  EXPECT_EQ((*msgs)[0].body, R"(<EVENT type="notify" from="bob" notif_id="n-1" subnet="home">hi</EVENT>)");
  EXPECT_TRUE(fs::exists(home() / "identity" / "sync-pull-now"));
}

TEST_F(RestHost, CascadeClosesShellsOnSuspendAndRelaunchesThemOnWake) {
  // The doubled braces come out of fmt as single ones, so {id}, {adapter_name} and {link_token}
  // remain as placeholders for the launch to fill. For shell a-on the file becomes a-on.args,
  // which is awaited below.
  const std::string spawn = fmt::format("{} host-shell {}/{{id}}.args {{id}} {{adapter_name}} {{link_token}}",
                                        ZOR_TEST_HELPER, home().string());
  adapter("keep", "shell", fmt::format("[shell]\nspawn = '{}'\npersistent = true\n", spawn));
  adapter("broken", "shell", "[shell]\nspawn = '/nonexistent/shell'\npersistent = true\n");
  fs::path on = shell("alice", "a-on", "keep", "online");
  fs::path off = shell("alice", "b-off", "broken", "offline");
  auto status = [](const fs::path& dir) { return shellinfo::read(dir).value().status; };

  cascade_to_shells("alice", {true, A, D});  // to dormant: the shells are left alone
  EXPECT_EQ(status(on), "online");

  cascade_to_shells("alice", {false, D, S});
  EXPECT_EQ(status(on), "offline");
  EXPECT_FALSE(fs::exists(on / "shell.pid"));

  // Capture must begin before the wake cascade, which reports a failed relaunch on stderr. One
  // shell that cannot start does not keep the other from coming up.
  zor::testing::StderrCapture err;
  cascade_to_shells("alice", {false, S, A});
  EXPECT_TRUE(fs::exists(on / "shell.pid"));
  await_file(home() / "a-on.args");
  EXPECT_FALSE(fs::exists(off / "shell.pid"));
  EXPECT_NE(err.text().find("SHELL_CASCADE_WARN:alice: b-off: relaunch: spawn /nonexistent/shell: "),
            std::string::npos)
      << err.text();

  // The relaunched shell is a real process and would otherwise outlive the test.
  EXPECT_TRUE(shellhost::stop(owlery(), "alice", "a-on", std::nullopt));
}

}  // namespace
}  // namespace zor::resting

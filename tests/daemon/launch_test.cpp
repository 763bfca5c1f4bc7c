/*
 * Tests how a daemon gets started, from the choice of launch rung up to ensure_running, without
 * starting a process. A fake launcher records the rungs tried and fails as told, and a harness
 * supplies the probe, sleep, service and privilege hooks, counting probes and sleeps so that the
 * waiting takes no real time. The marker tests do write real files, each in its own temporary
 * folder. Settings reach the code through environment variables, so they must be set or unset
 * before the call under test.
 */
#include "daemon/start/launch.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/atomic.hpp"
#include "support/support.hpp"

namespace zor::daemon {
namespace {

using zor::testing::ScopedEnv;
using zor::testing::StderrCapture;

// Fails each rung a given number of times, then succeeds with pid 100 + rung number.
class FakeLauncher : public Launcher {
 public:
  // A negative count never runs down, so that rung fails for good; a rung without an entry reads
  // as 0 and succeeds at once.
  std::map<LaunchRung, int> failures;
  // A rung without an entry here fails with IoKind::Other.
  std::map<LaunchRung, IoKind> failure_kind;
  std::vector<LaunchRung> calls;

  IoResult<uint32_t> launch_rung(LaunchRung rung, const std::string&, const std::vector<std::string>&) override {
    // Recorded before the outcome is decided, so failed attempts count as calls too.
    calls.push_back(rung);
    if (failures[rung] != 0) {
      if (failures[rung] > 0) --failures[rung];
      auto kind = failure_kind.count(rung) ? failure_kind[rung] : IoKind::Other;
      return io_fail(IoError(kind, fmt::format("{} failed", rung_name(rung))));
    }
    // Schtasks is the exception to the numbering and answers pid 0, which the report line then
    // shows as it is.
    return rung == LaunchRung::Schtasks ? 0u : 100u + static_cast<uint32_t>(rung);
  }
};

// A service that can be installed but never starts, which forces ensure_running onto its fallback;
// the text of the start error turns up in the fallback line.
class FakeService : public ServiceManager {
 public:
  bool installed = false;
  bool is_installed() const override { return installed; }
  bool is_running() const override { return false; }
  IoResult<void> start() override { return io_fail(IoError(IoKind::Other, "no service")); }
  IoResult<void> stop() override { return {}; }
  std::string_view start_mode() const override { return "manual"; }
  std::optional<std::string> has_logon_task() const override { return std::nullopt; }
};

struct Harness {
  FakeLauncher launcher;
  int probes = 0;
  int up_after = -1;  // probe number that first answers; -1 never
  int sleeps = 0;
  bool installed = false;
  uid_t euid = 1000;

  // The hooks hold a pointer to this harness and its launcher, so the harness must outlive the
  // returned deps. The counters can then be read after the run.
  StartDeps deps() {
    StartDeps d;
    // Counts first, then compares, so up_after = 1 means the very first probe answers. Only that
    // one probe says yes; a later one would say no again.
    d.probe = [this] { return ++probes == up_after; };
    // Returns at once and only checks that the caller asked for the 25 ms interval.
    d.sleep = [this](std::chrono::milliseconds ms) {
      EXPECT_EQ(ms.count(), 25);
      ++sleeps;
    };
    d.current_exe = [] { return IoResult<std::string>("/opt/zor"); };
    d.service_manager = [this] {
      auto s = std::make_unique<FakeService>();
      s->installed = installed;
      return std::unique_ptr<ServiceManager>(std::move(s));
    };
    // The euid is copied when deps() is called, so a test must set it before that. The owner hook
    // gives the same uid, so the home belongs to the caller unless a test replaces the privileges.
    d.privileges = deelevate::Privileges{euid, [this](const auto&) { return std::optional<uid_t>(euid); }};
    d.launcher = &launcher;
    return d;
  }
};

TEST(Ladder, ForcedRungComesFromTheExactName) {
  ScopedEnv env;
  using R = LaunchRung;
  // A recognised name fills all four places, so a forced launch retries the same rung and never
  // falls through to another. "WMI" in capitals is not recognised and gets the default order, as
  // any unknown word does.
  const std::pair<const char*, Ladder> cases[] = {
      {"schtasks", {R::Schtasks, R::Schtasks, R::Schtasks, R::Schtasks}},
      {"injob", {R::InJob, R::InJob, R::InJob, R::InJob}},
      {"WMI", {R::Wmi, R::Schtasks, R::Breakaway, R::InJob}},
      {"other", {R::Wmi, R::Schtasks, R::Breakaway, R::InJob}},
  };
  for (const auto& [value, want] : cases) {
    env.set("ZOR_FORCE_LAUNCH_RUNG", value);
    EXPECT_EQ(ladder_from_env(), want) << value;
  }
}

TEST(Ladder, TriesInOrderAndReturnsTheLastError) {
  FakeLauncher l;
  // No rung can succeed, so all four are called and the error that remains is the one from InJob,
  // the last.
  l.failures = {{LaunchRung::Wmi, -1}, {LaunchRung::Schtasks, -1}, {LaunchRung::Breakaway, -1}, {LaunchRung::InJob, -1}};
  auto r = launch_via_ladder({LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway, LaunchRung::InJob}, "p",
                             {}, l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "injob failed");
  EXPECT_EQ(l.calls.size(), 4u);

  FakeLauncher forced;
  // The count goes 3, 2, 1, 0 over the first three calls, so the fourth and last place on the
  // ladder succeeds with pid 100 + 2.
  forced.failures = {{LaunchRung::Breakaway, 3}};
  auto fourth = launch_via_ladder({LaunchRung::Breakaway, LaunchRung::Breakaway, LaunchRung::Breakaway,
                                   LaunchRung::Breakaway},
                                  "p", {}, forced);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->second, 102u);
  EXPECT_EQ(forced.calls.size(), 4u);
}

TEST(Ladder, ReportLinesAndMarkerFile) {
  ScopedEnv env;
  zor::testing::TempDir dir;
  auto marker = dir.path() / "marker";
  env.set("ZOR_LAUNCH_RUNG_MARKER", marker.string());
  env.unset("ZOR_FORCE_LAUNCH_RUNG");
  FakeLauncher l;
  // Only InJob is left to succeed, and it is the rung whose report carries a second line warning
  // that the daemon may die with the terminal.
  l.failures = {{LaunchRung::Wmi, -1}, {LaunchRung::Schtasks, -1}, {LaunchRung::Breakaway, -1}};
  StderrCapture err;
  auto pid = launch_detached("p", {}, l);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 103u);
  EXPECT_EQ(err.text(),
            "DAEMON_LAUNCH_VIA_IN_JOB: pid 103\n"
            "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the launching "
            "terminal/tab closes)\n");
  EXPECT_EQ(zor::testing::read_file(marker), "IN_JOB");

  // The second launch uses the same marker path, so the file must end up holding only the new
  // name.
  env.set("ZOR_FORCE_LAUNCH_RUNG", "schtasks");
  FakeLauncher s;
  StderrCapture err2;
  ASSERT_TRUE(launch_detached("p", {}, s));
  EXPECT_EQ(err2.text(), "DAEMON_LAUNCH_VIA_SCHTASKS: pid 0\n");
  EXPECT_EQ(zor::testing::read_file(marker), "SCHTASKS");
}

// Whatever stands at the marker's name gives way to a new 0600 file holding only the marker,
// never written through a link; what cannot be replaced (a folder) is left as it is and the launch
// goes on.
TEST(Ladder, TheMarkerFileIsReplacedByANewOwnerOnlyFileWithoutFollowingALink) {
  ScopedEnv env;
  zor::testing::TempDir dir;
  const auto marker = dir.path() / "marker";
  const auto victim = dir.path() / "victim";
  env.set("ZOR_LAUNCH_RUNG_MARKER", marker.string());
  env.set("ZOR_FORCE_LAUNCH_RUNG", "breakaway");
  struct Case {
    const char* what;
    std::function<void()> plant;
    // False where the marker cannot be replaced and must stay what it was; the launch has to
    // succeed either way.
    bool replaced;
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"a longer file open to others",
       [&] {
         zor::testing::write_file(marker, "SCHTASKS and more");
         std::filesystem::permissions(marker, std::filesystem::perms(0644));
       },
       true},
      {"a link to another file",
       [&] {
         zor::testing::write_file(victim, "theirs");
         std::filesystem::permissions(victim, std::filesystem::perms(0644));
         std::filesystem::create_symlink(victim, marker);
       },
       true},
      {"a link to nowhere", [&] { std::filesystem::create_symlink(dir.path() / "absent", marker); }, true},
      {"a folder", [&] { std::filesystem::create_directory(marker); }, false},
  };
  // With no umask to strip bits, mode 0600 can only come from the code that creates the file.
  zor::testing::ScopedUmask open_umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a planted link itself and not its target, which is why the victim is removed
    // separately.
    std::filesystem::remove_all(marker);
    std::filesystem::remove(victim);
    c.plant();
    FakeLauncher l;
    StderrCapture err;
    ASSERT_TRUE(launch_detached("p", {}, l));
    struct stat st {};
    // lstat does not follow links, so a link still standing at the marker's name fails the regular
    // file check.
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    if (c.replaced) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(zor::testing::read_file(marker), "BREAKAWAY");
    } else {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    if (std::filesystem::exists(victim)) {
      EXPECT_EQ(zor::testing::read_file(victim), "theirs");
    }
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "absent"));
    // Nothing is left beside it.
    size_t entries = 0;
    // Counts everything but the victim: the marker, or the folder in its place, makes 1, and a
    // leftover temporary file would make 2.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path() != victim;
    EXPECT_EQ(entries, 1u);
  }
}

// The marker goes in place by the state files' own recipe: a rename refused as a file held open
// elsewhere is refused is tried again, and the file and then its folder are flushed.
TEST(Ladder, TheMarkerIsPutInPlaceByTheStateFilesRecipe) {
  ScopedEnv env;
  zor::testing::TempDir dir;
  const auto marker = dir.path() / "marker";
  env.set("ZOR_LAUNCH_RUNG_MARKER", marker.string());
  env.set("ZOR_FORCE_LAUNCH_RUNG", "breakaway");
  int renames = 0;
  std::vector<bool> synced_folder;
  // Refuses the first two renames with EBUSY and passes the third to the real operation. The empty
  // sleep hook lets the retries run without a wait.
  atomic::ScopedOps ops({.rename = [&](const auto& from, const auto& to) -> IoResult<void> {
                           if (++renames <= 2) return errno_fail(EBUSY);
                           return atomic::system_ops().rename(from, to);
                         },
                         .sync = [&](int fd) -> IoResult<void> {
                           struct stat st {};
                           // Notes for each flush whether the descriptor is a folder, so {false,
                           // true} below means the file first and its folder second.
                           synced_folder.push_back(::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode));
                           return atomic::system_ops().sync(fd);
                         },
                         .sleep = [](std::chrono::milliseconds) {}});
  FakeLauncher l;
  StderrCapture err;
  ASSERT_TRUE(launch_detached("p", {}, l));
  EXPECT_EQ(zor::testing::read_file(marker), "BREAKAWAY");
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(synced_folder, (std::vector<bool>{false, true}));
}

TEST(EnsureRunning, AnsweringDaemonIsProbedOnceAndNothingStarts) {
  Harness h;
  h.up_after = 1;
  EXPECT_TRUE(ensure_running(h.deps()));
  EXPECT_EQ(h.probes, 1);
  EXPECT_TRUE(h.launcher.calls.empty());
}

TEST(EnsureRunning, StartsThenProbesUntilUp) {
  ScopedEnv env;
  env.unset("ZOR_FORCE_LAUNCH_RUNG");
  env.unset("ZOR_LAUNCH_RUNG_MARKER");
  Harness h;
  h.up_after = 5;
  StderrCapture err;
  EXPECT_TRUE(ensure_running(h.deps()));
  EXPECT_EQ(h.launcher.calls, std::vector<LaunchRung>{LaunchRung::Wmi});
  EXPECT_EQ(h.probes, 5);
  // Probe 1 comes before the launch; probes 2, 3 and 4 fail and are each followed by a sleep, and
  // probe 5 answers.
  EXPECT_EQ(h.sleeps, 3);
  EXPECT_EQ(err.text(), "DAEMON_LAUNCH_VIA_WMI: pid 100\n");
}

TEST(EnsureRunning, NeverAnsweringDaemonTimesOutAfter200Probes) {
  Harness h;
  zor::testing::StderrCapture err;
  auto r = ensure_running(h.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::TimedOut);
  EXPECT_EQ(r.error().message(), "daemon did not come up within the start window");
  EXPECT_EQ(h.probes, 201);  // the first check, then 200 in the start window
  // The last failed probe is followed by a sleep as well, so the window is 200 times 25 ms, or 5
  // s.
  EXPECT_EQ(h.sleeps, 200);
}

TEST(EnsureRunning, ElevatedCallerWarnsThenUsesTheLadder) {
  ScopedEnv env;
  env.unset("ZOR_FORCE_LAUNCH_RUNG");
  Harness h;
  // Root in a home that root owns: this gets a warning and still launches, unlike root in another
  // user's home.
  h.euid = 0;
  h.up_after = 2;
  StderrCapture err;
  EXPECT_TRUE(ensure_running(h.deps()));
  EXPECT_EQ(err.text(),
            "ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated token\n"
            "DAEMON_LAUNCH_VIA_WMI: pid 100\n");
}

TEST(EnsureRunning, InstalledServiceThatFailsFallsBackToAManualDaemon) {
  ScopedEnv env;
  env.unset("ZOR_FORCE_LAUNCH_RUNG");
  Harness h;
  h.installed = true;
  // The first check fails and the first probe after the launch answers.
  h.up_after = 2;
  StderrCapture err;
  EXPECT_TRUE(ensure_running(h.deps()));
  EXPECT_EQ(err.text(),
            "DAEMON_SERVICE_START_FALLBACK: no service — starting a manual daemon\n"
            "DAEMON_LAUNCH_VIA_WMI: pid 100\n");
}

TEST(EnsureRunning, RootNeverStartsADaemonForAnotherUsersHome) {
  ScopedEnv env;
  zor::testing::TempDir home;
  env.set("ZOR_HOME", home.path().string());
  Harness h;
  auto deps = h.deps();
  // Replaces the harness's matching uids with a root caller and a home owned by uid 1000.
  deps.privileges = deelevate::Privileges{0, [](const auto&) { return std::optional<uid_t>(1000); }};
  auto r = ensure_running(deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("DEELEVATE_FAIL: home {} is owned by uid 1000 — refusing to start an ELEVATED daemon (it "
                        "would deny unelevated clients); run zor from an unelevated shell",
                        home.path().string()));
  // The refusal must come before any rung is tried.
  EXPECT_TRUE(h.launcher.calls.empty());
}

TEST(ServiceManagerTest, StatelessAnswers) {
  // This is the real manager and not the fake: it reports nothing installed, and both start and
  // stop fail with the same message.
  auto s = service_manager();
  EXPECT_FALSE(s->is_installed());
  EXPECT_FALSE(s->is_running());
  EXPECT_EQ(s->start_mode(), "manual");
  EXPECT_EQ(s->start().error().message(), "no controllable service on Windows (the logon task is boot-only)");
  EXPECT_EQ(s->stop().error().message(), "no controllable service on Windows (the logon task is boot-only)");
}

}  // namespace
}  // namespace zor::daemon

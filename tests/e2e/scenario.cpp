// The system's one executable: a single test that links the session broker, the brain client, the
// live host with its rest states and workers, the manifest reader and the state store into this
// process and drives one agent through its whole lifecycle, checking that a hosted session
// outlives eleven brains with gap-free output. It sets ZOR_HOME for the whole process, so it must
// stay the only test here. Threads of its own: the test thread, the broker's accept loop (joined
// when the broker is released; the broker joins its own) and a watchdog that bounds every step.
//
// Programs of the mock adapter are this machine's: the session child that prints every non-empty
// line typed into it is "grep .", the psyche that starts and ends at once is "true", and the echo
// that turns its input history into its output is "sort".
//
// It prints one line per step and then "scenario: passed" or the step that failed, with why. With
// --deaf-child the session child is one that never reads its input; the run must then fail at the
// first marker, since the terminal's echo of a typed line is not the child's answer.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/broker.hpp"
#include "daemon/core/session.hpp"
#include "daemon/host/brain.hpp"
#include "daemon/host/lifecycle.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/fd.hpp"
#include "platform/localsock.hpp"
#include "runtime/manifest.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"
#include "term/pty.hpp"

namespace zor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAgent = "quill";
constexpr const char* kPsycheSession = "sid-1";
constexpr const char* kPsycheEvent = "pulse";
constexpr uint64_t kFirstClock = 1'000'000;
constexpr int kHandoffPasses = 10;
constexpr int kConnectAttempts = 300;
constexpr auto kConnectPause = 10ms;
constexpr auto kReapPause = 10ms;
constexpr uint32_t kDeadPid = 2'000'000'000;
// A step that waits on no child's answer still ends well within this: its own waits are bounded
// (connect loops 3 s, bounded runs 30 s each).
constexpr auto kStepBound = 90s;
// After the watchdog killed the session's child, the step has this long to fail by itself.
constexpr auto kLastResort = 5s;
constexpr auto kReleaseBound = 10s;

// What the run's session child is and how long its answer may take.
struct Options {
  std::string program = "grep";
  std::vector<std::string> args = {"."};
  std::chrono::seconds answer_bound = 10s;
};
Options options;

// The step under way and the first failure, for the step lines and the final line. The test
// thread writes the step; the watchdog reads it.
class Progress {
 public:
  void step(const std::string& id, const std::string& what) {
    std::lock_guard lock(mu_);
    step_ = fmt::format("{} ({})", id, what);
    std::printf("scenario: step %s: %s\n", id.c_str(), what.c_str());
    std::fflush(stdout);
  }
  void failed(const std::string& why) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = why;
  }
  // "scenario: passed", or the step that failed with why.
  std::string final_line() {
    std::lock_guard lock(mu_);
    if (!failure_) return "scenario: passed";
    return fmt::format("scenario: failed at step {}: {}", step_, *failure_);
  }

 private:
  std::mutex mu_;  // guards step_ and failure_; a leaf lock
  std::string step_ = "0 (start)";
  std::optional<std::string> failure_;
};
Progress progress;

// A failed check's text without gtest's "Value of:" lines: the scenario's own message.
class FailureNote : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed()) return;
    std::string text = r.message();
    if (auto nl = text.rfind('\n'); nl != std::string::npos) text = text.substr(nl + 1);
    progress.failed(text);
  }
};

std::atomic<uint32_t> socket_counter{0};

std::string unique_socket_name(std::string_view tag) {
  const uint32_t n = socket_counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("zor-daemon-b9-{}-{}-{}.sock", tag, ::getpid(), n);
}

// +1 that fails the scenario instead of wrapping.
template <class T>
T plus_one(T value) {
  if (value == std::numeric_limits<T>::max()) ADD_FAILURE() << "counter overflow";
  return value + 1;
}

void kill_sessions(broker::Broker& broker) {
  auto& table = broker.sessions();
  std::lock_guard lock(table.mu);
  for (auto& [id, entry] : table.map) {
    if (entry.surface) (void)entry.surface->kill();
  }
}

// The run's private broker on its own socket, released when the run ends, whichever way: shut down
// (its sessions killed and reaped, its threads joined), its accept loop joined, its last handle
// dropped (which removes the socket file) and the name's lock file removed (the name holds this
// process's id, so no other binder can want it).
class PrivateBroker {
 public:
  PrivateBroker(std::string name, std::shared_ptr<broker::Broker> broker)
      : name_(std::move(name)), broker_(std::move(broker)) {
    if (auto dir = localsock::run_dir()) socket_path_ = *dir / name_;
    serving_ = std::thread([b = broker_] { (void)broker::Broker::serve(b); });
  }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;
  ~PrivateBroker() { (void)release(); }

  broker::Broker& operator*() const { return *broker_; }
  broker::Broker* operator->() const { return broker_.get(); }
  const fs::path& socket_path() const { return socket_path_; }
  fs::path lock_path() const { return fs::path(socket_path_.string() + ".lock"); }

  // What was left behind, or the empty text.
  std::string release() {
    if (!broker_) return {};
    std::string left;
    const auto running = broker_->shutdown(std::chrono::steady_clock::now() + kReleaseBound);
    if (!running.empty()) left += fmt::format("{} broker thread(s) outlived the shutdown; ", running.size());
    if (serving_.joinable()) serving_.join();
    // Every connection thread has been joined, and with it let the broker go.
    if (broker_.use_count() != 1) left += "something still holds the broker; ";
    broker_.reset();
    std::error_code ec;
    fs::remove(lock_path(), ec);
    if (fs::exists(fs::symlink_status(socket_path_, ec))) left += "the socket file is left; ";
    if (fs::exists(fs::symlink_status(lock_path(), ec))) left += "the lock file is left; ";
    return left;
  }

  template <class F>
  static bool eventually(F&& done) {
    return zor::testing::eventually(std::forward<F>(done), kReleaseBound);
  }

 private:
  std::string name_;
  fs::path socket_path_;
  std::shared_ptr<broker::Broker> broker_;
  std::thread serving_;
};

// Bounds every step. A brain's read has no deadline of its own, so when a step outlives its bound
// the watchdog kills the session's child: the broker then ends the session with "exit", and the
// step fails by itself with its own text. A step that is still stuck kLastResort later is
// reported here and the process ends, after the broker's files are removed.
class Watchdog {
 public:
  explicit Watchdog(PrivateBroker& broker) : broker_(broker), thread_([this] { run(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // A new step with its bound; whether the last one fired is forgotten.
  void arm(std::chrono::milliseconds bound) {
    {
      std::lock_guard lock(mu_);
      deadline_ = std::chrono::steady_clock::now() + bound;
      ++armed_;
      fired_ = false;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (stop_) return;
      if (!deadline_) {
        cv_.wait(lock);
        continue;
      }
      const uint64_t armed = armed_;
      if (cv_.wait_until(lock, *deadline_, [&] { return stop_ || armed_ != armed; })) continue;
      fired_ = true;
      lock.unlock();
      kill_sessions(*broker_);
      lock.lock();
      if (cv_.wait_for(lock, kLastResort, [&] { return stop_ || armed_ != armed; })) continue;
      progress.failed("the step did not end after its bound and the kill of the session's child");
      std::printf("%s\n", progress.final_line().c_str());
      std::fflush(stdout);
      std::error_code ec;
      fs::remove(broker_.socket_path(), ec);
      fs::remove(broker_.lock_path(), ec);
      std::_Exit(1);
    }
  }

  PrivateBroker& broker_;
  mutable std::mutex mu_;  // guards everything below; a leaf lock
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  uint64_t armed_ = 0;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

tl::expected<manifest::Manifest, manifest::ManifestError> mock_manifest(const fs::path& drops) {
  std::string dir = drops.string();
  for (auto& c : dir) {
    if (c == '\\') c = '/';
  }
  const std::string text = fmt::format(
      "[adapter]\n"
      "name = \"mock\"\n"
      "version = \"1\"\n"
      "min_zor_core_version = \"1\"\n"
      "\n"
      "[session]\n"
      "commune_dir = \"{0}\"\n"
      "signoff_dir = \"{0}\"\n"
      "\n"
      "[session.psyche_init]\n"
      "command = 'true'\n"
      "cwd = \"{{psyche_dir}}\"\n"
      "keys = []\n"
      "\n"
      "[session.echo_commune]\n"
      "command = 'sort'\n",
      dir);
  return manifest::Manifest::parse(text);
}

msg::SpawnReq echo_child_req() {
  msg::SpawnReq req;
  req.program = options.program;
  req.args = options.args;
  req.rows = 24;
  req.cols = 80;
  return req;
}

std::optional<brain::Brain> cold_start_retrying(const std::string& socket, uint64_t clock) {
  for (int i = 0; i < kConnectAttempts; ++i) {
    if (auto b = brain::Brain::cold_start(socket, clock)) return std::move(*b);
    std::this_thread::sleep_for(kConnectPause);
  }
  return std::nullopt;
}

std::optional<brain::Brain> handoff_retrying(const std::string& socket, const brain::BrainSnapshot& snapshot,
                                             uint64_t clock) {
  for (int i = 0; i < kConnectAttempts; ++i) {
    brain::BrainSnapshot copy = snapshot;
    if (auto b = brain::Brain::handoff(socket, copy, clock)) return std::move(*b);
    std::this_thread::sleep_for(kConnectPause);
  }
  return std::nullopt;
}

// A line typed into the session comes back once as the terminal's echo of it, whether or not the
// child ever reads; only the child's own answer brings the marker a second time.
bool child_answered(std::string_view output, std::string_view marker) {
  int seen = 0;
  for (size_t at = output.find(marker); at != std::string_view::npos; at = output.find(marker, at + 1)) {
    if (++seen == 2) return true;
  }
  return false;
}

// Reads the session's output into the accumulator until the child answered the marker. An "exit"
// or "error" of the session ends the wait with its text; the watchdog's kill at the bound ends it
// as an exit, which is then reported as the bound.
tl::expected<void, std::string> wait_for_answer(brain::Brain& brain, std::string_view marker,
                                                std::string& output, const Watchdog& watchdog) {
  for (;;) {
    if (child_answered(output, marker)) return {};
    auto ev = brain.next_event();
    std::optional<std::string> ended;
    if (!ev) {
      ended = ev.error().message();
    } else if (auto* out = std::get_if<brain::event::Output>(&*ev)) {
      output += out->data;
    } else if (std::holds_alternative<brain::event::Exit>(*ev)) {
      ended = "session exited before the expected output arrived";
    } else if (auto* e = std::get_if<brain::event::Error>(&*ev)) {
      ended = e->message;
    }
    if (!ended) continue;
    if (watchdog.fired()) {
      return tl::unexpected(
          fmt::format("no answer from the session child within {}s", options.answer_bound.count()));
    }
    return tl::unexpected(std::move(*ended));
  }
}

TEST(Scenario, daemon_hosts_lifecycle_and_survives_brain_restart) {
  // 1. Home and drop directory.
  progress.step("1", "home and drop directory");
  zor::testing::TempDir home;
  ASSERT_EQ(::setenv("ZOR_HOME", home.path().c_str(), 1), 0) << "tempdir";
  zor::testing::TempDir drops;
  ASSERT_TRUE(fs::is_directory(drops.path())) << "drops dir";
  const fs::path commune_drop = drops.path() / "quill-commune.md";

  // 2. Manifest and live host.
  progress.step("2", "manifest and live host");
  auto manifest = mock_manifest(drops.path());
  ASSERT_TRUE(manifest) << manifest.error().message();
  lifecycle::LiveHostConfig config;
  config.run_timings[0] = 15ms;
  config.run_timings[1] = 10ms;
  auto host = lifecycle::LiveHost::make(std::move(*manifest), kAgent, config);
  ASSERT_TRUE(host) << "live host";

  // 3. A private broker serving on its own thread, released at the end.
  progress.step("3", "private broker");
  const std::string socket = unique_socket_name("broker");
  auto bound = broker::Broker::bind(socket);
  ASSERT_TRUE(bound) << "bind broker: " << bound.error().message();
  PrivateBroker broker(socket, std::move(*bound));
  Watchdog watchdog(broker);
  const auto step = [&](const std::string& id, const std::string& what, std::chrono::milliseconds limit) {
    progress.step(id, what);
    watchdog.arm(limit);
  };

  // 4. Cold start.
  step("4", "brain cold start", kStepBound);
  uint64_t clock = kFirstClock;
  auto brain = cold_start_retrying(socket, clock);
  ASSERT_TRUE(brain) << "brain cold-start could not connect";

  // 5. The long-lived echo child.
  step("5", "spawn the echo child", kStepBound);
  auto session = brain->spawn(echo_child_req());
  ASSERT_TRUE(session) << "spawn echo child: " << session.error().message();
  const uint64_t session_id = *session;
  const std::optional<uint32_t> child_pid = broker->session_pid(session_id);

  // 6, 7.
  step("6", "generation of the cold start", kStepBound);
  ASSERT_EQ(brain->generation(), 0u) << "cold start is generation 0";
  step("7", "the child answers HELLO_DAEMON", options.answer_bound);
  std::string output;
  auto injected = brain->inject("HELLO_DAEMON\r");
  ASSERT_TRUE(injected) << "inject: " << injected.error().message();
  auto seen = wait_for_answer(*brain, "HELLO_DAEMON", output, watchdog);
  ASSERT_TRUE(seen) << "marker round-trips: " << seen.error();

  // 8. The psyche, marked online by the live host.
  step("8", "psyche spawned and marked online", kStepBound);
  auto psyche = host->spawn_psyche(kPsycheSession, std::string(kPsycheEvent));
  ASSERT_TRUE(psyche) << "spawn psyche: " << psyche.error().message();
  const fs::path psyche_perch = psyche->perch_dir;
  auto psyche_info = info::read_info(psyche_perch);
  ASSERT_TRUE(psyche_info) << "psyche info";
  ASSERT_EQ(psyche_info->status, std::optional<std::string>("online"))
      << "the daemon marked the hosted Psyche online";

  // 9. A present status outranks a dead process id.
  step("9", "a present status outranks a dead pid", kStepBound);
  auto record = info::read_info(psyche_perch);
  ASSERT_TRUE(record) << "psyche info";
  record->pid = kDeadPid;
  auto rewritten = info::write_info(psyche_perch, *record);
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  ASSERT_TRUE(info::is_online(psyche_perch))
      << "a dead summarizer pid must NOT flip a daemon-hosted perch offline";

  // 10. One pulse ingests the commune drop.
  step("10", "a pulse ingests the commune drop", kStepBound);
  ASSERT_TRUE(zor::testing::write_file(commune_drop, "first brief")) << "write the commune drop";
  auto pulse = host->pulse_tick(kPsycheSession);
  ASSERT_TRUE(pulse) << "pulse tick: " << pulse.error().message();
  ASSERT_EQ(pulse->ingested.size(), 1u) << "the commune drop was ingested by the loop";
  ASSERT_FALSE(fs::exists(commune_drop)) << "drop consumed";

  // 11. The first restart: the marker's output waits in the broker's log.
  step("11", "restart with MARKER_1_DONE unread", kStepBound);
  injected = brain->inject("MARKER_1_DONE\r");
  ASSERT_TRUE(injected) << "inject first marker: " << injected.error().message();
  brain::BrainSnapshot snapshot = brain->snapshot();
  brain.reset();

  // 12. Ten handoffs, each resuming gap-free from the previous brain's cursor.
  for (int pass = 1; pass <= kHandoffPasses; pass = plus_one(pass)) {
    step(fmt::format("12.{}", pass),
         fmt::format("handoff to generation {} replays MARKER_{}_DONE", pass, pass),
         options.answer_bound + kStepBound);
    clock = plus_one(clock);
    auto next = handoff_retrying(socket, snapshot, clock);
    ASSERT_TRUE(next) << "brain handoff could not connect";
    ASSERT_EQ(next->gen_start(), clock) << "gen_start must be now()";
    ASSERT_NE(next->gen_start(), snapshot.gen_start) << "gen_start not carried forward";
    ASSERT_EQ(next->generation(), plus_one(snapshot.generation)) << "generation increments";
    ASSERT_EQ(broker->session_count(), 1u) << "exactly one session across restarts";
    ASSERT_EQ(broker->session_pid(session_id), child_pid) << "child pid stable across restart";

    const std::string marker = fmt::format("MARKER_{}_DONE", pass);
    watchdog.arm(options.answer_bound);
    auto replayed = wait_for_answer(*next, marker, output, watchdog);
    ASSERT_TRUE(replayed) << fmt::format("gapless resume must replay {}: {}", marker, replayed.error());
    watchdog.arm(kStepBound);

    ASSERT_TRUE(zor::testing::write_file(commune_drop, fmt::format("brief {}", pass)))
        << "write the commune drop";
    auto again = host->pulse_tick(kPsycheSession);
    ASSERT_TRUE(again) << "pulse tick across restart: " << again.error().message();
    ASSERT_EQ(again->ingested.size(), 1u) << "lifecycle keeps ingesting across the brain restart";

    if (pass < kHandoffPasses) {
      auto more = next->inject(fmt::format("MARKER_{}_DONE\r", plus_one(pass)));
      ASSERT_TRUE(more) << "inject next marker: " << more.error().message();
    }
    snapshot = next->snapshot();
  }

  // 13. The agent is ready for live delivery until its signoff.
  step("13", "ready marker", kStepBound);
  auto ready = perch::ready_path(kAgent);
  ASSERT_TRUE(ready) << ready.error().message();
  std::error_code ec;
  fs::create_directories(ready->parent_path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(zor::testing::write_file(*ready, "")) << "write the ready marker";

  // 14. Signoff: echo first, then teardown.
  step("14", "graceful signoff", kStepBound);
  auto signoff = host->graceful_signoff(kPsycheSession);
  ASSERT_TRUE(signoff) << "graceful signoff: " << signoff.error().message();
  ASSERT_TRUE(signoff->first) << "echo-before-signoff (3.3) must have run";
  ASSERT_TRUE(signoff->second) << "graceful signoff tears the Self down";
  ASSERT_TRUE(fs::exists(commune_drop)) << "the echo wrote a final-delta commune before teardown";
  ASSERT_FALSE(fs::exists(*ready)) << "teardown removed the Self's ready marker";

  // 15.
  step("15", "mark offline", kStepBound);
  lifecycle::mark_offline(psyche_perch);
  ASSERT_FALSE(info::is_online(psyche_perch)) << "mark_offline flips the perch offline";

  // 16, 17. One more brain kills the child; the broker reaps the session with nobody attached.
  step("16", "one more brain kills the child", kStepBound);
  clock = plus_one(clock);
  auto last = handoff_retrying(socket, snapshot, clock);
  ASSERT_TRUE(last) << "brain handoff could not connect";
  auto killed = last->kill();
  ASSERT_TRUE(killed) << "kill child: " << killed.error().message();
  last.reset();

  // The reap is waited for as long as it takes a loaded machine; the step's bound is the watchdog's.
  step("17", "the broker reaps the session", kStepBound);
  while (broker->session_count() != 0 && !watchdog.fired()) std::this_thread::sleep_for(kReapPause);
  ASSERT_FALSE(watchdog.fired()) << "child exit must reap the session from the broker table";

  // 18. Nothing of the run is left: no socket or lock file of its broker, no process it started.
  step("18", "release: no socket, lock file or process left", kStepBound);
  const std::string left = broker.release();
  ASSERT_EQ(left, "") << "the broker was not released: " << left;
  ASSERT_TRUE(PrivateBroker::eventually([] { return zor::testing::own_children().empty(); }))
      << "a process of the run is left: " << zor::testing::own_children().size() << " child process(es)";
}

}  // namespace
}  // namespace zor::e2e

int main(int argc, char** argv) {
  zor::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--deaf-child") == 0) {
      // Never reads what is typed into it and never ends by itself; nothing it could print arrives,
      // so a short bound is as telling as a long one.
      zor::e2e::options.program = "sleep";
      zor::e2e::options.args = {"600"};
      zor::e2e::options.answer_bound = std::chrono::seconds(2);
    } else {
      std::fprintf(stderr, "usage: %s [gtest options] [--deaf-child]\n", argv[0]);
      return 2;
    }
  }
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  // One line per step and the final line say it all; gtest's own report would only repeat it.
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new zor::e2e::FailureNote);
  const int rc = RUN_ALL_TESTS();
  std::printf("%s\n", zor::e2e::progress.final_line().c_str());
  std::fflush(stdout);
  return rc;
}

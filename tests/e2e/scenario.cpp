// The system's one executable: a single test that links the session broker, the brain client, the
// live host with its rest states and workers, the manifest reader and the state store into this
// process and drives one agent through its whole lifecycle, checking that a hosted session
// outlives eleven brains with gap-free output. It sets ZOR_HOME for the whole process, so it must
// stay the only test here. Two threads of its own: the test thread and the broker's accept loop.
//
// Programs of the mock adapter are this machine's: the session child that prints every non-empty
// line typed into it is "grep .", the psyche that starts and ends at once is "true", and the echo
// that turns its input history into its output is "sort".

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "daemon/core/broker.hpp"
#include "daemon/host/brain.hpp"
#include "daemon/host/lifecycle.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/fd.hpp"
#include "runtime/manifest.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/support.hpp"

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
constexpr int kReapChecks = 200;
constexpr auto kReapPause = 10ms;
constexpr uint32_t kDeadPid = 2'000'000'000;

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
  req.program = "grep";
  req.args = {"."};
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

TEST(Scenario, daemon_hosts_lifecycle_and_survives_brain_restart) {
  // 1. Home and drop directory.
  zor::testing::TempDir home;
  ASSERT_EQ(::setenv("ZOR_HOME", home.path().c_str(), 1), 0) << "tempdir";
  zor::testing::TempDir drops;
  ASSERT_TRUE(fs::is_directory(drops.path())) << "drops dir";
  const fs::path commune_drop = drops.path() / "quill-commune.md";

  // 2. Manifest and live host.
  auto manifest = mock_manifest(drops.path());
  ASSERT_TRUE(manifest) << manifest.error().message();
  lifecycle::LiveHostConfig config;
  config.run_timings[0] = 15ms;
  config.run_timings[1] = 10ms;
  auto host = lifecycle::LiveHost::make(std::move(*manifest), kAgent, config);
  ASSERT_TRUE(host) << "live host";

  // 3. A private broker serving on its own thread, never joined.
  const std::string socket = unique_socket_name("broker");
  auto bound = broker::Broker::bind(socket);
  ASSERT_TRUE(bound) << "bind broker: " << bound.error().message();
  std::shared_ptr<broker::Broker> broker = *bound;
  std::thread([b = broker] { (void)broker::Broker::serve(b); }).detach();

  // 4. Cold start.
  uint64_t clock = kFirstClock;
  auto brain = cold_start_retrying(socket, clock);
  ASSERT_TRUE(brain) << "brain cold-start could not connect";

  // 5. The long-lived echo child.
  auto session = brain->spawn(echo_child_req());
  ASSERT_TRUE(session) << "spawn echo child: " << session.error().message();
  const uint64_t session_id = *session;
  const std::optional<uint32_t> child_pid = broker->session_pid(session_id);

  // 6, 7.
  ASSERT_EQ(brain->generation(), 0u) << "cold start is generation 0";
  std::string output;
  auto injected = brain->inject("HELLO_DAEMON\r");
  ASSERT_TRUE(injected) << "inject: " << injected.error().message();
  auto seen = brain->wait_for_output("HELLO_DAEMON", output);
  ASSERT_TRUE(seen) << "marker round-trips: " << seen.error().message();

  // 8. The psyche, marked online by the live host.
  auto psyche = host->spawn_psyche(kPsycheSession, std::string(kPsycheEvent));
  ASSERT_TRUE(psyche) << "spawn psyche: " << psyche.error().message();
  const fs::path psyche_perch = psyche->perch_dir;
  auto psyche_info = info::read_info(psyche_perch);
  ASSERT_TRUE(psyche_info) << "psyche info";
  ASSERT_EQ(psyche_info->status, std::optional<std::string>("online"))
      << "the daemon marked the hosted Psyche online";

  // 9. A present status outranks a dead process id.
  auto record = info::read_info(psyche_perch);
  ASSERT_TRUE(record) << "psyche info";
  record->pid = kDeadPid;
  auto rewritten = info::write_info(psyche_perch, *record);
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  ASSERT_TRUE(info::is_online(psyche_perch))
      << "a dead summarizer pid must NOT flip a daemon-hosted perch offline";

  // 10. One pulse ingests the commune drop.
  ASSERT_TRUE(zor::testing::write_file(commune_drop, "first brief")) << "write the commune drop";
  auto pulse = host->pulse_tick(kPsycheSession);
  ASSERT_TRUE(pulse) << "pulse tick: " << pulse.error().message();
  ASSERT_EQ(pulse->ingested.size(), 1u) << "the commune drop was ingested by the loop";
  ASSERT_FALSE(fs::exists(commune_drop)) << "drop consumed";

  // 11. The first restart: the marker's output waits in the broker's log.
  injected = brain->inject("MARKER_1_DONE\r");
  ASSERT_TRUE(injected) << "inject first marker: " << injected.error().message();
  brain::BrainSnapshot snapshot = brain->snapshot();
  brain.reset();

  // 12. Ten handoffs, each resuming gap-free from the previous brain's cursor.
  for (int pass = 1; pass <= kHandoffPasses; pass = plus_one(pass)) {
    clock = plus_one(clock);
    auto next = handoff_retrying(socket, snapshot, clock);
    ASSERT_TRUE(next) << "brain handoff could not connect";
    ASSERT_EQ(next->gen_start(), clock) << "gen_start must be now()";
    ASSERT_NE(next->gen_start(), snapshot.gen_start) << "gen_start not carried forward";
    ASSERT_EQ(next->generation(), plus_one(snapshot.generation)) << "generation increments";
    ASSERT_EQ(broker->session_count(), 1u) << "exactly one session across restarts";
    ASSERT_EQ(broker->session_pid(session_id), child_pid) << "child pid stable across restart";

    const std::string marker = fmt::format("MARKER_{}_DONE", pass);
    auto replayed = next->wait_for_output(marker, output);
    ASSERT_TRUE(replayed) << fmt::format("gapless resume must replay {}: {}", marker,
                                         replayed.error().message());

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
  auto ready = perch::ready_path(kAgent);
  ASSERT_TRUE(ready) << ready.error().message();
  std::error_code ec;
  fs::create_directories(ready->parent_path(), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(zor::testing::write_file(*ready, "")) << "write the ready marker";

  // 14. Signoff: echo first, then teardown.
  auto signoff = host->graceful_signoff(kPsycheSession);
  ASSERT_TRUE(signoff) << "graceful signoff: " << signoff.error().message();
  ASSERT_TRUE(signoff->first) << "echo-before-signoff (3.3) must have run";
  ASSERT_TRUE(signoff->second) << "graceful signoff tears the Self down";
  ASSERT_TRUE(fs::exists(commune_drop)) << "the echo wrote a final-delta commune before teardown";
  ASSERT_FALSE(fs::exists(*ready)) << "teardown removed the Self's ready marker";

  // 15.
  lifecycle::mark_offline(psyche_perch);
  ASSERT_FALSE(info::is_online(psyche_perch)) << "mark_offline flips the perch offline";

  // 16, 17. One more brain kills the child; the broker reaps the session with nobody attached.
  clock = plus_one(clock);
  auto last = handoff_retrying(socket, snapshot, clock);
  ASSERT_TRUE(last) << "brain handoff could not connect";
  auto killed = last->kill();
  ASSERT_TRUE(killed) << "kill child: " << killed.error().message();
  last.reset();

  bool reaped = false;
  for (int i = 0; i < kReapChecks; ++i) {
    if (broker->session_count() == 0) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(kReapPause);
  }
  ASSERT_TRUE(reaped) << "child exit must reap the session from the broker table";
}

}  // namespace
}  // namespace zor::e2e

int main(int argc, char** argv) {
  zor::ignore_sigpipe();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

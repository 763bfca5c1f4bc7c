// The live host: the daemon's host of one agent's lifecycle, built from the agent's adapter
// manifest. It spawns the agent's psyche and marks its perch online, runs one pulse at a time (rest
// bookkeeping, then the ingest of the agent's drop files, then the echo the agent asked for with
// its .more-done marker), supplies the echo and wake actions of rest changes and the signoff, and
// marks perches offline. It keeps nothing that changes between calls but its memory of the looks
// at drops it could not take yet (shared by copies): every call reads and writes the perch files,
// drop files and context files afresh. Owned by one caller and used from its thread only; it
// starts child processes through its adapter runtime and no threads of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "daemon/host/hosterror.hpp"
#include "daemon/host/resting.hpp"
#include "live/ingest.hpp"
#include "live/psyche.hpp"
#include "platform/expected.hpp"
#include "platform/lockfile.hpp"
#include "runtime/manifest.hpp"
#include "runtime/runtime.hpp"

namespace zor::lifecycle {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bound on the history fetch and on the echo's run.
inline constexpr std::chrono::seconds kEchoBound = 30s;

// A default-constructed config holds the defaults. Only the auto-suspend fallback and the merge
// window are read here; the rest belongs to the daemon's run loop, which drives the pulse.
struct LiveHostConfig {
  std::optional<uint64_t> auto_suspend_after_ms;
  std::vector<std::string> extra_list;
  std::optional<std::string> extra_text;
  std::array<std::chrono::milliseconds, 7> run_timings{5000ms,  2000ms,  30000ms,  300000ms,
                                                       15000ms, 60000ms, 3600000ms};
  uint64_t context_merge_window_ms = 2000;
  std::array<bool, 3> run_flags{false, false, true};
};

struct PulseOutcome {
  std::vector<ingest::IngestedDrop> ingested;  // in the order of the drop directories
  bool echo_ran = false;
};

using HostError = hosterror::HostError<struct LiveHostModule>;
template <class T>
using HostResult = Expected<T, HostError>;

// The lock file in the agent's perch that its one live host holds for its life.
inline constexpr std::string_view kLiveLock = ".live.lock";
// How long a live lock that only a process started by a gone host holds is waited for: such a
// child lets it go once it has run its program (a HOST_LIVE_LOCK_LEFT line says so).
inline constexpr std::chrono::milliseconds kLeftLockWait{5000};

class LiveHost {
 public:
  // Refused: a manifest that declares no [session.psyche_init] role ("manifest declares no
  // [session.psyche_init] role"), an agent name that is not one path component (the perch's
  // text), and an agent whose live host already runs, here or in another process ("agent {} already
  // has a live host ({lock file} is held)"). The host holds the agent's perch's .live.lock
  // exclusively for its life (shared by copies); two hosts of one agent would commit into the same
  // worktrees at once.
  static HostResult<LiveHost> make(manifest::Manifest manifest, std::string agent, LiveHostConfig config);
  // The same with a runtime that looks for role programs in program_dir first.
  static HostResult<LiveHost> make_with(manifest::Manifest manifest, std::string agent, LiveHostConfig config,
                                        std::optional<std::string> program_dir);

  // Starts the psyche and marks its perch online; a started psyche is not stopped when the mark
  // fails.
  HostResult<psyche::SpawnedPsyche> spawn_psyche(std::string_view session_id,
                                                       std::optional<std::string> incoming_event) const;
  // Rest bookkeeping (errors dropped), the ingest of every drop directory, then the echo when the
  // .more-done marker was there. The marker is used up once the echo's text reached its drop or
  // the context; when it reached neither, the marker is put back for the next pulse.
  HostResult<PulseOutcome> pulse_tick(std::string_view session_id) const;
  // One rest event on the agent's perch; a change is cascaded to the shells and advertised.
  resting::RestResult<std::optional<resting::RestTransition>> rest_tick(std::string_view session_id,
                                                                        resting::RestEvent event,
                                                                        uint64_t now_ms) const;
  // last_active_ms := now; every failure is ignored.
  void stamp_active() const;
  // Nothing runs without a commune directory. When the echo's drop cannot be written (a folder at
  // its name, say), its text is merged into the context files at once, as the drop's ingest would,
  // and the echo's digest record follows as it does the drop.
  resting::RestResult<void> run_echo(std::optional<std::string_view> session_id) const;
  // The history lines for the echo; empty without a [history] table or when the fetch fails.
  std::vector<std::string> echo_input(std::optional<std::string_view> session_id) const;
  // "id" = the agent, and "session_id" when given.
  runtime::TemplateVars template_vars(std::optional<std::string_view> session_id) const;
  // The commune directory, then the signoff directory unless it is the same one.
  std::vector<fs::path> drop_dirs() const;
  void on_wake() const;
  // Echo, then the ready marker removed, with no pause between them.
  resting::RestResult<std::pair<bool, bool>> graceful_signoff(std::string_view session_id) const;

  const std::string& agent_name() const { return agent_; }
  const std::string& project_name() const { return project_; }
  const LiveHostConfig& config() const { return config_; }
  const manifest::Manifest& manifest() const { return manifest_; }
  const runtime::AdapterRuntime& runtime() const { return runtime_; }

 private:
  LiveHost(LiveHostConfig config, runtime::AdapterRuntime runtime, manifest::Manifest manifest,
           std::string agent, std::string project, std::optional<fs::path> commune_dir,
           std::optional<fs::path> signoff_dir, std::shared_ptr<const lockfile::LockFile> lock);

  struct EchoFailure {
    std::string message;
    bool text_lost = false;  // the echo made its text, and it reached neither its drop nor the context
  };
  tl::expected<void, EchoFailure> echo_commune(std::optional<std::string_view> session_id) const;

  LiveHostConfig config_;
  runtime::AdapterRuntime runtime_;
  manifest::Manifest manifest_;
  std::string agent_;
  std::string project_;
  std::optional<fs::path> commune_dir_;
  std::optional<fs::path> signoff_dir_;
  std::shared_ptr<const lockfile::LockFile> lock_;
  std::shared_ptr<ingest::DropLooks> looks_;
};

// status := "offline"; a failure is ignored.
void mark_offline(const fs::path& perch_dir);
// Wall-clock milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();
// "epoch-ms:<now_ms>".
std::string time_text();

}  // namespace zor::lifecycle

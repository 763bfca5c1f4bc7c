// Rest states of a hosted agent's perch: active, dormant or suspended, kept in info.json's
// rest_state (with dormant_since_ms while dormant). The machine moves a perch between them on
// events, persists each change through the perch's locked updater, and runs what belongs to it:
// leaving active runs the agent's echo first, entering active delivers waiting notifications and
// asks for a sync pull, and every change is cascaded to the agent's shells and announced by the
// advertise marker. Also the graceful signoff (echo, then the ready marker removed). Stateless:
// everything runs on the caller's thread and lives in files; no lock is held across an echo.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "daemon/host/hosterror.hpp"
#include "platform/expected.hpp"
#include "platform/ioerror.hpp"
#include "runtime/manifest.hpp"

namespace zor::lifecycle {
class LiveHost;
}

namespace zor::resting {

namespace fs = std::filesystem;

enum class RestState : uint8_t { Active, Dormant, Suspended };

// "active" | "dormant" | "suspended".
std::string_view as_str(RestState state);
// Exactly one of the three texts; anything else is no state.
std::optional<RestState> parse_rest_state(std::string_view text);

enum class RestEvent : uint8_t { ToDormant, ToDormantAlso, Suspend, Tick, Wake };

struct RestInfo {
  RestState state = RestState::Active;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  bool operator==(const RestInfo&) const = default;
};

struct RestTransition {
  bool echo_ran = false;  // the leave-active echo ran
  RestState from = RestState::Active;
  RestState to = RestState::Active;
  bool operator==(const RestTransition&) const = default;
};

// Failures of this module are the system's one-line texts.
using RestError = hosterror::HostError<struct RestModule>;
template <class T>
using RestResult = Expected<T, RestError>;

using EchoAction = std::function<RestResult<void>()>;
using WakeAction = std::function<void()>;

// Re-surface interval of notifications delivered on waking.
inline constexpr uint64_t kResurfaceIntervalMs = 3'600'000;  // one hour

// The transition table; Tick suspends a dormant perch once now - dormant_since (0 when the stamp
// lies ahead) reaches the threshold. No threshold or no stamp keeps it dormant.
std::optional<RestState> next_rest_state(RestState current, std::optional<uint64_t> dormant_since_ms,
                                         RestEvent event, uint64_t now_ms,
                                         std::optional<uint64_t> threshold_ms);

// None when info.json cannot be read or its rest_state is absent or none of the three texts.
std::optional<RestInfo> read_rest_state(const fs::path& perch_dir);

// The stored value when present, else the fallback; 0 means no auto-suspend, so a stored 0 turns
// it off even when a fallback is configured.
std::optional<uint64_t> effective_auto_suspend(std::optional<uint64_t> fallback_ms,
                                               std::optional<uint64_t> stored_ms);

// rest_state := the state's text; dormant_since_ms := now for Dormant, cleared otherwise.
IoResult<void> persist_rest_state(const fs::path& perch_dir, RestState state, uint64_t now_ms);

// Reads the perch, steps the machine, runs the echo when leaving active, persists at persist_ms
// and runs the wake action when entering active. None: the event changes nothing here.
RestResult<std::optional<RestTransition>> apply_rest_event(const fs::path& perch_dir, RestEvent event,
                                                           uint64_t now_ms,
                                                           std::optional<uint64_t> fallback_threshold_ms,
                                                           uint64_t persist_ms, const EchoAction& echo,
                                                           const WakeAction& wake);

// Delivers the agent's pending notifications (errors dropped), then creates sync-pull-now.
void on_wake(std::string_view agent);

// Closes the agent's shells on suspension and relaunches them on waking; a change to dormant
// touches none. One SHELL_CASCADE_WARN line on stderr per shell that failed.
void cascade_to_shells(std::string_view agent, const RestTransition& transition);

// Creates the identity folder's advertise-now; every failure is ignored.
void touch_advertise_now();
// Creates the parent folders, then an empty file at path (truncating one that exists).
IoResult<void> touch_marker(const fs::path& path);

// Echo (only with a session id), the grace pause, then the agent's ready marker removed whatever
// the echo did. Answers (echo ran, torn down).
RestResult<std::pair<bool, bool>> graceful_signoff(const lifecycle::LiveHost& host,
                                                   std::optional<std::string_view> session_id,
                                                   std::chrono::milliseconds grace);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
uint64_t now_ms();

// An independent copy of the manifest; nothing is resolved or merged.
manifest::Manifest resolve_manifest(const manifest::Manifest& manifest);

}  // namespace zor::resting

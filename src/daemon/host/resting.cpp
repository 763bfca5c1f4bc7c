/*
 * Moves an agent's perch between active, dormant and suspended and carries out what each move
 * entails. apply_rest_event reads the stored record, lets next_rest_state choose the target from
 * its arguments alone, runs the echo when the agent leaves Active, persists the new state and only
 * then wakes. The RestTransition it returns tells cascade_to_shells whether to close or relaunch
 * the agent's shells. The state is kept in the perch's info record, so each event starts from what
 * was last stored. graceful_signoff stands apart: it changes no rest state, but runs a last echo
 * and takes the ready marker away.
 */
#include "daemon/host/resting.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/host/lifecycle.hpp"
#include "daemon/host/notif.hpp"
#include "daemon/host/shellhost.hpp"
#include "platform/diag.hpp"
#include "platform/dirs.hpp"
#include "platform/fd.hpp"
#include "platform/regfile.hpp"
#include "runtime/registry.hpp"
#include "store/info.hpp"
#include "store/notif.hpp"
#include "store/perch.hpp"

namespace zor::resting {

namespace {

constexpr std::string_view kAdvertiseNow = "advertise-now";
constexpr std::string_view kSyncPullNow = "sync-pull-now";

// Without a start time or a threshold nothing ever passes. Dormant since 1000 with a threshold of
// 5000, the perch has not passed at 5999 and has at 6000; a clock stepped back before the start
// counts as no time elapsed.
bool threshold_passed(std::optional<uint64_t> dormant_since_ms, uint64_t now_ms,
                      std::optional<uint64_t> threshold_ms) {
  if (!threshold_ms || !dormant_since_ms) return false;
  const uint64_t elapsed = now_ms > *dormant_since_ms ? now_ms - *dormant_since_ms : 0;
  return elapsed >= *threshold_ms;
}

// A store that cannot be opened delivers nothing; delivery's own errors are the next wake's to retry.
void deliver_pending_notifications(std::string_view agent, uint64_t now, uint64_t interval) {
  auto store = store::notif::open();
  if (!store) return;
  (void)daemon::notif::deliver_pending(*store, agent, daemon::notif::open_subnets(), perch::owlery_dir(), now,
                                       interval);
}

std::vector<std::string> relaunch_shells(std::string_view agent, bool close, bool relaunch) {
  const auto adapters_dir = perch::adapters_dir();
  return shellhost::relaunch(perch::owlery_dir(), agent, runtime::registry::load_all(adapters_dir), adapters_dir,
                             close, relaunch);
}

}  // namespace

// These words are what persist_rest_state stores and parse_rest_state reads back, so the two
// functions must change together.
std::string_view as_str(RestState state) {
  switch (state) {
    case RestState::Active:
      return "active";
    case RestState::Dormant:
      return "dormant";
    case RestState::Suspended:
      return "suspended";
  }
  return "active";
}

std::optional<RestState> parse_rest_state(std::string_view text) {
  if (text == "active") return RestState::Active;
  if (text == "dormant") return RestState::Dormant;
  if (text == "suspended") return RestState::Suspended;
  return std::nullopt;
}

// An empty result means that the state stays as it is, and apply_rest_event then writes nothing.
std::optional<RestState> next_rest_state(RestState current, std::optional<uint64_t> dormant_since_ms,
                                         RestEvent event, uint64_t now_ms,
                                         std::optional<uint64_t> threshold_ms) {
  switch (current) {
    case RestState::Active:
      switch (event) {
        case RestEvent::ToDormant:
        case RestEvent::ToDormantAlso:
          return RestState::Dormant;
        case RestEvent::Suspend:
          return RestState::Suspended;
        // No timer runs while Active: a tick moves only a dormant perch.
        case RestEvent::Tick:
        case RestEvent::Wake:
          return std::nullopt;
      }
      break;
    case RestState::Dormant:
      switch (event) {
        case RestEvent::Suspend:
          return RestState::Suspended;
        case RestEvent::Tick:
          if (threshold_passed(dormant_since_ms, now_ms, threshold_ms)) return RestState::Suspended;
          return std::nullopt;
        case RestEvent::Wake:
          return RestState::Active;
        // A repeated request to go dormant is no transition, so the stored start time is not
        // renewed and the wait for suspension goes on from the first one.
        case RestEvent::ToDormant:
        case RestEvent::ToDormantAlso:
          return std::nullopt;
      }
      break;
    case RestState::Suspended:
      // Only a wake leads out of Suspended, and it goes straight to Active without passing through
      // Dormant.
      if (event == RestEvent::Wake) return RestState::Active;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RestInfo> read_rest_state(const fs::path& perch_dir) {
  auto record = info::read_info(perch_dir);
  // A missing or unknown state gives nothing here, whereas apply_rest_event takes the same record
  // as Active.
  if (!record || !record->rest_state) return std::nullopt;
  auto state = parse_rest_state(*record->rest_state);
  if (!state) return std::nullopt;
  return RestInfo{*state, record->dormant_since_ms, record->auto_suspend_after_ms};
}

std::optional<uint64_t> effective_auto_suspend(std::optional<uint64_t> fallback_ms,
                                               std::optional<uint64_t> stored_ms) {
  std::optional<uint64_t> value = stored_ms ? stored_ms : fallback_ms;
  // Zero turns automatic suspension off, and the stored value is chosen before this test: a stored
  // 0 with a fallback of 600000 gives no threshold, not the fallback.
  if (value == uint64_t{0}) return std::nullopt;
  return value;
}

IoResult<void> persist_rest_state(const fs::path& perch_dir, RestState state, uint64_t now_ms) {
  std::optional<uint64_t> since;
  // Only Dormant carries a start time, since only a dormant perch is measured against the
  // threshold.
  if (state == RestState::Dormant) since = now_ms;
  return info::set_rest_state(perch_dir, as_str(state), since);
}

RestResult<std::optional<RestTransition>> apply_rest_event(const fs::path& perch_dir, RestEvent event,
                                                           uint64_t now_ms,
                                                           std::optional<uint64_t> fallback_threshold_ms,
                                                           uint64_t persist_ms, const EchoAction& echo,
                                                           const WakeAction& wake) {
  auto record = info::read_info(perch_dir);
  if (!record) return tl::unexpected(std::string("info.json absent or unreadable — not a hosted perch"));

  RestState current = RestState::Active;
  if (record->rest_state) current = parse_rest_state(*record->rest_state).value_or(RestState::Active);
  const auto threshold = effective_auto_suspend(fallback_threshold_ms, record->auto_suspend_after_ms);

  const auto next = next_rest_state(current, record->dormant_since_ms, event, now_ms, threshold);
  // No transition is a success with an empty value: neither echo nor wake has run and the record
  // is untouched.
  if (!next) return std::optional<RestTransition>{};

  // The echo writes the agent's latest context down before it rests; its failure does not keep
  // the perch from changing state.
  const bool leaving = current == RestState::Active && *next != RestState::Active;
  std::optional<std::string> echo_error;
  // Going from Dormant to Suspended runs no second echo, as the agent already left Active earlier.
  if (leaving) {
    auto ran = echo();
    if (!ran) echo_error = ran.error().message();
  }

  // The decision was made with now_ms, but a new dormant period is stamped with persist_ms. When
  // the write fails, the wake does not run and a failed echo goes unreported, because this error
  // is returned first.
  if (auto stored = persist_rest_state(perch_dir, *next, persist_ms); !stored) {
    return tl::unexpected(fmt::format("persist rest state: {}", stored.error().message()));
  }
  if (*next == RestState::Active) wake();

  // Reported last, so that a failed echo stops neither the write nor the wake. The caller gets an
  // error although the state has changed, and no RestTransition to hand to cascade_to_shells.
  if (echo_error)
    return tl::unexpected(fmt::format("transition echo failed (state persisted): {}", *echo_error));
  return std::optional<RestTransition>(RestTransition{leaving, current, *next});
}

void on_wake(std::string_view agent) {
  // Delivery gives no result back, so a failure there does not keep the sync marker from being
  // touched.
  deliver_pending_notifications(agent, now_ms(), kResurfaceIntervalMs);
  (void)touch_marker(perch::identity_dir() / kSyncPullNow);
}

void cascade_to_shells(std::string_view agent, const RestTransition& transition) {
  // Suspending closes the shells and returning to Active relaunches them. Going from Active to
  // Dormant does neither, so the shells are left as they are.
  const bool close = transition.to == RestState::Suspended;
  const bool relaunch = transition.to == RestState::Active && transition.from != RestState::Active;
  if (!close && !relaunch) return;
  for (const auto& warning : relaunch_shells(agent, close, relaunch)) {
    diag::line(fmt::format("SHELL_CASCADE_WARN:{}: {}", agent, warning));
  }
}

void touch_advertise_now() {
  (void)touch_marker(perch::identity_dir() / kAdvertiseNow);
}

IoResult<void> touch_marker(const fs::path& path) {
  // A bare file name has no parent path, and there is then no directory to create.
  if (path.has_parent_path()) {
    if (auto made = dirs::create_all(path.parent_path()); !made) return made;
  }
  // A link planted at the marker's name would have its target truncated.
  auto fd = regfile::open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return io_fail(fd.error());
  return {};
}

RestResult<std::pair<bool, bool>> graceful_signoff(const lifecycle::LiveHost& host,
                                                   std::optional<std::string_view> session_id,
                                                   std::chrono::milliseconds grace) {
  bool echo_ran = false;
  std::optional<std::string> echo_error;
  // Without a session id the echo is skipped and the first value of the result is false. A failed
  // echo is only noted here, so that the steps below still run.
  if (session_id) {
    if (auto ran = host.run_echo(session_id); !ran) echo_error = ran.error().message();
    echo_ran = true;
  }
  // Blocks the calling thread for the whole grace period, while the ready marker is still in
  // place.
  if (grace.count() > 0) std::this_thread::sleep_for(grace);

  // The ready marker goes whatever the echo did, so direct delivery stops treating the agent as
  // ready.
  std::optional<std::string> teardown_error;
  // A marker that is already gone (ENOENT) counts as removed, so a second signoff does not fail
  // over it.
  if (auto ready = perch::ready_path(host.agent_name()); !ready) {
    teardown_error = ready.error().message();
  } else if (::unlink(ready->c_str()) != 0 && errno != ENOENT) {
    teardown_error = IoError::from_errno(errno).message();
  }

  // When both steps failed, only the echo's error is returned.
  if (echo_error) return tl::unexpected(fmt::format("echo failed during signoff: {}", *echo_error));
  if (teardown_error)
    return tl::unexpected(fmt::format("teardown failed during signoff: {}", *teardown_error));
  return std::pair<bool, bool>{echo_ran, true};
}

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0, as the cast below would turn a negative count into a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

manifest::Manifest resolve_manifest(const manifest::Manifest& manifest) {
  return manifest;
}

}  // namespace zor::resting

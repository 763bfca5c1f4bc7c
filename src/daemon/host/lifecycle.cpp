/*
 * Builds one agent's live host and runs its lifecycle steps. Construction takes the perch's
 * exclusive lock before the runtime exists, so whatever later runs on the host runs under that
 * lock. A pulse settles the rest state, ingests the drop directories and only then answers a
 * requested echo, so the drop that echo writes is left for a later pulse. Rest changes call back
 * into the host for the same echo and for the wake action. The methods are const because what
 * changes lies in files and in the record of looks that copies share.
 */
#include "daemon/host/lifecycle.hpp"

#include <fmt/format.h>

#include <system_error>

#include "live/echo.hpp"
#include "live/history.hpp"
#include "platform/diag.hpp"
#include "platform/dirs.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "store/project.hpp"

namespace zor::lifecycle {

namespace {

// The directory that holds the commune directory counts as the project: /work/app/commune gives
// /work/app. A bare relative name such as "commune" has no parent path, so it is treated like an
// absent one and the working directory is used.
fs::path project_dir_of(const std::optional<fs::path>& commune_dir) {
  if (commune_dir && commune_dir->has_parent_path()) return commune_dir->parent_path();
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return fs::path(".");
  return cwd;
}

// The agent's perch's live lock, taken at once or refused; one that only a process started by a
// gone host holds is waited for a while first.
HostResult<std::shared_ptr<const lockfile::LockFile>> hold_live_lock(std::string_view agent) {
  auto dir = perch::perch_dir(agent);
  if (!dir) return tl::unexpected(dir.error().message());
  // The lock file lies inside the perch directory, so the directory must exist before the file can
  // be opened.
  if (auto made = dirs::create_all(*dir); !made) {
    return tl::unexpected(fmt::format("live host lock: {}", made.error().message()));
  }
  const fs::path path = *dir / kLiveLock;
  auto file = lockfile::LockFile::open(path);
  if (!file) return tl::unexpected(fmt::format("live host lock: {}", file.error().message()));
  // With no wait, TimedOut means that somebody holds the lock. Any other kind is a failure of the
  // locking itself and is reported with its own text below.
  auto locked = file->lock(lockfile::LockMode::Exclusive, lockfile::Wait::none());
  // A host killed while it started a program leaves a child that holds a copy of each of its
  // descriptors, the lock's with them, until the child has run that program: a moment, longer on
  // a loaded machine. A live host, or a process a gone one forked that runs on, is still refused.
  if (!locked && locked.error().kind() == IoKind::TimedOut && lockfile::held_only_for_gone_takers(file->fd())) {
    diag::line(fmt::format("HOST_LIVE_LOCK_LEFT: agent {}: {} is held by {}; waiting up to {} ms for it to let go",
                           agent, path.string(), lockfile::holders_of(file->fd()), kLeftLockWait.count()));
    // Replaces the first result, so the check below judges the last try; a holder that outlasts
    // the 5000 ms gets the same refusal as a live host.
    locked = file->lock(lockfile::LockMode::Exclusive, lockfile::Wait::up_to(kLeftLockWait));
  }
  if (!locked) {
    if (locked.error().kind() == IoKind::TimedOut) {
      return tl::unexpected(
          fmt::format("agent {} already has a live host ({} is held)", agent, path.string()));
    }
    return tl::unexpected(fmt::format("live host lock: {}", locked.error().message()));
  }
  return std::make_shared<const lockfile::LockFile>(std::move(*file));
}

}  // namespace

// The looks_ record is made once here and shared by copies, as the lock is, so a drop that one
// copy could not take yet is known to the others.
LiveHost::LiveHost(LiveHostConfig config, runtime::AdapterRuntime runtime, manifest::Manifest manifest,
                   std::string agent, std::string project, std::optional<fs::path> commune_dir,
                   std::optional<fs::path> signoff_dir, std::shared_ptr<const lockfile::LockFile> lock)
    : config_(std::move(config)),
      runtime_(std::move(runtime)),
      manifest_(std::move(manifest)),
      agent_(std::move(agent)),
      project_(std::move(project)),
      commune_dir_(std::move(commune_dir)),
      signoff_dir_(std::move(signoff_dir)),
      lock_(std::move(lock)),
      looks_(std::make_shared<ingest::DropLooks>()) {}

HostResult<LiveHost> LiveHost::make(manifest::Manifest manifest, std::string agent, LiveHostConfig config) {
  return make_with(std::move(manifest), std::move(agent), std::move(config), std::nullopt);
}

HostResult<LiveHost> LiveHost::make_with(manifest::Manifest manifest, std::string agent,
                                         LiveHostConfig config, std::optional<std::string> program_dir) {
  // Both checks come before hold_live_lock, which makes a directory from the agent name: a refused
  // manifest or name creates nothing and takes no lock.
  if (!manifest.session.psyche_init) return tl::unexpected(runtime::no_role_error("psyche_init").message());
  if (!perch::is_component(agent)) return tl::unexpected(perch::PerchError(agent).message());
  auto lock = hold_live_lock(agent);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  std::optional<fs::path> commune_dir;
  std::optional<fs::path> signoff_dir;
  if (manifest.session.commune_dir) commune_dir = fs::path(*manifest.session.commune_dir);
  if (manifest.session.signoff_dir) signoff_dir = fs::path(*manifest.session.signoff_dir);
  // The project name and the runtime are made before the return, which moves commune_dir and
  // manifest away.
  std::string project = project::project_name(project_dir_of(commune_dir));
  runtime::AdapterRuntime runtime =
      program_dir ? runtime::AdapterRuntime::with_program_dir(manifest, fs::path(*program_dir))
                  : runtime::AdapterRuntime(manifest);
  return LiveHost(std::move(config), std::move(runtime), std::move(manifest), std::move(agent),
                  std::move(project), std::move(commune_dir), std::move(signoff_dir), std::move(*lock));
}

HostResult<psyche::SpawnedPsyche> LiveHost::spawn_psyche(
    std::string_view session_id, std::optional<std::string> incoming_event) const {
  auto spawned =
      psyche::spawn_psyche(runtime_, agent_, template_vars(session_id), incoming_event, time_text());
  if (!spawned) return tl::unexpected(spawned.error().message());
  // The perch directory comes from the spawn's result, so the mark can only follow it. When the
  // mark fails, the caller gets the error text and not the SpawnedPsyche.
  if (auto online = info::set_status(spawned->perch_dir, "online"); !online) {
    return tl::unexpected(fmt::format("mark psyche online: {}", online.error().message()));
  }
  return std::move(*spawned);
}

HostResult<PulseOutcome> LiveHost::pulse_tick(std::string_view session_id) const {
  // One clock reading serves the rest tick and both drop directories, so a pulse ingests all its
  // drops as of the same instant.
  const uint64_t now = now_ms();
  std::optional<resting::RestInfo> rest;
  if (auto dir = perch::perch_dir(agent_)) rest = resting::read_rest_state(*dir);
  // An unresolved perch or an unreadable rest state counts as active and is stamped. A state that
  // is neither Active nor Dormant gets neither a stamp nor a tick.
  if (!rest || rest->state == resting::RestState::Active) {
    stamp_active();
  } else if (rest->state == resting::RestState::Dormant) {
    // A failed auto-suspend check must not hold up the agent's drops.
    (void)rest_tick(session_id, resting::RestEvent::Tick, now);
  }

  PulseOutcome outcome;
  for (const auto& dir : drop_dirs()) {
    auto drops = ingest::ingest_drops(dir, agent_, project_, now, config_.context_merge_window_ms, *looks_);
    // Ends the pulse before the .more-done marker is taken, so a waiting request stands for the
    // next pulse. Drops already taken from an earlier directory are not reported.
    if (!drops) return tl::unexpected(drops.error().message());
    for (auto& drop : *drops) outcome.ingested.push_back(std::move(drop));
  }
  if (ingest::take_more_done(agent_, std::nullopt)) {
    if (auto echoed = echo_commune(session_id); !echoed) {
      // The marker is taken before the echo runs, so a request the agent makes meanwhile stays for
      // the next pulse; one whose text reached nobody is put back.
      if (echoed.error().text_lost) {
        // Best effort: the caller gets the echo's error whether or not the marker came back. An
        // echo that failed without leaving any text does not get here, and its request stays used
        // up.
        if (auto marker = perch::more_done_path(agent_)) (void)resting::touch_marker(*marker);
      }
      return tl::unexpected(std::move(echoed.error().message));
    }
    outcome.echo_ran = true;
  }
  return outcome;
}

resting::RestResult<std::optional<resting::RestTransition>> LiveHost::rest_tick(std::string_view session_id,
                                                                                resting::RestEvent event,
                                                                                uint64_t now) const {
  auto dir = perch::perch_dir(agent_);
  if (!dir) return tl::unexpected(dir.error().message());
  // The time of the event is the caller's now, while now_ms() is the clock at this call. The
  // callbacks hold references to session_id and the host, so they are good only until this call
  // returns.
  auto transition = resting::apply_rest_event(
      *dir, event, now, config_.auto_suspend_after_ms, now_ms(), [&] { return run_echo(session_id); },
      [&] { on_wake(); });
  // An event that changed nothing is a success holding an empty optional, so both levels are
  // tested before the shells are told.
  if (transition && *transition) {
    resting::cascade_to_shells(agent_, **transition);
    resting::touch_advertise_now();
  }
  return transition;
}

void LiveHost::stamp_active() const {
  if (auto dir = perch::perch_dir(agent_)) (void)info::set_last_active_ms(*dir, now_ms());
}

resting::RestResult<void> LiveHost::run_echo(std::optional<std::string_view> session_id) const {
  auto echoed = echo_commune(session_id);
  // Only the message goes on: text_lost matters to pulse_tick alone, which has a marker to put
  // back.
  if (!echoed) return tl::unexpected(std::move(echoed.error().message));
  return {};
}

tl::expected<void, LiveHost::EchoFailure> LiveHost::echo_commune(
    std::optional<std::string_view> session_id) const {
  // Counts as success, so pulse_tick then reports echo_ran and the marker stays used up.
  if (!commune_dir_) return {};
  auto lines = echo_input(session_id);
  auto echoed =
      echo::run_echo_commune(runtime_, agent_, template_vars(session_id), lines, *commune_dir_, kEchoBound);
  if (echoed) return {};
  const echo::EchoError& failed = echoed.error();
  // Only a failed write of the drop leaves text that can still be merged; every other failure
  // passes on with text_lost false.
  if (failed.kind() != echo::EchoError::Kind::WriteDrop || failed.unwritten_drop().empty()) {
    return tl::unexpected(EchoFailure{failed.message()});
  }
  // What stands at the drop's name is the ingest's to set aside; the text need not wait for it.
  auto merged = ingest::merge_drop(agent_, project_, failed.unwritten_drop(), now_ms(),
                                   config_.context_merge_window_ms);
  if (!merged) {
    // The trailing true sets text_lost: drop and merge both failed, so pulse_tick puts the marker
    // back, and the message carries both reasons.
    return tl::unexpected(EchoFailure{
        fmt::format("{}; merging its text instead failed: {}", failed.message(), merged.error().message()),
        true});
  }
  // Comes after the merge succeeded, so text that reached nobody is not mirrored.
  echo::mirror_echo(agent_, failed.unwritten_output());
  return {};
}

std::vector<std::string> LiveHost::echo_input(std::optional<std::string_view> session_id) const {
  if (!manifest_.history) return {};
  // The bound applies to this fetch and again to the echo's run, so one echo may take about 30 +
  // 30 = 60 s.
  auto lines = live::history::fetch_history(*manifest_.history, template_vars(session_id), agent_,
                                            std::nullopt, kEchoBound);
  if (!lines) return {};
  return std::move(*lines);
}

runtime::TemplateVars LiveHost::template_vars(std::optional<std::string_view> session_id) const {
  runtime::TemplateVars vars;
  vars.emplace("id", agent_);
  if (session_id) vars.emplace("session_id", std::string(*session_id));
  return vars;
}

std::vector<fs::path> LiveHost::drop_dirs() const {
  std::vector<fs::path> dirs;
  if (commune_dir_) dirs.push_back(*commune_dir_);
  // Listing a shared directory once keeps a pulse from ingesting it twice. Without a commune
  // directory the two optionals differ, so the signoff directory is listed alone. The paths are
  // compared as written, not by the folder they lead to.
  if (signoff_dir_ && signoff_dir_ != commune_dir_) dirs.push_back(*signoff_dir_);
  return dirs;
}

void LiveHost::on_wake() const {
  resting::on_wake(agent_);
}

resting::RestResult<std::pair<bool, bool>> LiveHost::graceful_signoff(std::string_view session_id) const {
  return resting::graceful_signoff(*this, session_id, std::chrono::milliseconds{0});
}

void mark_offline(const fs::path& perch_dir) {
  (void)info::set_status(perch_dir, "offline");
}

// Uses the clock of the rest code, so activity stamps and rest events are timed from one source.
uint64_t now_ms() {
  return resting::now_ms();
}

std::string time_text() {
  return fmt::format("epoch-ms:{}", now_ms());
}

}  // namespace zor::lifecycle

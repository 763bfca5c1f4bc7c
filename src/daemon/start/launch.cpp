/*
 * Makes sure a daemon is answering, starting one if needed. ensure_running probes first, then asks
 * an installed service manager or goes through spawn_detached_daemon, and finally polls until the
 * probe succeeds. spawn_detached_daemon checks ownership of the home before launch_detached walks
 * a ladder of launch methods, taking the first that works. A successful launch only means a
 * process was started or scheduled; wait_until_up is what shows that it answers. StartDeps carries
 * the outside effects, so the same flow runs with replacements.
 */
#include "daemon/start/launch.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <thread>

#include "daemon/start/daemon.hpp"
#include "daemon/start/freshfile.hpp"
#include "daemon/ipc/seedmap.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "store/gitrun.hpp"
#include "store/perch.hpp"

namespace zor::daemon {

namespace {

// The order is the order of trying, from a service manager's unit down to a plain launch in the
// caller's session. ladder_from_env also searches this list, so a rung left out could not be
// forced.
constexpr std::array<LaunchRung, 4> kDefaultLadder = {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway,
                                                      LaunchRung::InJob};

// Runs a helper of a rung with stdin empty and stdout and stderr captured (both are small), ended
// with its group at kHelperBound; a helper still running then fails its rung with "{what}: {program}
// timed out after {bound}".
IoResult<process::BoundedRun> run_helper(process::Spec spec, const char* what) {
  // Copied before spec is moved away, because the timeout message still needs it.
  std::string program = spec.program;
  auto ran = process::run_bounded(std::move(spec), std::nullopt, kHelperBound);
  if (!ran) return io_fail(ran.error());
  if (ran->timed_out) {
    return io_fail(IoError(IoKind::TimedOut, fmt::format("{}: {} timed out after {}", what, program,
                                                         gitrun::duration_text(kHelperBound))));
  }
  // A helper that ran but exited with an error is also returned here; judging the status or output
  // is the caller's part.
  return ran;
}

std::string trimmed(std::string s) {
  constexpr std::string_view kSpace = " \t\r\n";
  // For blank text the search gives npos, which min cuts to the size, so all is erased. In the
  // next line npos + 1 wraps to 0, which is harmless on the empty string.
  s.erase(0, std::min(s.find_first_not_of(kSpace), s.size()));
  s.erase(s.find_last_not_of(kSpace) + 1);
  return s;
}

std::string code_text(const process::ExitStatus& st) {
  return st.code ? fmt::format("Some({})", *st.code) : "None";
}

bool shell_style_name(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char c : n) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The user's service manager takes the wmi and schtasks rungs: the daemon runs as a transient
// user unit, outside the caller's session and terminal. Values reach it through the environment,
// never the command line.
class SystemLauncher : public Launcher {
 public:
  // The first two rungs differ only in whether a timer delays the unit, the last two only in
  // whether the process gets a new session.
  IoResult<uint32_t> launch_rung(LaunchRung rung, const std::string& program,
                                 const std::vector<std::string>& args) override {
    switch (rung) {
      case LaunchRung::Wmi: return launch_unit(program, args, false);
      case LaunchRung::Schtasks: return launch_unit(program, args, true);
      case LaunchRung::Breakaway: return launch_direct(program, args, true);
      case LaunchRung::InJob: return launch_direct(program, args, false);
    }
    return io_fail(IoError(IoKind::InvalidInput, "unknown launch rung"));
  }

 private:
  static IoResult<uint32_t> launch_direct(const std::string& program, const std::vector<std::string>& args,
                                          bool new_session) {
    process::Spec spec;
    spec.program = program;
    spec.args = args;
    spec.in = process::Stdio::null();
    spec.out = process::Stdio::null();
    spec.err = process::Stdio::null();
    spec.new_session = new_session;
    // The daemon is nobody's below us: handed to whoever adopts orphans, it outlives the caller.
    auto pid = process::launch(spec);
    if (!pid) return io_fail(pid.error());
    return static_cast<uint32_t>(*pid);
  }

  IoResult<uint32_t> launch_unit(const std::string& program, const std::vector<std::string>& args, bool timer) {
    const char* what = timer ? "schtasks" : "WMI launch";
    auto runtime = env::get_nonempty("XDG_RUNTIME_DIR");
    std::error_code ec;
    // Without the manager's socket the rung fails at once, before any helper is run, and the
    // ladder can move on. With ec passed, an unreadable path counts as absent instead of throwing.
    if (!runtime || !std::filesystem::exists(std::filesystem::path(*runtime) / "systemd" / "private", ec)) {
      return io_fail(IoError(IoKind::NotFound, fmt::format("{}: no user service manager", what)));
    }
    process::EnvList env = process::current_environment();
    std::filesystem::path home = std::filesystem::absolute(perch::home_dir(), ec);
    // The unit does not start in the caller's working directory, so a relative home could name a
    // different folder there.
    process::env_set(env, "ZOR_HOME", home.string());

    // The pid separates processes and the counter separates launches within one, so two units do
    // not ask for the same name.
    std::string unit = fmt::format("zor-daemon-launch-{}-{}", ::getpid(), counter_++);
    process::Spec spec;
    spec.program = "/usr/bin/systemd-run";
    // Type=exec makes the start wait until the program has been executed, so a missing binary
    // shows up as a failed helper in the untimed case. --collect lets a failed unit be unloaded
    // too.
    spec.args = {"--user", "--unit=" + unit, "--collect", "-p", "Type=exec"};
    // The timer fires one second after it is set up, so systemd-run returns before the daemon
    // exists.
    if (timer) spec.args.push_back("--on-active=1");
    for (const auto& [name, value] : env) {
      bool wanted = name.starts_with("ZOR_") || name == "XDG_RUNTIME_DIR";
      // -E with a bare name makes systemd-run take the value from its own environment, which is
      // the env handed over below with ZOR_HOME already set. Variables that fail the name or UTF-8
      // test are left out of the unit.
      if (wanted && shell_style_name(name) && env::is_utf8(value)) spec.args.insert(spec.args.end(), {"-E", name});
    }
    // Ends systemd-run's own options; without it, what follows could be read as options when it
    // begins with a dash.
    spec.args.push_back("--");
    spec.args.push_back(program);
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = std::move(env);

    auto ran = run_helper(std::move(spec), what);
    if (!ran) return io_fail(ran.error());
    if (!ran->status.success()) {
      if (timer) return io_fail(IoError(IoKind::Other, "schtasks /create failed: " + trimmed(ran->err)));
      return io_fail(IoError(IoKind::Other, fmt::format("WMI launch: systemd-run exited {}: {}",
                                                        code_text(ran->status), trimmed(ran->err))));
    }
    if (timer) return 0u;  // the timer starts the daemon later; its pid is not known here

    process::Spec show;
    show.program = "/usr/bin/systemctl";
    // systemd-run does not hand back the pid, so the manager is asked for the unit's main process;
    // --value leaves just the number.
    show.args = {"--user", "show", "-p", "MainPID", "--value", unit};
    auto shown = run_helper(std::move(show), what);
    if (!shown) return io_fail(shown.error());
    uint32_t pid = 0;
    std::string text = trimmed(shown->out);
    auto [end, rc] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a number, so "12x" is refused. 0 is refused too, as systemd reports
    // it when the unit has no main process.
    if (rc != std::errc() || end != text.data() + text.size() || pid == 0) {
      return io_fail(IoError(IoKind::Other, "WMI launch: ReturnValue=0 but no ProcessId parsed"));
    }
    return pid;
  }

  std::atomic<unsigned> counter_{0};
};

}  // namespace

// These spellings are what ZOR_FORCE_LAUNCH_RUNG is compared with, so changing one changes the
// accepted setting.
std::string_view rung_name(LaunchRung r) {
  switch (r) {
    case LaunchRung::Wmi: return "wmi";
    case LaunchRung::Schtasks: return "schtasks";
    case LaunchRung::Breakaway: return "breakaway";
    case LaunchRung::InJob: return "injob";
  }
  return "";
}

// Used in the diagnostic line and as the entire content of the marker file, separately from the
// setting's spellings.
std::string_view rung_marker(LaunchRung r) {
  switch (r) {
    case LaunchRung::Wmi: return "WMI";
    case LaunchRung::Schtasks: return "SCHTASKS";
    case LaunchRung::Breakaway: return "BREAKAWAY";
    case LaunchRung::InJob: return "IN_JOB";
  }
  return "";
}

Ladder ladder_from_env() {
  if (auto forced = env::get("ZOR_FORCE_LAUNCH_RUNG")) {
    for (LaunchRung r : kDefaultLadder) {
      // The match is exact: "wmi" forces that rung, while "WMI" or an unknown word falls through
      // to the default ladder. A forced rung fills all four places, so it may be tried four times
      // but no other rung is used.
      if (*forced == rung_name(r)) return {r, r, r, r};
    }
  }
  return kDefaultLadder;
}

IoResult<std::pair<LaunchRung, uint32_t>> launch_via_ladder(const Ladder& ladder, const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            Launcher& launcher) {
  std::optional<IoError> last;
  for (LaunchRung rung : ladder) {
    auto pid = launcher.launch_rung(rung, program, args);
    if (pid) return std::pair{rung, *pid};
    // Each failure replaces the one before, so the caller learns only why the final rung failed.
    last = pid.error();
  }
  // The ladder has four rungs, so getting here means at least one failed and last is set.
  return io_fail(*last);
}

// The pid may be 0, which the schtasks rung returns for a launch that is only scheduled.
IoResult<uint32_t> launch_detached(const std::string& program, const std::vector<std::string>& args,
                                   Launcher& launcher) {
  auto launched = launch_via_ladder(ladder_from_env(), program, args, launcher);
  if (!launched) return io_fail(launched.error());
  auto [rung, pid] = *launched;
  diag::line(fmt::format("DAEMON_LAUNCH_VIA_{}: pid {}", rung_marker(rung), pid));
  // The daemon is already launched by now, so failing to write the marker is ignored and does not
  // turn the launch into an error.
  if (auto marker = env::get("ZOR_LAUNCH_RUNG_MARKER")) (void)freshfile::replace(*marker, rung_marker(rung));
  if (rung == LaunchRung::InJob) {
    diag::line("DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the launching "
           "terminal/tab closes)");
  }
  return pid;
}

Launcher& system_launcher() {
  // One instance serves the whole process, which keeps its unit counter running from one launch to
  // the next.
  static SystemLauncher launcher;
  return launcher;
}

IoResult<Detached> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  process::Spec spec;
  spec.program = program;
  spec.args = args;
  spec.in = process::Stdio::null();
  spec.out = process::Stdio::null();
  spec.err = process::Stdio::null();
  auto child = process::spawn(spec);
  if (!child) return io_fail(child.error());
  // The start ticks go with the pid because a pid can be reused after its process ends. All that
  // is wanted from the child is read before release() is called; a missing supervisor becomes an
  // empty Identity.
  Detached started{{child->pid(), child->start_ticks()}, child->supervisor().value_or(process::Identity{})};
  child->release();
  return started;
}

// Only the seed socket is asked. Any error, a timeout included, simply counts as not up.
bool probe() { return seedmap::seedmap_ping(seed_socket_name(), seedmap::kProbeTimeout).has_value(); }

IoResult<std::string> current_exe() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errno_fail(errno, "/proc/self/exe");
  // readlink cuts a long path without saying so, so a completely filled buffer is treated as too
  // long, even if the path happened to fit exactly. It also adds no NUL, hence the resize to n.
  if (static_cast<size_t>(n) == buf.size()) return io_fail(IoError(IoKind::Other, "executable path too long"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

StartDeps StartDeps::system() {
  StartDeps d;
  d.probe = [] { return daemon::probe(); };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  d.current_exe = [] { return daemon::current_exe(); };
  d.service_manager = [] { return daemon::service_manager(); };
  d.privileges = deelevate::Privileges::system();
  // Points at a static object, so copies of these deps can outlive this call without owning the
  // launcher.
  d.launcher = &system_launcher();
  return d;
}

IoResult<void> wait_until_up(const StartDeps& deps) {
  // The waited time is the sum of the sleeps, so a slow probe never shortens the number of tries.
  for (auto waited = std::chrono::milliseconds{0}; waited < kStartWindow; waited += kProbeInterval) {
    if (deps.probe()) return {};
    deps.sleep(kProbeInterval);
  }
  return io_fail(IoError(IoKind::TimedOut, "daemon did not come up within the start window"));
}

IoResult<void> spawn_detached_daemon(const StartDeps& deps) {
  auto exe = deps.current_exe();
  if (!exe) return io_fail(exe.error());
  const std::vector<std::string> args = {"daemon", "run", "--detached"};
  // Must come before the launch: a home owned by someone else has to stop the start while no
  // process exists yet.
  auto outcome = deelevate::try_spawn_deelevated(*exe, args, deps.privileges);
  if (auto* failed = std::get_if<deelevate::Failed>(&outcome)) {
    return io_fail(IoError(IoKind::Other,
                           fmt::format("DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would deny "
                                       "unelevated clients); run zor from an unelevated shell",
                                       failed->message)));
  }
  if (std::holds_alternative<deelevate::Started>(outcome)) return {};
  // Reached by an elevated caller whose home was not refused; the start goes ahead and is only
  // noted in the diagnostics.
  if (deelevate::is_elevated(deps.privileges)) {
    diag::line("ELEVATED_DAEMON: no unelevated identity to drop to — daemon inherits the elevated token");
  }
  auto pid = launch_detached(*exe, args, *deps.launcher);
  if (!pid) return io_fail(pid.error());
  return {};
}

IoResult<void> ensure_running(const StartDeps& deps) {
  // A daemon that already answers is left alone, whichever way it was started.
  if (deps.probe()) return {};
  auto manager = deps.service_manager();
  if (manager->is_installed()) {
    // An installed service is preferred, but its failure is only logged and a manual launch is
    // tried in its place. An error comes back at once only when that launch fails as well.
    if (auto started = manager->start(); !started) {
      diag::line(
          fmt::format("DAEMON_SERVICE_START_FALLBACK: {} — starting a manual daemon", started.error().message()));
      if (auto ok = spawn_detached_daemon(deps); !ok) return ok;
    }
  } else if (auto ok = spawn_detached_daemon(deps); !ok) {
    return ok;
  }
  // Shared by the service and manual paths, so success from either means that the probe has
  // answered.
  return wait_until_up(deps);
}

IoResult<void> ensure_running() { return ensure_running(StartDeps::system()); }

}  // namespace zor::daemon

// Making sure a daemon runs for this home: probe its seed socket, and when nobody answers start our
// own executable with "daemon", "run", "--detached" so it outlives the caller, then probe until it
// answers. The start goes through a ladder of launch rungs tried in order. Rungs, probe, sleep,
// privileges and the executable path are injectable so the ladder's rules can be tested with fakes.
// Everything runs and blocks on the caller's thread; nothing is kept between calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/start/deelevate.hpp"
#include "daemon/start/service.hpp"
#include "platform/ioerror.hpp"
#include "platform/process.hpp"

namespace zor::daemon {

enum class LaunchRung { Wmi, Schtasks, Breakaway, InJob };

std::string_view rung_name(LaunchRung r);    // "wmi", "schtasks", "breakaway", "injob"
std::string_view rung_marker(LaunchRung r);  // "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB"

using Ladder = std::array<LaunchRung, 4>;

// The default ladder, or the rung ZOR_FORCE_LAUNCH_RUNG names exactly, four times over.
Ladder ladder_from_env();

inline constexpr std::chrono::milliseconds kStartWindow{5000};
inline constexpr std::chrono::milliseconds kProbeInterval{25};
// How long a rung's service-manager helper (systemd-run, systemctl) may run before its group is
// killed and the rung fails: far beyond their usual few milliseconds, and a wedged service manager
// still leaves the later rungs their turn.
inline constexpr std::chrono::seconds kHelperBound{10};

// Starts a program detached by one rung; the pid, or 0 where the rung cannot learn it.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual IoResult<uint32_t> launch_rung(LaunchRung rung, const std::string& program,
                                         const std::vector<std::string>& args) = 0;
};

// The real rungs: systemd user units for wmi and schtasks, direct spawns for breakaway and injob.
Launcher& system_launcher();

IoResult<std::pair<LaunchRung, uint32_t>> launch_via_ladder(const Ladder& ladder, const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            Launcher& launcher);

// The ladder from the environment, then the report lines and the marker file.
IoResult<uint32_t> launch_detached(const std::string& program, const std::vector<std::string>& args,
                                   Launcher& launcher);

// A program started detached: it, and its supervisor, by which a later process ends it.
struct Detached {
  process::Identity program;
  process::Identity supervisor;
};

// Starts a program detached in a session of its own, below a supervisor of its own that outlives
// this process as the program does (process::Child::release). Used for hosted shells.
IoResult<Detached> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// True when a daemon answered the ping on this home's seed socket.
bool probe();

struct StartDeps {
  std::function<bool()> probe;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<IoResult<std::string>()> current_exe;
  std::function<std::unique_ptr<ServiceManager>()> service_manager;
  deelevate::Privileges privileges;
  Launcher* launcher = nullptr;

  static StartDeps system();
};

IoResult<void> ensure_running();
IoResult<void> ensure_running(const StartDeps& deps);
IoResult<void> wait_until_up(const StartDeps& deps);
IoResult<void> spawn_detached_daemon(const StartDeps& deps);

// The running executable's path, read from /proc/self/exe, as raw bytes.
IoResult<std::string> current_exe();

}  // namespace zor::daemon

#include "daemon/start/service.hpp"

#include "daemon/start/launch.hpp"
#include "platform/process.hpp"

namespace zor::daemon {

namespace {

constexpr const char* kNoService = "no controllable service on Windows (the logon task is boot-only)";

// The at-logon start of this platform is the user unit; being enabled is what "registered" means.
// A service manager that does not answer within the launch helpers' bound counts as "no task".
bool query_logon_task() {
  process::Spec spec;
  spec.program = "/usr/bin/systemctl";
  spec.args = {"--user", "--quiet", "is-enabled", "zor-core-daemon.service"};
  auto ran = process::run_bounded(std::move(spec), std::nullopt, kHelperBound);
  return ran && !ran->timed_out && ran->status.success();
}

class StatelessServiceManager : public ServiceManager {
 public:
  bool is_installed() const override { return false; }
  bool is_running() const override { return false; }
  IoResult<void> start() override { return io_fail(IoError(IoKind::Other, kNoService)); }
  IoResult<void> stop() override { return io_fail(IoError(IoKind::Other, kNoService)); }
  std::string_view start_mode() const override { return "manual"; }
  std::optional<std::string> has_logon_task() const override {
    if (!query_logon_task()) return std::nullopt;
    return "at-logon task 'zor-core daemon' registered (auto-starts at logon)";
  }
};

}  // namespace

std::unique_ptr<ServiceManager> service_manager() { return std::make_unique<StatelessServiceManager>(); }

}  // namespace zor::daemon

// The service-manager interface: controlling the daemon as an operating-system service. This
// platform controls no service; the answers are fixed, and only has_logon_task asks the system
// (whether the user's zor-core-daemon unit is enabled). Stateless; any thread may call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ioerror.hpp"

namespace zor::daemon {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual bool is_installed() const = 0;
  virtual bool is_running() const = 0;
  virtual IoResult<void> start() = 0;
  virtual IoResult<void> stop() = 0;
  virtual std::string_view start_mode() const = 0;
  virtual std::optional<std::string> has_logon_task() const = 0;
};

// A new stateless instance on every call.
std::unique_ptr<ServiceManager> service_manager();

}  // namespace zor::daemon

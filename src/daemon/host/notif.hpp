// Notification delivery: hands the undismissed notifications of this machine's subnets that an
// agent may see, has not seen and that were not surfaced lately to the agent by direct delivery,
// records the agent as a viewer, stamps the surfaced time and starts the `notif` role ("waker") of
// each shell adapter the agent hosts. Also the two operations on a shell's waker files. Everything
// runs on the caller's thread; the store connection is the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "daemon/host/hosterror.hpp"
#include "msg/deliver.hpp"
#include "platform/expected.hpp"
#include "runtime/runtime.hpp"
#include "store/notif.hpp"
#include "store/visibility.hpp"

namespace zor::daemon::notif {

namespace fs = std::filesystem;

using NotifError = hosterror::HostError<struct NotifModule>;
template <class T>
using NotifResult = Expected<T, NotifError>;
using store::notif::NotifRow;
using store::notif::NotifStore;

struct SubnetVisibility {
  std::vector<std::pair<std::string, bool>> subnets;  // name, hide_new_endpoints; in subnet.json order
  visibility::VisibilityStore visibility;
};

struct NotifDelivery {
  enum class Kind : uint8_t { Delivered, AlreadySeen, NotDue, NotMember };
  Kind kind = Kind::Delivered;
  std::string notif_id;
  std::optional<msg::DeliverOutcome> outcome;  // Delivered only

  bool operator==(const NotifDelivery&) const = default;
};

// subnet.json and visibility.json as they are now; missing or unreadable files read as empty.
SubnetVisibility open_subnets();

// The subnet is one of ours and the agent is not hidden in it.
bool recipient_in_subnet(const SubnetVisibility& sv, std::string_view agent, std::string_view subnet);

// <EVENT type="notify" from=".." notif_id=".." subnet="..">body</EVENT>
std::string render_notify(const NotifRow& row);

// Walks the subnets in order and their active rows oldest first. owlery is the registry directory
// of direct delivery and the base of the agent's shell records. A store error ends the walk with
// "undismissed: {}", "mark seen: {}" or "touch surfaced: {}", and a delivery that could not even
// be spooled with "deliver: {}" (that row stays unseen); what was done before stays done.
NotifResult<std::vector<NotifDelivery>> deliver_pending(NotifStore& store,
                                                                      std::string_view agent,
                                                                      const SubnetVisibility& sv,
                                                                      const fs::path& owlery, uint64_t now_ms,
                                                                      uint64_t resurface_interval_ms);

// Starts the notif role of every registered shell adapter that one of the agent's shells uses, once
// per adapter; a failed start prints NOTIF_SHELL_RENDER_DROP. The number started.
uint64_t run_wakers(const fs::path& owlery, std::string_view agent, const NotifRow& row);
NotifResult<uint32_t> run_waker_role(const runtime::AdapterRuntime& rt, const NotifRow& row);
// notif_id, notif_from, notif_subnet, notif_body: template variables, never environment.
runtime::TemplateVars waker_env(const NotifRow& row);

// Ends the process tree and session named by the folder's waker.pid while the record and its start
// (waker.pid.start, see proctree) still name the process that was started, and removes both files.
void stop_waker(const fs::path& shell_dir);
// Removes the folder's waker.gaveup.
void clear_gaveup(const fs::path& shell_dir);

}  // namespace zor::daemon::notif

/*
 * Decides, row by row, whether a stored notification goes to one agent now, and carries out what
 * follows a delivery. deliver_pending takes the subnets and hiding rules that open_subnets read
 * and gives each active row a NotifDelivery kind; a row that is due is rendered, delivered, marked
 * seen, stamped as surfaced and then announced to the agent's wakers, in that order. Seen marks
 * and stamps go to the store, so they carry over to later walks. A store or delivery error ends
 * the walk, while a waker that does not start is only printed. stop_waker and clear_gaveup work on
 * one shell's folder and take no part in the walk.
 */
#include "daemon/host/notif.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "daemon/base/trace.hpp"
#include "daemon/host/proctree.hpp"
#include "platform/diag.hpp"
#include "proto/envelope.hpp"
#include "runtime/registry.hpp"
#include "store/perch.hpp"
#include "store/shellinfo.hpp"
#include "store/subnet.hpp"

namespace zor::daemon::notif {

namespace {

constexpr std::string_view kWakerRole = "notif";
constexpr std::string_view kWakerPid = "waker.pid";
constexpr std::string_view kWakerGaveUp = "waker.gaveup";

NotifDelivery result(NotifDelivery::Kind kind, const NotifRow& row,
                     std::optional<msg::DeliverOutcome> outcome = std::nullopt) {
  return NotifDelivery{kind, row.notif_id, outcome};
}

// Time since the row was last surfaced; a stamp in the future (or below the epoch) counts as now.
uint64_t elapsed_since(int64_t last_surfaced_ms, uint64_t now_ms) {
  // A stamp of zero or below yields now_ms itself, as if the row was surfaced at the epoch, so the
  // row is due for any interval up to now_ms.
  if (last_surfaced_ms <= 0) return now_ms;
  auto last = static_cast<uint64_t>(last_surfaced_ms);
  // Unsigned subtraction would wrap for a future stamp: last 5000 at now 3000 gives 0, and the row
  // is held back until the clock passes the stamp by the interval.
  return last > now_ms ? 0 : now_ms - last;
}

}  // namespace

SubnetVisibility open_subnets() {
  SubnetVisibility sv;
  for (const auto& rec : subnet::SubnetStore::load().subnets)
    sv.subnets.emplace_back(rec.name, rec.hide_new_endpoints);
  sv.visibility = visibility::VisibilityStore::load();
  return sv;
}

bool recipient_in_subnet(const SubnetVisibility& sv, std::string_view agent, std::string_view subnet) {
  auto it =
      std::find_if(sv.subnets.begin(), sv.subnets.end(), [&](const auto& s) { return s.first == subnet; });
  // An unknown subnet has no members. When a name occurs twice, the first entry's hide flag
  // decides.
  if (it == sv.subnets.end()) return false;
  return !sv.visibility.is_hidden(agent, subnet, it->second);
}

std::string render_notify(const NotifRow& row) {
  return envelope::render_event(
      "notify", {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}}, row.body);
}

NotifResult<std::vector<NotifDelivery>> deliver_pending(NotifStore& store,
                                                                      std::string_view agent,
                                                                      const SubnetVisibility& sv,
                                                                      const fs::path& owlery, uint64_t now_ms,
                                                                      uint64_t resurface_interval_ms) {
  using Kind = NotifDelivery::Kind;
  // Holds one entry per row examined. An error return drops the list, so the caller then cannot
  // tell from the result which rows had already gone out.
  std::vector<NotifDelivery> out;
  // Clamped before the cast: a larger value would turn negative and elapsed_since would then read
  // the row as surfaced at the epoch.
  const auto now_stamp =
      static_cast<int64_t>(std::min<uint64_t>(now_ms, std::numeric_limits<int64_t>::max()));
  for (const auto& [subnet, hide_new] : sv.subnets) {
    auto rows = store::notif::list_active(store, subnet);
    if (!rows) return tl::unexpected(fmt::format("undismissed: {}", rows.error().message()));
    if (rows->empty()) continue;
    bool member = recipient_in_subnet(sv, agent, subnet);
    for (const NotifRow& row : *rows) {
      // The first matching test names the kind, so a row that is both seen and recently surfaced
      // is reported as AlreadySeen.
      if (!member) {
        out.push_back(result(Kind::NotMember, row));
      } else if (row.seen.contains(std::string(agent))) {
        out.push_back(result(Kind::AlreadySeen, row));
      } else if (elapsed_since(row.last_surfaced_ms, now_ms) < resurface_interval_ms) {
        // The stamp belongs to the row, not to the agent. With an interval of 60000, a row
        // surfaced to one agent at 1000000 is NotDue for another at 1030000 and due from 1060000
        // on.
        out.push_back(result(Kind::NotDue, row));
      } else {
        auto outcome = msg::deliver(agent, row.from_id, render_notify(row), owlery);
        // A notification that reached neither the agent nor its spool stays unseen for the next walk.
        if (!outcome) return tl::unexpected(fmt::format("deliver: {}", outcome.error().message()));
        if (auto ok = store::notif::mark_seen(store, row.notif_id, agent); !ok) {
          return tl::unexpected(fmt::format("mark seen: {}", ok.error().message()));
        }
        // A failure here returns before the wakers are started, with the seen mark already stored.
        if (auto ok = store::notif::touch_surfaced(store, row.notif_id, now_stamp); !ok) {
          return tl::unexpected(fmt::format("touch surfaced: {}", ok.error().message()));
        }
        (void)run_wakers(owlery, agent, row);
        out.push_back(result(Kind::Delivered, row, *outcome));
      }
    }
  }
  return out;
}

uint64_t run_wakers(const fs::path& owlery, std::string_view agent, const NotifRow& row) {
  auto shells = shellinfo::list(owlery, agent);
  if (shells.empty()) return 0;
  std::vector<std::string> names;
  for (const auto& [name, info] : shells) names.push_back(info.adapter_name);
  // unique drops only neighbouring duplicates and binary_search needs sorted input, so both rest
  // on this sort: b, a, b becomes a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  uint64_t count = 0;
  for (const auto& adapter : runtime::registry::load_all(perch::adapters_dir())) {
    if (adapter.record.kind != manifest::AdapterKind::Shell) continue;
    if (!std::binary_search(names.begin(), names.end(), adapter.record.name)) continue;
    if (!adapter.manifest.session.notif) continue;
    runtime::AdapterRuntime rt(adapter.manifest);
    if (auto pid = run_waker_role(rt, row)) {
      ++count;
    } else {
      diag::line(
          fmt::format("NOTIF_SHELL_RENDER_DROP:{}:{}: {}", row.notif_id, adapter.record.name, pid.error().message()));
    }
  }
  return count;
}

NotifResult<uint32_t> run_waker_role(const runtime::AdapterRuntime& rt, const NotifRow& row) {
  auto pid = rt.spawn_detached(kWakerRole, waker_env(row));
  if (!pid) return tl::unexpected(pid.error().message());
  return *pid;
}

runtime::TemplateVars waker_env(const NotifRow& row) {
  return runtime::TemplateVars{{"notif_id", row.notif_id},
                               {"notif_from", row.from_id},
                               {"notif_subnet", row.subnet},
                               {"notif_body", row.body}};
}

void stop_waker(const fs::path& shell_dir) {
  auto file = shell_dir / kWakerPid;
  // A waker.pid left from before a restart may name a stranger now: only the process that was
  // started, and what it left in its session, is ended.
  if (auto waker = proctree::RecordedProcess::read(file)) (void)waker->end(proctree::kKillWait);
  // Must come after the read, which needs both files. It runs whatever the read or the end gave,
  // so an unusable record goes too.
  proctree::remove_record(file);
}

void clear_gaveup(const fs::path& shell_dir) {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing; a file already missing is no error.
  fs::remove(shell_dir / kWakerGaveUp, ec);
}

}  // namespace zor::daemon::notif

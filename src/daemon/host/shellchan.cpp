/*
 * A line for a shell takes two steps: spool_for_shell stores it, and deliver later moves what is
 * stored into the shell's broker session. flush_to_shell is deliver preceded by a daemon start.
 * For each stored row deliver sends, waits for the acknowledgement and then marks, and that order
 * must hold. The spool is what calls share: a failed delivery leaves its unmarked rows there for
 * the next one.
 */
#include "daemon/host/shellchan.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "daemon/start/daemon.hpp"
#include "daemon/start/launch.hpp"
#include "daemon/host/brain.hpp"
#include "store/perch.hpp"
#include "store/spool.hpp"

namespace zor::shellchan {

namespace {

tl::unexpected<ChanError> chan_fail(std::string text) {
  return tl::unexpected<ChanError>(ChanError{std::move(text)});
}

// Delivery reads no output, so it attaches past every sequence number: the broker replays nothing
// and the brain drops all live output as already seen. From 0, a session whose log had already let
// go of its first chunks would replay from a later number and fail the read as an output gap.
constexpr uint64_t kPastAllOutput = std::numeric_limits<uint64_t>::max();

// Reads until the broker acknowledges op_id, whether or not this request was the one that wrote it.
ChanResult<void> await_applied(brain::Brain& b, uint64_t session_id, uint64_t op_id) {
  // Other events, such as output, fall through and the next one is read, so the wait ends on an
  // acknowledgement or an error.
  for (;;) {
    auto ev = b.next_event();
    if (!ev) return chan_fail(fmt::format("read: {}", ev.error().message()));
    // The exit of another session is ignored.
    if (auto* exit = std::get_if<brain::event::Exit>(&*ev); exit && exit->session_id == session_id) {
      return chan_fail("shell binary exited mid-delivery");
    }
    // A broker error carries no session check here, so whatever it is about ends the wait.
    if (auto* err = std::get_if<brain::event::Error>(&*ev)) {
      return chan_fail(fmt::format("broker error: {}", err->message));
    }
    if (auto* applied = std::get_if<brain::event::Applied>(&*ev); applied && applied->op_id == op_id)
      return {};
  }
}

}  // namespace

// Owner "agent1" and name "build" give "agent1/shells/build". The shell host starts the session
// under this same text and deliver compares it exactly, so both must build it here.
std::string shell_address(std::string_view owner, std::string_view name) {
  return fmt::format("{}/shells/{}", owner, name);
}

ChanResult<void> spool_for_shell(const fs::path& base, std::string_view owner, std::string_view name,
                                 std::string_view line) {
  auto dir = perch::shell_dir(base, owner, name);
  if (!dir) return chan_fail(fmt::format("spool: {}", dir.error().message()));
  if (auto ok = spool::enqueue(*dir, "", line); !ok)
    return chan_fail(fmt::format("spool: {}", ok.error().message()));
  return {};
}

ChanResult<uint64_t> flush_to_shell(const fs::path& base, std::string_view owner, std::string_view name) {
  if (auto up = daemon::ensure_running(); !up)
    return chan_fail(fmt::format("daemon start: {}", up.error().message()));
  return deliver(daemon::broker_socket_name(), base, owner, name);
}

ChanResult<uint64_t> deliver(std::string_view broker_socket, const fs::path& base, std::string_view owner,
                             std::string_view name) {
  auto dir = perch::shell_dir(base, owner, name);
  if (!dir) return chan_fail(fmt::format("peek spool: {}", dir.error().message()));
  auto rows = spool::pending(*dir);
  if (!rows) return chan_fail(fmt::format("peek spool: {}", rows.error().message()));
  // An empty spool is a success even for an offline shell, because the session is looked up later.
  if (rows->empty()) return 0;

  auto b = brain::Brain::cold_start(broker_socket, brain::now_ms());
  if (!b) return chan_fail(fmt::format("broker connect: {}", b.error().message()));
  auto sessions = b->sessions();
  if (!sessions) return chan_fail(fmt::format("sessions: {}", sessions.error().message()));
  const std::string address = shell_address(owner, name);
  const msg::SessionInfo* target = nullptr;
  for (const auto& s : *sessions) {
    if (s.endpoint == address) {
      target = &s;
      break;
    }
  }
  if (target == nullptr) return chan_fail(fmt::format("no broker session for {} (shell offline?)", address));
  const uint64_t session_id = target->session_id;
  // input_acked takes no session id, so this attach is what ties the rows sent below to the shell.
  if (auto ok = b->attach(session_id, kPastAllOutput); !ok) {
    return chan_fail(fmt::format("attach: {}", ok.error().message()));
  }

  uint64_t count = 0;
  for (const auto& row : *rows) {
    const auto op_id = static_cast<uint64_t>(row.id);
    if (auto ok = b->input_acked(op_id, row.body + '\n'); !ok) {
      return chan_fail(fmt::format("send row {}: {}", row.id, ok.error().message()));
    }
    // Marking before the acknowledgement would lose the line if the session ended without taking
    // it.
    if (auto ok = await_applied(*b, session_id, op_id); !ok) return tl::unexpected(ok.error());
    const int64_t id = row.id;
    // Rows are marked singly: if the shell exits on the third of three rows, two stay delivered,
    // yet the caller gets the error and not the count 2.
    if (auto ok = spool::mark_delivered(*dir, std::span(&id, 1)); !ok) {
      return chan_fail(fmt::format("mark delivered: {}", ok.error().message()));
    }
    ++count;
  }
  return count;
}

}  // namespace zor::shellchan

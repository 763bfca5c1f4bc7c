/*
 * Attaches a connection to a session's output log and detaches it again. Both handlers find the
 * session under the table's lock, copy out its shared log and drop that lock before taking the
 * log's, so the two are never held together. The subscribe reply is written after both are
 * released, so a client that is slow to read it holds up neither.
 */
#include "daemon/core/subscribe.hpp"

#include <fmt/format.h>

#include "daemon/core/broker.hpp"
#include "daemon/base/trace.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/diag.hpp"

namespace zor::broker {

namespace {

// Fractions are cut off, not rounded: 1999 ns gives 1.
uint64_t micros(SteadyClock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

Handled handle_subscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = msg::read_payload<msg::SubscribeReq>(request);
  if (!req) return Handled::fail(fmt::format("bad subscribe payload: {}", req.error().message()));
  const bool tracing = wedge_trace_enabled();
  const uint64_t sid = req->session_id;
  // Checked before anything is attached, so a refusal leaves the session as it was.
  if (req->by && !holder_name_fits(sid, *req->by)) {
    return Handled::fail(fmt::format("subscribe refused: a by of {} bytes makes the events naming it larger "
                                     "than a frame (the limit is {} bytes)",
                                     req->by->size(), frame::kMaxFrame));
  }

  std::shared_ptr<SharedLog> state;
  {
    const auto before = SteadyClock::now();
    std::unique_lock lock(broker.sessions().mu);
    const uint64_t waited = micros(SteadyClock::now() - before);
    auto it = broker.sessions().map.find(sid);
    // The copied pointer keeps the log alive if the exit watcher takes the entry out of the table
    // after the unlock.
    if (it != broker.sessions().map.end()) state = it->second.state;
    lock.unlock();
    if (tracing) diag::line(fmt::format("WEDGE_TRACE subscribe sid={} sessions_lock_wait_us={}", sid, waited));
    if (!state) return Handled::fail(fmt::format("no such session {}", sid));
  }

  msg::SubscribeOutcome outcome;
  {
    const auto before = SteadyClock::now();
    std::unique_lock lock(state->mu);
    const auto held = SteadyClock::now();
    outcome = state->log.attach(conn, req->from_seq, req->intent, req->by);
    lock.unlock();
    if (tracing) {
      // With the lock asked for at 0, got at 40 and the attach done at 100 microseconds, this
      // shows a wait of 40 and a resolve of 60.
      diag::line(fmt::format("WEDGE_TRACE subscribe sid={} log_lock_wait_us={} resolve_us={} drain_appends_so_far={}",
                            sid, micros(held - before), micros(SteadyClock::now() - held),
                            counters().drain_appends.load()));
    }
  }

  const auto before_reply = SteadyClock::now();
  send_envelope(*conn, msg::subscribed_reply(sid, std::move(outcome)));
  if (tracing) {
    diag::line(fmt::format("WEDGE_TRACE subscribe sid={} reply_send_us={}", sid,
                          micros(SteadyClock::now() - before_reply)));
  }
  return Handled::session(sid);
}

Handled handle_unsubscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = msg::read_payload<msg::UnsubscribeReq>(request);
  if (!req) return Handled::fail(fmt::format("bad unsubscribe payload: {}", req.error().message()));
  std::shared_ptr<SharedLog> state;
  {
    std::lock_guard lock(broker.sessions().mu);
    auto it = broker.sessions().map.find(req->session_id);
    if (it != broker.sessions().map.end()) state = it->second.state;
  }
  // Unlike subscribe, a missing session counts as done: the exit watcher may have removed it
  // before this request came.
  if (!state) {
    diag::line(fmt::format("DBG unsubscribe: no session {}", req->session_id));
    return Handled::done();
  }
  std::lock_guard lock(state->mu);
  state->log.detach_connection(*conn);
  return Handled::done();
}

}  // namespace zor::broker

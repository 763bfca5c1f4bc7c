/*
 * Client input requests become bytes on a session's terminal here. Both handlers decode the
 * payload, copy the session's writer and translation pointers under the sessions lock, and do the
 * rest after releasing it. Operator bytes are offered to the inject floor first and otherwise go
 * to InputWriter::write, while endpoint messages go through the translation's worker or straight
 * to the writer. Order::in_flight, shared by callers and the writer thread, decides whether a
 * chunk may bypass the queue.
 */
#include "daemon/core/input.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "daemon/core/broker.hpp"
#include "daemon/core/inject.hpp"
#include "daemon/core/publish.hpp"
#include "daemon/core/session.hpp"
#include "daemon/base/trace.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/diag.hpp"
#include "platform/env.hpp"
#include "proto/base64.hpp"
#include "term/pty.hpp"

namespace zor::broker {

// "+64" gives 64, while "64k", "-1" and "0" all give the default.
size_t input_queue_depth() {
  auto value = env::get("ZOR_INPUT_QUEUE_DEPTH");
  if (!value) return kDefaultInputQueueDepth;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultInputQueueDepth;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return kDefaultInputQueueDepth;
  return static_cast<size_t>(n);
}

std::shared_ptr<InputWriter> InputWriter::start(tasks::TaskGroup& tasks, std::shared_ptr<pty::PtySurface> surface,
                                                std::string endpoint) {
  // This lambda copies surface and must be built before the next one, which moves it away.
  TrySink try_sink = [surface](std::string_view bytes) -> size_t {
    auto n = surface->try_write(std::as_bytes(std::span(bytes.data(), bytes.size())));
    // A failed write reports the full size, so write treats the chunk as finished instead of
    // queueing it for the same surface.
    return n ? *n : bytes.size();
  };
  return start_with(
      tasks, [surface = std::move(surface)](std::string_view bytes) {
        (void)surface->write(std::as_bytes(std::span(bytes.data(), bytes.size())));
      },
      std::move(endpoint), input_queue_depth(), std::move(try_sink));
}

std::shared_ptr<InputWriter> InputWriter::start_with(tasks::TaskGroup& tasks, Sink sink, std::string endpoint,
                                                     size_t depth, TrySink try_sink) {
  auto queue = std::make_shared<BoundedQueue<std::string>>(depth);
  auto order = std::make_shared<Order>();
  // The thread captures the queue and the order state but not the InputWriter, so the writer can
  // be destroyed, closing the queue, while remaining chunks are still being drained.
  const bool started = tasks.spawn("input-writer", [queue, order, sink = std::move(sink)] {
    while (auto chunk = queue->pop()) {
      if (wedge_trace_enabled())
        trace(fmt::format("input_writer: write_input {} bytes to PTY", chunk->size()));
      // The sink may block, so it runs without the lock and callers can go on queueing. The count
      // drops only after the write returns, which keeps direct writes from cutting into a chunk
      // that is half written.
      sink(*chunk);
      std::lock_guard lock(order->mu);
      --order->in_flight;
    }
    queue->abandon();
  });
  if (!started) {
    // No writer thread: every enqueue is refused as if the thread were gone, and nothing is
    // written past the queue either.
    queue->abandon();
    // Without this, write could put the start of a chunk into the terminal and then have its rest
    // refused by the abandoned queue.
    try_sink = nullptr;
  }
  return std::make_shared<InputWriter>(queue, std::move(order), std::move(try_sink), std::move(endpoint));
}

InputWriter::InputWriter(std::shared_ptr<BoundedQueue<std::string>> queue, std::shared_ptr<Order> order,
                         TrySink try_sink, std::string endpoint)
    : queue_(std::move(queue)),
      order_(std::move(order)),
      try_sink_(std::move(try_sink)),
      endpoint_(std::move(endpoint)) {}

InputWriter::~InputWriter() { queue_->close(); }

bool InputWriter::write(std::string bytes) {
  const size_t size = bytes.size();
  bool whole = false;
  Offer offer = Offer::Closed;
  {
    // One lock spans the check, the direct write and the push, so no other caller's chunk can slip
    // between the two parts of a split one.
    std::lock_guard lock(order_->mu);
    // Only with nothing queued or being written can this chunk go in without passing another.
    if (try_sink_ && order_->in_flight == 0) {
      // If the terminal takes 4 of 10 bytes, the last 6 are queued and in_flight becomes 1, so the
      // next caller queues behind them.
      const size_t n = try_sink_(bytes);
      whole = n >= bytes.size();
      if (!whole) bytes.erase(0, n);
    }
    if (!whole) {
      // The rest of a chunk cut short finds the queue empty, so it is taken and written next.
      offer = queue_->try_push(std::move(bytes));
      // The writer thread may pop the chunk before this increment, but its decrement needs the
      // same mutex, so the count cannot drop below zero.
      if (offer == Offer::Accepted) ++order_->in_flight;
    }
  }
  if (whole) {
    if (wedge_trace_enabled()) trace(fmt::format("input_writer: write_input {} bytes to PTY", size));
    set_backpressure(false);
    return true;
  }
  // Back-pressure ends with the next chunk that gets in, not when the queue drains. A closed queue
  // leaves the flag as it was.
  switch (offer) {
    case Offer::Accepted:
      set_backpressure(false);
      return true;
    case Offer::Full:
      set_backpressure(true);
      return false;
    case Offer::Closed:
      return false;
  }
  return false;
}

// Connection threads and the inject worker feed one writer; the flip and its publication happen
// together so the record never keeps a state the flag has already left.
void InputWriter::set_backpressure(bool on) {
  // The unlocked test spares the usual unchanged case the mutex. The exchange under the lock tests
  // again, so when two callers raise the flag together, one of them publishes.
  if (backpressure_.load() == on) return;
  std::lock_guard lock(publish_mu_);
  if (backpressure_.exchange(on) != on) publish_backpressure(on);
}

void InputWriter::publish_backpressure(bool on) const {
  if (publisher_) {
    publisher_->input_backpressure(endpoint_, on);
  } else {
    (void)publish_input_backpressure(endpoint_, on);
  }
}

bool write_input(InputWriter& writer, std::string bytes) { return writer.write(std::move(bytes)); }

std::function<bool(std::string_view)> input_sink(std::shared_ptr<InputWriter> writer) {
  return [writer = std::move(writer)](std::string_view bytes) {
    // The view is copied because a queued chunk must own its bytes after the caller's buffer is
    // gone.
    return write_input(*writer, std::string(bytes));
  };
}

IoResult<void> pty_input_effect(InputWriter& writer, const inject::Translation* translation,
                                std::string_view bytes) {
  if (inject::dispatch_input(translation, bytes)) return {};
  // write also answers false for a closed queue, so a writer thread that is gone gives this same
  // error.
  if (!write_input(writer, std::string(bytes))) return io_fail(InputWriter::queue_full());
  return {};
}

Handled handle_input(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = msg::read_payload<msg::InputReq>(request);
  if (!req) return Handled::fail(fmt::format("bad input payload: {}", req.error().message()));
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return Handled::fail(fmt::format("bad input base64: {}", bytes.error().message()));

  std::shared_ptr<InputWriter> input;
  std::shared_ptr<inject::Translation> translation;
  {
    // The copied shared pointers keep the writer and the translation usable even if the session
    // leaves the table after the lock is released.
    std::lock_guard lock(broker.sessions().mu);
    auto it = broker.sessions().map.find(req->session_id);
    if (it == broker.sessions().map.end()) return Handled::fail(fmt::format("no such session {}", req->session_id));
    input = it->second.input;
    translation = it->second.translation;
  }
  // Every input request tells a running binary, also one whose op_id is already done.
  inject::notify_input(translation.get());

  // Without an op_id there is no journal entry and no reply, and a refused chunk is not reported
  // to the client.
  if (!req->op_id) {
    if (!inject::dispatch_input(translation.get(), *bytes)) (void)write_input(*input, std::move(*bytes));
    return Handled::done();
  }
  // The session id is the scope, so the same op_id in two sessions makes two keys. The lambda may
  // capture by reference because run calls it before returning.
  auto already = broker.effects().run(req->session_id, *req->op_id, effect::EffectKind::Pty,
                                      [&] { return pty_input_effect(*input, translation.get(), *bytes); });
  if (!already) return Handled::fail(fmt::format("input enqueue failed: {}", already.error().message()));
  // The last argument is true when this request ran the effect and false when an earlier one had
  // already completed it.
  if (req->ack) send_envelope(*conn, msg::applied_event(req->session_id, *req->op_id, !*already));
  return Handled::done();
}

Handled handle_endpoint_input(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = msg::read_payload<msg::EndpointInputReq>(request);
  if (!req) return Handled::fail(fmt::format("bad endpoint-input payload: {}", req.error().message()));
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return Handled::fail(fmt::format("bad endpoint-input base64: {}", bytes.error().message()));

  const bool tracing = wedge_trace_enabled();
  if (tracing) {
    diag::line(fmt::format("WEDGE_TRACE inject ENTER endpoint={} drain_appends={}", req->endpoint,
                          counters().drain_appends.load()));
  }
  std::shared_ptr<InputWriter> input;
  std::shared_ptr<inject::Translation> translation;
  const auto asked = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(broker.sessions().mu);
    const auto& map = broker.sessions().map;
    // If several sessions share the endpoint, the first in map order gets the message.
    auto found = std::find_if(map.begin(), map.end(),
                              [&](const auto& kv) { return kv.second.endpoint == req->endpoint; });
    if (tracing) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
      diag::line(fmt::format(
          "WEDGE_TRACE inject LOCK endpoint={} sessions_lock_wait_us={} sessions_n={} endpoint_present={}",
          req->endpoint, waited.count(), map.size(), found != map.end()));
    }
    if (found != map.end()) {
      input = found->second.input;
      translation = found->second.translation;
    }
  }
  // A null input stands for "no session found". The client is told through delivered=false, and
  // the request itself still counts as handled.
  if (!input) {
    if (tracing) {
      diag::line(fmt::format(
          "WEDGE_TRACE inject ACK delivered=false endpoint={} (None-branch: endpoint NOT resolved → "
          "registration/visibility race or reaped)",
          req->endpoint));
    }
    send_envelope(*conn, msg::endpoint_injected_event(req->endpoint, false));
    return Handled::done();
  }
  inject::deliver_endpoint_input(req->endpoint, std::move(*bytes), translation.get(), input_sink(input));
  // Here true means that a session was found; bytes its queue refuses on the raw path show up in
  // the log, not in this reply.
  send_envelope(*conn, msg::endpoint_injected_event(req->endpoint, true));
  return Handled::done();
}

}  // namespace zor::broker

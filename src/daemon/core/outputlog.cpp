#include "daemon/core/outputlog.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "daemon/core/publish.hpp"
#include "daemon/core/trace.hpp"

namespace zor::broker {

namespace {

constexpr uint64_t kTraceEvery = 2000;  // appends between periodic trace lines

uint64_t micros_since(SteadyClock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count());
}

std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Starts a sender thread; when no thread can be had, the queue is abandoned so the subscriber is
// treated as gone at its next offer rather than left with nobody draining it.
template <class Q, class F>
void start_sender(const std::shared_ptr<Q>& queue, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    queue->abandon();
  }
}

}  // namespace

OutputLog::OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows, uint16_t cols,
                     Clock clock)
    : session_id_(session_id),
      capacity_(capacity),
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })),
      controller_epoch_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<uint64_t>>(0)) {}

OutputLog::AppendResult OutputLog::append(std::span<const std::byte> bytes) {
  const uint64_t seq = next_seq_;
  trace(fmt::format("OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)", session_id_, seq,
                    bytes.size()));
  next_seq_ = seq + 1;
  auto kept = std::make_shared<const std::string>(as_text(bytes));
  ring_.push_back(Chunk{seq, kept});
  while (ring_.size() > capacity_) ring_.pop_front();

  const uint64_t epoch = controller_epoch_->load();
  // After the child's exit nothing more is sent: "exit" stays each subscriber's last event.
  if (exit_env_) return {false, epoch};

  frame::Envelope env = msg::output_event(session_id_, seq, *kept);
  if (!viewers_.empty()) {
    std::vector<uint64_t> failed;
    for (auto& [id, v] : viewers_) {
      if (v.queue.try_push(env) != Offer::Accepted) failed.push_back(id);
    }
    if (!failed.empty()) {
      if (wedge_trace_enabled()) {
        auto& c = counters();
        uint64_t total = c.total_evicted.fetch_add(failed.size()) + failed.size();
        diag_line(fmt::format("WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} (drain_appends={})",
                              failed.size(), seq, total, c.drain_appends.load()));
      }
      evict(failed);
    }
  }

  const auto now = clock_();
  if (!controller_) return {false, epoch};
  switch (controller_->queue.try_push(ControllerMsg{std::move(env), seq})) {
    case Offer::Accepted:
      controller_->last_ok = now;
      if (wedge_trace_enabled()) {
        auto& c = counters();
        uint64_t ok = c.ctrl_ok.fetch_add(1) + 1;
        if (ok % kTraceEvery == 0) {
          diag_line(fmt::format("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok, c.ctrl_drop.load(),
                                c.drain_appends.load()));
        }
      }
      return {false, epoch};
    case Offer::Closed:
      return {true, epoch};
    case Offer::Full:
      if (now - controller_->last_ok >= kControllerStale) return {true, epoch};
      if (wedge_trace_enabled()) {
        auto& c = counters();
        uint64_t drop = c.ctrl_drop.fetch_add(1) + 1;
        if (drop == 1 || drop % kTraceEvery == 0) {
          diag_line(fmt::format(
              "WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; drain_appends={})", drop,
              c.drain_appends.load()));
        }
      }
      return {false, epoch};
  }
  return {false, epoch};
}

void OutputLog::evict(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    auto it = viewers_.find(id);
    if (it == viewers_.end()) continue;
    // The flag is set before the record (and with it the queue) goes, so the sender sees it once
    // the queue reports closed.
    it->second.evicted->store(true);
    viewers_.erase(it);
  }
  publish_viewer_count();
}

void OutputLog::clear_controller() {
  if (!controller_) return;
  controller_.reset();
  publish_driven_by();
}

void OutputLog::drop_controller(uint64_t epoch) {
  if (controller_epoch_->load() == epoch) clear_controller();
}

void OutputLog::set_size(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  frame::Envelope env = msg::size_event(session_id_, rows, cols);
  std::vector<uint64_t> failed;
  for (auto& [id, v] : viewers_) {
    if (v.queue.try_push(env) != Offer::Accepted) failed.push_back(id);
  }
  if (!failed.empty()) evict(failed);
}

bool OutputLog::is_controller(const ConnWriter& writer) const {
  return controller_ && controller_->writer.get() == &writer;
}

std::optional<std::string> OutputLog::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

std::vector<ConnWriterPtr> OutputLog::subscriber_connections() const {
  std::vector<ConnWriterPtr> out;
  if (controller_) out.push_back(controller_->writer);
  for (const auto& [id, v] : viewers_) out.push_back(v.writer);
  return out;
}

void OutputLog::publish_driven_by() const { broker::publish_driven_by(endpoint_, controller_by()); }

void OutputLog::publish_viewer_count() const { broker::publish_viewer_count(endpoint_, viewers_.size()); }

std::vector<Chunk> OutputLog::replay_from(uint64_t from_seq) const {
  std::vector<Chunk> out;
  for (const auto& c : ring_) {
    if (c.seq >= from_seq) out.push_back(c);
  }
  return out;
}

msg::SubscribeOutcome OutputLog::attach(const ConnWriterPtr& writer, uint64_t from_seq, msg::AttachIntent intent,
                                        const std::optional<std::string>& by) {
  if (intent == msg::AttachIntent::Viewer) {
    if (viewers_.size() >= kViewerCap) return msg::outcome::BusyControlled{"viewer cap reached"};
    attach_viewer(writer, from_seq);
    publish_viewer_count();
    return msg::outcome::Viewer{};
  }
  if (!controller_ || by == controller_->by) {
    attach_controller(writer, by, from_seq);
    return msg::outcome::Controller{};
  }
  if (!by) {
    attach_viewer(writer, from_seq);
    publish_viewer_count();
    return msg::outcome::Viewer{};
  }
  if (!controller_->by) {
    attach_controller(writer, by, from_seq);
    return msg::outcome::Controller{};
  }
  if (intent == msg::AttachIntent::Take) {
    (void)controller_->queue.try_push(ControllerMsg{msg::displaced_event(session_id_, *by), std::nullopt});
    attach_controller(writer, by, from_seq);
    return msg::outcome::TookControl{};
  }
  return msg::outcome::BusyControlled{*controller_->by};
}

void OutputLog::attach_controller(const ConnWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq) {
  controller_.reset();
  const uint64_t my_epoch = controller_epoch_->fetch_add(1) + 1;
  auto queue = std::make_shared<ControllerQueue>(kControllerQueue);
  if (exit_env_) (void)queue->try_push(ControllerMsg{*exit_env_, std::nullopt});
  start_sender(queue, [sid = session_id_, writer, replay = replay_from(from_seq), queue, resume = resume_seq_,
                       epoch = controller_epoch_, my_epoch]() mutable {
    controller_sender(sid, std::move(writer), std::move(replay), std::move(queue), std::move(resume),
                      std::move(epoch), my_epoch);
  });
  controller_ = Controller{QueueSender<ControllerMsg>(queue), writer, std::move(by), clock_()};
  publish_driven_by();
}

void OutputLog::attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq) {
  const uint64_t id = next_viewer_id_++;
  std::vector<frame::Envelope> replay;
  replay.push_back(msg::size_event(session_id_, rows_, cols_));
  for (const auto& c : ring_) {
    if (c.seq >= from_seq) replay.push_back(msg::output_event(session_id_, c.seq, *c.bytes));
  }
  auto queue = std::make_shared<ViewerQueue>(kViewerQueue);
  if (exit_env_) (void)queue->try_push(*exit_env_);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  start_sender(queue, [writer, sid = session_id_, replay = std::move(replay), queue, evicted]() mutable {
    viewer_sender(std::move(writer), sid, std::move(replay), std::move(queue), std::move(evicted));
  });
  viewers_.emplace(id, Viewer{QueueSender<frame::Envelope>(queue), writer, evicted});
}

void OutputLog::detach_connection(const ConnWriter& writer) {
  if (is_controller(writer)) clear_controller();
  size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& kv) { return kv.second.writer.get() == &writer; });
  if (viewers_.size() != before) publish_viewer_count();
}

std::vector<SubscriberQueue> OutputLog::finish(frame::Envelope exit_env) {
  exit_env_ = std::move(exit_env);
  std::vector<SubscriberQueue> out;
  if (controller_) out.emplace_back(controller_->queue.queue());
  for (const auto& [id, v] : viewers_) out.emplace_back(v.queue.queue());
  return out;
}

void OutputLog::release_subscribers() {
  controller_.reset();
  viewers_.clear();
}

void on_pty_output(SharedLog& shared, std::span<const std::byte> bytes) {
  OutputLog::AppendResult r;
  {
    const bool tracing = wedge_trace_enabled();
    const auto start = tracing ? SteadyClock::now() : SteadyClock::time_point{};
    std::unique_lock lock(shared.mu);
    if (tracing) {
      auto& c = counters();
      const uint64_t waited = micros_since(start);
      const uint64_t appends = c.drain_appends.fetch_add(1) + 1;
      const uint64_t total = c.acquire_wait_total_us.fetch_add(waited) + waited;
      atomic_max(c.acquire_wait_max_us, waited);
      if (appends % kTraceEvery == 0) {
        diag_line(fmt::format("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}", appends,
                              total, c.acquire_wait_max_us.load()));
      }
    }
    r = shared.log.append(bytes);
  }
  if (r.drop_controller) {
    std::lock_guard lock(shared.mu);
    shared.log.drop_controller(r.epoch);
  }
}

void controller_sender(uint64_t session_id, ConnWriterPtr writer, std::vector<Chunk> replay,
                       std::shared_ptr<ControllerQueue> queue, std::shared_ptr<std::atomic<uint64_t>> resume_seq,
                       std::shared_ptr<std::atomic<uint64_t>> controller_epoch, uint64_t my_epoch) {
  for (const auto& c : replay) {
    bool superseded = false;
    const bool ok = writer->send_if(msg::output_event(session_id, c.seq, *c.bytes), [&] {
      superseded = controller_epoch->load() != my_epoch;
      return !superseded;
    });
    if (!ok) {
      queue->abandon();
      return;
    }
    atomic_max(*resume_seq, c.seq + 1);
  }
  replay.clear();
  while (auto item = queue->pop()) {
    if (!writer->send(item->env)) break;
    if (item->seq) {
      uint64_t expect = *item->seq;
      resume_seq->compare_exchange_strong(expect, expect + 1);
    }
  }
  queue->abandon();
}

void viewer_sender(ConnWriterPtr writer, uint64_t session_id, std::vector<frame::Envelope> replay,
                   std::shared_ptr<ViewerQueue> queue, std::shared_ptr<std::atomic<bool>> evicted) {
  for (const auto& env : replay) {
    if (!writer->send(env)) {
      queue->abandon();
      return;
    }
  }
  replay.clear();
  while (auto env = queue->pop()) {
    if (!writer->send(*env)) {
      queue->abandon();
      return;
    }
  }
  queue->abandon();
  if (evicted->load()) (void)writer->send(msg::viewer_evicted_event(session_id));
}

}  // namespace zor::broker

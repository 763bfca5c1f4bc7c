#include "daemon/core/outputlog.hpp"

#include <cassert>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "daemon/base/trace.hpp"
#include "daemon/ipc/codec.hpp"
#include "platform/diag.hpp"

namespace zor::broker {

namespace {

constexpr uint64_t kTraceEvery = 2000;  // appends between periodic trace lines
constexpr size_t kReplayBatch = 64;     // replay frames per write, between supersession checks

uint64_t micros_since(SteadyClock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count());
}

std::string_view as_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FrameBytes output_frame_of(uint64_t session_id, uint64_t seq, std::span<const std::byte> bytes) {
  return std::make_shared<const std::string>(msg::output_frame(session_id, seq, as_text(bytes)));
}

// Starts a sender thread; when no thread can be had, the queue is abandoned so the subscriber is
// treated as gone at its next offer rather than left with nobody draining it.
template <class Q, class F>
void start_sender(tasks::TaskGroup& tasks, const char* name, const std::shared_ptr<Q>& queue, F&& body) {
  if (!tasks.spawn(name, std::forward<F>(body))) queue->abandon();
}

// The lines the output callback owes the trace, written once the log's lock is let go.
void trace_append(uint64_t session_id, uint64_t first_seq, const std::vector<size_t>& lens,
                  const OutputLog::AppendResult& r) {
  auto& c = counters();
  for (size_t i = 0; i < lens.size(); ++i) {
    diag::line(fmt::format(
        "WEDGE_TRACE: OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)", session_id,
        first_seq + i, lens[i]));
  }
  const uint64_t seq = first_seq + lens.size() - 1;
  if (r.evicted > 0) {
    const uint64_t total = c.total_evicted.fetch_add(r.evicted) + r.evicted;
    diag::line(fmt::format(
        "WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} (drain_appends={})",
        r.evicted, seq, total, c.drain_appends.load()));
  }
  if (r.wait_queue) {
    const uint64_t waits = c.ctrl_drop.fetch_add(1) + 1;
    if (waits == 1 || waits % kTraceEvery == 0) {
      diag::line(
          fmt::format("WEDGE_TRACE v5 ctrl-WAIT: waits={} (controller queue full; reader waits for room; "
                      "drain_appends={})",
                      waits, c.drain_appends.load()));
    }
  } else if (!r.drop_controller) {
    const uint64_t ok = c.ctrl_ok.fetch_add(1) + 1;
    if (ok % kTraceEvery == 0) {
      diag::line(fmt::format("WEDGE_TRACE v5 ctrl: ok={} waits={} (drain_appends={})", ok, c.ctrl_drop.load(),
                            c.drain_appends.load()));
    }
  }
}

}  // namespace

FrameBytes frame_of(const frame::Envelope& env) { return std::make_shared<const std::string>(frame_for_client(env)); }

bool holder_name_fits(uint64_t session_id, std::string_view by) {
  const size_t name = json_text_size(by);
  auto fits = [&](const frame::Envelope& nameless) {
    return codec::encode_frame(nameless).value().size() - codec::kHeaderSize + name <= frame::kMaxFrame;
  };
  return fits(msg::displaced_event(session_id, "")) &&
         fits(msg::subscribed_reply(session_id, msg::outcome::BusyControlled{""}));
}

void Latch::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

void Latch::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return open_; });
}

bool Latch::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

OutputLog::OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows, uint16_t cols,
                     Clock clock, std::shared_ptr<Publisher> publisher, std::shared_ptr<tasks::TaskGroup> tasks)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      rows_(rows),
      cols_(cols),
      clock_(clock ? std::move(clock) : Clock([] { return SteadyClock::now(); })),
      publisher_(publisher ? std::move(publisher) : std::make_shared<Publisher>()),
      tasks_(tasks ? std::move(tasks) : std::make_shared<tasks::TaskGroup>()),
      ring_(std::make_shared<OutputRing>(capacity)),
      controller_epoch_(std::make_shared<std::atomic<uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<uint64_t>>(0)) {}

OutputLog::AppendResult OutputLog::append(std::span<const std::byte> bytes) {
  const uint64_t seq = next_seq();
  std::vector<Chunk> chunks;
  chunks.push_back(Chunk{seq, output_frame_of(session_id_, seq, bytes)});
  return append_frames(std::move(chunks));
}

OutputLog::AppendResult OutputLog::append_frames(std::vector<Chunk> chunks, bool wake_viewers_later) {
  AppendResult r;
  r.epoch = controller_epoch_->load();
  if (chunks.empty()) return r;
  assert(chunks.front().seq == next_seq());
  next_seq_.store(chunks.back().seq + 1, std::memory_order_relaxed);
  // Viewers take the chunks from the ring through their own senders, which write in parallel; the
  // appender only writes straight to the controller, which paces the session. After the child's
  // exit every viewer's feed ends at its "exit", so later chunks are kept but reach nobody.
  const std::vector<uint64_t> fell_off = ring_->append(chunks, wake_viewers_later);
  if (!fell_off.empty()) {
    r.evicted = fell_off.size();
    evict(fell_off);
  }
  if (exit_frame_) return r;
  if (controller_) offer_controller(chunks, r);
  return r;
}

void OutputLog::wake_viewers() const { ring_->wake(); }

void OutputLog::offer_controller(const std::vector<Chunk>& chunks, AppendResult& r) {
  const auto now = clock_();
  std::vector<ControllerItem> items;
  items.reserve(chunks.size());
  for (const auto& c : chunks) items.push_back(ControllerItem{c.frame, c.seq});
  std::vector<FrameBytes> frames;
  frames.reserve(chunks.size());
  auto direct = [&](std::vector<ControllerItem>& is) {
    frames.clear();
    for (const auto& i : is) frames.push_back(i.frame);
    const ConnWriter::Now sent = controller_->writer->try_send_now(frames);
    if (sent.whole > 0) {
      // Nothing was queued or in hand, so resume_seq stood at the first of these.
      uint64_t expect = *is.front().seq;
      resume_seq_->compare_exchange_strong(expect, *is[sent.whole - 1].seq + 1);
    }
    if (sent.part) is[sent.whole].frame = nullptr;
    return sent.whole;
  };
  const size_t offered = items.size();
  const Offer offer = controller_->queue.try_push_direct(items, direct);
  if (offer != Offer::Closed && items.size() < offered) controller_->last.at = now;
  switch (offer) {
    case Offer::Accepted:
      break;
    case Offer::Closed:
      r.drop_controller = true;
      break;
    case Offer::Full:
      if (child_ended_.load(std::memory_order_relaxed)) {
        // Full even past the room the exit gave it, a ring's worth: nobody holds the reader back
        // once the child has ended, so this controller is let go, as a viewer that needs what has
        // left the ring is.
        r.drop_controller = true;
        break;
      }
      // Whether it is stale is judged by the wait, which looks at its connection without the lock.
      r.wait_queue = controller_->queue.queue();
      r.waiting = std::move(items);
      r.writer = controller_->writer;
      r.last = controller_->last;
      break;
  }
}

void OutputLog::evict(const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids) {
    auto it = viewers_.find(id);
    if (it == viewers_.end()) continue;
    // Its sender writes what it has in hand, then "viewer_evicted".
    ring_->release(*it->second.feed, true);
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
  // After the exit the subscribers are let go together; the last events still reach this one.
  if (exit_frame_ || !controller_ || controller_epoch_->load() != epoch) return;
  // Left open, a client that was only slow would wait for ever for output that never comes.
  controller_->hang_up->store(true);
  clear_controller();
}

void OutputLog::note_accepted(uint64_t epoch, const LastTaken& last) {
  if (controller_ && controller_epoch_->load() == epoch) controller_->last = last;
}

void OutputLog::set_size(uint16_t rows, uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  // Only the latest size matters: however many resizes come, a viewer owes at most one.
  const std::vector<uint64_t> failed =
      ring_->add_event(frame_of(msg::size_event(session_id_, rows, cols)), true);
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

void OutputLog::publish_driven_by() const {
  publisher_->driven_by(endpoint_, controller_by());
}

void OutputLog::publish_viewer_count() const {
  publisher_->viewer_count(endpoint_, viewers_.size());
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
    // Its last item, after the output queued for it, even when its queue is full.
    (void)controller_->queue.queue()->push_last(
        ControllerItem{frame_of(msg::displaced_event(session_id_, *by)), std::nullopt});
    attach_controller(writer, by, from_seq);
    return msg::outcome::TookControl{};
  }
  return msg::outcome::BusyControlled{*controller_->by};
}

void OutputLog::attach_controller(const ConnWriterPtr& writer, std::optional<std::string> by,
                                  uint64_t from_seq, std::shared_ptr<Latch> gate) {
  controller_.reset();
  const uint64_t my_epoch = controller_epoch_->fetch_add(1) + 1;
  auto queue = std::make_shared<ControllerQueue>(kControllerQueue, kControllerQueueBytes);
  if (child_ended_.load(std::memory_order_relaxed)) widen_for_exit(*queue);
  if (exit_frame_) (void)queue->try_push(ControllerItem{exit_frame_, std::nullopt});
  auto hang_up = std::make_shared<std::atomic<bool>>(false);
  start_sender(*tasks_, "controller-sender", queue,
               [writer, replay = ring_->chunks_from(from_seq), queue, resume = resume_seq_, epoch = controller_epoch_,
                my_epoch, gate = std::move(gate), hang_up]() mutable {
    controller_sender(std::move(writer), std::move(replay), std::move(queue), std::move(resume),
                      std::move(epoch), my_epoch, std::move(gate), std::move(hang_up));
  });
  const ConnWriter::Read known = writer->known_read();
  controller_ = Controller{QueueSender<ControllerItem, FrameCost>(queue), writer, std::move(by),
                           LastTaken{clock_(), known.cheap, known.exact}, std::move(hang_up)};
  publish_driven_by();
}

void OutputLog::attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq) {
  const uint64_t id = next_viewer_id_++;
  // The replay is the ring itself: the viewer's cursor starts at from_seq (or the oldest kept chunk).
  auto feed = ring_->join(id, from_seq, frame_of(msg::size_event(session_id_, rows_, cols_)), exit_frame_);
  // Without a thread nobody would ever take the feed: its record goes at the next append.
  if (!tasks_->spawn("viewer-sender", [writer, sid = session_id_, ring = ring_, feed]() mutable {
        viewer_sender(std::move(writer), sid, std::move(ring), std::move(feed));
      })) {
    ring_->leave(*feed);
  }
  viewers_.emplace(id, Viewer{writer, std::move(feed)});
}

void OutputLog::detach_connection(const ConnWriter& writer) {
  if (is_controller(writer)) clear_controller();
  size_t before = viewers_.size();
  std::erase_if(viewers_, [&](const auto& kv) {
    if (kv.second.writer.get() != &writer) return false;
    ring_->release(*kv.second.feed, false);
    return true;
  });
  if (viewers_.size() != before) publish_viewer_count();
}

void OutputLog::widen_for_exit(ControllerQueue& queue) const {
  // A chunk is at most kChunkBytes of output, framed.
  static const size_t chunk_frame =
      msg::output_frame(UINT64_MAX, UINT64_MAX, std::string(kChunkBytes, '\0')).size();
  const size_t chunks = ring_->capacity();
  queue.widen(chunks, chunks > SIZE_MAX / chunk_frame ? SIZE_MAX : chunks * chunk_frame);
}

void OutputLog::child_ended() {
  if (controller_) widen_for_exit(*controller_->queue.queue());
  // After the widening, so a wait that sees the child ended has had its room already.
  child_ended_.store(true, std::memory_order_relaxed);
}

std::shared_ptr<ControllerQueue> OutputLog::finish(FrameBytes exit_frame) {
  exit_frame_ = std::move(exit_frame);
  ring_->finish(exit_frame_);
  return controller_ ? controller_->queue.queue() : nullptr;
}

void OutputLog::release_subscribers() {
  controller_.reset();
  for (const auto& [id, v] : viewers_) ring_->release(*v.feed, false);
  viewers_.clear();
  // Nobody drives or watches a session that has gone.
  publisher_->driven_by(endpoint_, std::nullopt);
  publisher_->viewer_count(endpoint_, 0);
}

namespace {

// Frames the reads, joined into chunks of up to kChunkBytes, and appends them; the caller is the
// log's one appender of the moment.
void append_reads(SharedLog& shared, std::vector<std::string>& reads, bool wake_viewers_later) {
  OutputBatch batch;
  const uint64_t session = shared.log.session_id();
  uint64_t seq = shared.log.next_seq();
  std::string joined;
  auto emit = [&] {
    batch.chunks.push_back(Chunk{seq, output_frame_of(session, seq, std::as_bytes(std::span(joined)))});
    batch.bytes.push_back(joined.size());
    ++seq;
    joined.clear();
  };
  for (auto& read : reads) {
    if (!joined.empty() && joined.size() + read.size() > kChunkBytes) {
      emit();
      // Offered a few chunks at a time, so a viewer's sender gets them as they come rather than
      // all that queued up in one lump.
      if (batch.chunks.size() == kAppendChunks) flush_output(shared, batch, wake_viewers_later);
    }
    if (joined.empty()) {
      joined.swap(read);
    } else {
      joined += read;
    }
  }
  if (!joined.empty()) emit();
  reads.clear();
  flush_output(shared, batch, wake_viewers_later);
}

}  // namespace

std::shared_ptr<OutputStage> OutputStage::start(tasks::TaskGroup& tasks, std::shared_ptr<SharedLog> shared,
                                                std::shared_ptr<void> hold) {
  auto queue = std::make_shared<StageQueue>(kStageChunks, kStageBytes);
  std::shared_ptr<OutputStage> stage(new OutputStage(shared, queue));
  const bool started = tasks.spawn("output-appender", [shared, queue, hold = std::move(hold)] {
    std::vector<std::string> reads;
    // Looking for the next read pays only while output flows: once the appender has slept longer
    // than it would have looked, it sleeps at once until reads come back to back again.
    bool flowing = false;
    for (;;) {
      if (flowing && queue->pop_all_within(reads, kAppenderSpin)) {
        append_reads(*shared, reads, true);
        continue;
      }
      {
        std::lock_guard lock(shared->mu);
        shared->log.wake_viewers();
      }
      const auto slept_from = SteadyClock::now();
      if (!queue->pop_all(reads)) break;
      flowing = SteadyClock::now() - slept_from < kAppenderSpin;
      append_reads(*shared, reads, true);
    }
    queue->abandon();
  });
  if (!started) return nullptr;
  return stage;
}

OutputStage::OutputStage(std::shared_ptr<SharedLog> shared, std::shared_ptr<StageQueue> queue)
    : shared_(std::move(shared)), queue_(std::move(queue)) {}

OutputStage::~OutputStage() { queue_->close(); }

void OutputStage::offer(std::span<const std::byte> bytes) {
  std::vector<std::string> items;
  items.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool short_read = bytes.size() <= kInlineChunk;
  // Appended right here only when the appender has nothing queued and holds nothing it took, so
  // this read cannot pass one handed on before it.
  const Offer offered = queue_->try_push_direct(items, [&](std::vector<std::string>& all) -> size_t {
    if (!short_read) return 0;
    std::vector<std::string> read{std::move(all.front())};
    append_reads(*shared_, read, false);
    return 1;
  });
  if (offered != Offer::Full) return;
  // The stage is full: wait for the appender, as the child waits on its terminal meanwhile.
  while (queue_->push_until(items.front(), SteadyClock::now() + kClientStale) == Offer::Full) {
  }
}

void flush_output(SharedLog& shared, OutputBatch& batch, bool wake_viewers_later) {
  if (batch.chunks.empty()) return;
  const bool tracing = wedge_trace_enabled();
  const uint64_t first = batch.chunks.front().seq;
  OutputLog::AppendResult r;
  uint64_t waited = 0;
  {
    const auto start = tracing ? SteadyClock::now() : SteadyClock::time_point{};
    std::lock_guard lock(shared.mu);
    if (tracing) waited = micros_since(start);
    r = shared.log.append_frames(std::move(batch.chunks), wake_viewers_later);
  }
  batch.chunks.clear();
  if (tracing) {
    auto& c = counters();
    const uint64_t appends = c.drain_appends.fetch_add(1) + 1;
    const uint64_t total = c.acquire_wait_total_us.fetch_add(waited) + waited;
    atomic_max(c.acquire_wait_max_us, waited);
    if (appends % kTraceEvery == 0) {
      diag::line(fmt::format("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}",
                            appends, total, c.acquire_wait_max_us.load()));
    }
    trace_append(shared.log.session_id(), first, batch.bytes, r);
  }
  batch.bytes.clear();
  if (r.wait_queue) {
    // The child waits on its terminal meanwhile: ordinary flow control. Subscribe, detach, kill
    // and the sessions list go on, as the lock is not held. The controller is stale once the log's
    // clock says it took nothing for kClientStale: each accepted offer, and each look that finds
    // bytes taken from its socket, starts that over.
    bool accepted = true;
    LastTaken last = r.last;
    for (auto& item : r.waiting) {
      Offer offer = Offer::Full;
      for (;;) {
        const auto now = shared.log.now();
        if (last.idle_for(*r.writer, now, kClientStale)) break;
        offer = r.wait_queue->push_until(item, SteadyClock::now() + kClockLook);
        // Once the child has ended nobody holds the reader back: a queue still full past the room
        // the exit gave it lets its controller go rather than hold every other subscriber's exit.
        if (offer != Offer::Full || shared.log.child_has_ended()) break;
      }
      if (offer != Offer::Accepted) {
        accepted = false;
        break;
      }
      last.at = shared.log.now();
    }
    if (accepted) {
      std::lock_guard lock(shared.mu);
      shared.log.note_accepted(r.epoch, last);
      return;
    }
    r.drop_controller = true;
  }
  if (r.drop_controller) {
    std::lock_guard lock(shared.mu);
    shared.log.drop_controller(r.epoch);
  }
}

void controller_sender(ConnWriterPtr writer, std::vector<Chunk> replay,
                       std::shared_ptr<ControllerQueue> queue,
                       std::shared_ptr<std::atomic<uint64_t>> resume_seq,
                       std::shared_ptr<std::atomic<uint64_t>> controller_epoch, uint64_t my_epoch,
                       std::shared_ptr<Latch> gate, std::shared_ptr<std::atomic<bool>> hang_up) {
  if (gate) gate->wait();
  std::vector<FrameBytes> frames;
  for (size_t at = 0; at < replay.size(); at += kReplayBatch) {
    const size_t end = std::min(replay.size(), at + kReplayBatch);
    frames.clear();
    for (size_t i = at; i < end; ++i) frames.push_back(replay[i].frame);
    // A controller superseded meanwhile writes no more of its replay.
    if (!writer->send_frames_if(frames, [&] { return controller_epoch->load() == my_epoch; })) {
      queue->abandon();
      return;
    }
    atomic_max(*resume_seq, replay[end - 1].seq + 1);
  }
  replay.clear();
  std::vector<ControllerItem> batch;
  while (queue->pop_all(batch)) {
    frames.clear();
    for (const auto& item : batch) frames.push_back(item.frame);
    if (!writer->send_frames(frames)) break;
    for (const auto& item : batch) {
      if (!item.seq) continue;
      uint64_t expect = *item.seq;
      resume_seq->compare_exchange_strong(expect, expect + 1);
    }
    batch.clear();
  }
  queue->abandon();
  // The queue was closed before the flag could be read here, so a dropped controller always sees it.
  if (hang_up->load()) writer->close();
}

}  // namespace zor::broker

#include "daemon/core/ring.hpp"

#include "daemon/ipc/msg.hpp"

namespace zor::broker {

std::vector<uint64_t> OutputRing::append(const std::vector<Chunk>& chunks, bool wake_later) {
  std::vector<uint64_t> out;
  if (chunks.empty()) return out;
  std::lock_guard lock(mu_);
  for (const auto& c : chunks) chunks_.push_back(c);
  head_ = chunks.back().seq + 1;
  bool trimmed = false;
  while (chunks_.size() > capacity_) {
    chunks_.pop_front();
    trimmed = true;
  }
  if (trimmed) {
    const uint64_t front = front_seq();
    for (const auto& f : feeds_) {
      const bool done = f->end_at && f->cursor >= *f->end_at;
      if (f->attached && !f->evicted && !done && f->cursor < front) out.push_back(f->id);
    }
  }
  out.insert(out.end(), left_.begin(), left_.end());
  left_.clear();
  if (waiting_ > 0 && (!wake_later || head_ - woken_at_ >= kViewerWakeAt)) notify();
  return out;
}

void OutputRing::wake() {
  std::lock_guard lock(mu_);
  if (waiting_ > 0 && head_ > woken_at_) notify();
}

void OutputRing::notify() {
  woken_at_ = head_;
  ready_.notify_all();
}

std::vector<Chunk> OutputRing::chunks_from(uint64_t from_seq) const {
  std::lock_guard lock(mu_);
  std::vector<Chunk> out;
  for (const auto& c : chunks_) {
    if (c.seq >= from_seq) out.push_back(c);
  }
  return out;
}

size_t OutputRing::size() const {
  std::lock_guard lock(mu_);
  return chunks_.size();
}

uint64_t OutputRing::head() const {
  std::lock_guard lock(mu_);
  return head_;
}

std::shared_ptr<ViewerFeed> OutputRing::join(uint64_t id, uint64_t from_seq, FrameBytes first, FrameBytes last) {
  auto f = std::make_shared<ViewerFeed>();
  f->id = id;
  std::lock_guard lock(mu_);
  // The replay is taken at once, as references, so a viewer that joins at the ring's edge is not
  // cut off by the next chunk: a seq older than the oldest kept chunk replays from the oldest, one
  // past the head replays none.
  f->replay.push_back(std::move(first));
  for (const auto& c : chunks_) {
    if (c.seq >= from_seq) f->replay.push_back(c.frame);
  }
  f->cursor = head_;
  if (last) {
    f->events.push_back(OwedEvent{head_, std::move(last)});
    f->end_at = head_;
  }
  feeds_.push_back(f);
  return f;
}

std::vector<uint64_t> OutputRing::add_event(const FrameBytes& frame, bool latest_only) {
  std::vector<uint64_t> over;
  std::lock_guard lock(mu_);
  for (const auto& f : feeds_) {
    if (!f->attached || f->end_at) continue;
    // The new one comes where it took effect, after the output before it.
    if (latest_only) std::erase_if(f->events, [](const OwedEvent& e) { return e.latest_only; });
    if (f->events.size() >= kViewerEvents) {
      over.push_back(f->id);
      continue;
    }
    f->events.push_back(OwedEvent{head_, frame, latest_only});
  }
  if (waiting_ > 0) notify();
  return over;
}

void OutputRing::finish(const FrameBytes& exit) {
  std::lock_guard lock(mu_);
  for (const auto& f : feeds_) {
    if (!f->attached || f->end_at) continue;
    f->events.push_back(OwedEvent{head_, exit});
    f->end_at = head_;
  }
  if (waiting_ > 0) notify();
}

void OutputRing::release(ViewerFeed& feed, bool evicted) {
  std::lock_guard lock(mu_);
  feed.attached = false;
  if (evicted) {
    feed.evicted = true;
  } else if (!feed.end_at) {
    feed.end_at = head_;
  }
  if (waiting_ > 0) ready_.notify_all();
}

bool OutputRing::take(ViewerFeed& f, std::vector<FrameBytes>& out, bool& evicted) {
  std::unique_lock lock(mu_);
  if (!f.replay.empty()) {
    out = std::move(f.replay);
    f.replay.clear();
    return true;
  }
  for (;;) {
    // What it needs has left the ring. A viewer still attached is owed the notice; the log lets
    // its record go at the append that showed it. The events due by then still go first.
    if (f.evicted || f.cursor < front_seq()) {
      while (!f.events.empty() && f.events.front().seq <= f.cursor) {
        out.push_back(std::move(f.events.front().frame));
        f.events.pop_front();
      }
      if (!out.empty()) return true;
      evicted = f.evicted || f.attached;
      return false;
    }
    while (out.size() < kViewerBatch) {
      if (!f.events.empty() && f.events.front().seq <= f.cursor) {
        out.push_back(std::move(f.events.front().frame));
        f.events.pop_front();
      } else if (f.end_at && f.cursor >= *f.end_at) {
        break;
      } else if (f.cursor < head_) {
        out.push_back(chunks_[f.cursor - front_seq()].frame);
        ++f.cursor;
      } else {
        break;
      }
    }
    if (!out.empty()) return true;
    if (f.end_at && f.cursor >= *f.end_at) {
      evicted = false;
      return false;
    }
    // The appender counts the chunks it appends from the moment the first sender waits.
    if (waiting_++ == 0) woken_at_ = head_;
    ready_.wait(lock);
    --waiting_;
  }
}

void OutputRing::leave(ViewerFeed& feed) {
  std::lock_guard lock(mu_);
  if (feed.attached) left_.push_back(feed.id);
  std::erase_if(feeds_, [&](const auto& f) { return f.get() == &feed; });
}

void viewer_sender(ConnWriterPtr writer, uint64_t session_id, std::shared_ptr<OutputRing> ring,
                   std::shared_ptr<ViewerFeed> feed) {
  std::vector<FrameBytes> batch;
  bool evicted = false;
  while (ring->take(*feed, batch, evicted)) {
    if (!writer->send_frames(batch)) {
      ring->leave(*feed);
      return;
    }
    batch.clear();
  }
  ring->leave(*feed);
  if (evicted) (void)writer->send(msg::viewer_evicted_event(session_id));
}

}  // namespace zor::broker

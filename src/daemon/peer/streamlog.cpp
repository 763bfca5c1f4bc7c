#include "daemon/peer/streamlog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "daemon/ipc/msg.hpp"

namespace zor::nethost {

StreamTraceCounters& stream_counters() {
  static auto& c = *new StreamTraceCounters();
  return c;
}

// ---- stream log

StreamLog::StreamLog(uint64_t stream_id, std::string member, StreamLogLimits limits,
                     std::shared_ptr<LogBudget> budget, bool trace)
    : stream_id_(stream_id), member_(std::move(member)), limits_(limits), budget_(std::move(budget)), trace_(trace) {
  budget_->take(kStreamRowCharge);
}

StreamLog::~StreamLog() {
  // The chunks give their own bytes back, once their last holder lets them go.
  if (row_charged_) budget_->give_back(kStreamRowCharge);
}

std::optional<uint64_t> StreamLog::oldest_stamp() const {
  if (!chunks_.empty()) return chunks_.front().stamp;
  if (finished_) return ended_stamp_;
  return std::nullopt;
}

void StreamLog::drop_oldest() {
  kept_bytes_ -= chunks_.front().bytes->size();
  chunks_.pop_front();
}

bool StreamLog::can_free_oldest() const {
  // Only the log holds it: no queue, replay or write is still to send it.
  return !chunks_.empty() && chunks_.front().bytes.use_count() == 1;
}

void StreamLog::let_go() {
  if (!row_charged_) return;
  row_charged_ = false;
  budget_->give_back(kStreamRowCharge);
}

bool StreamLog::offered(bool accepted, Notes& notes) {
  if (accepted) return true;
  let_subscriber_go(fmt::format("fell behind ({} events queued)", subscriber_->queued()), notes);
  return false;
}

void StreamLog::let_subscriber_go(std::string why, Notes& notes) {
  notes.push_back(fmt::format("NET_HOST: stream {} subscriber {}; dropped", stream_id_, why));
  subscriber_->let_go(true);
  subscriber_.reset();
}

void StreamLog::replace_subscriber() {
  if (subscriber_) subscriber_->let_go(false);
  subscriber_.reset();
}

bool StreamLog::append(std::vector<uint8_t> bytes, Notes& notes) {
  auto seq = take_seq(next_seq_);
  if (!seq) {
    notes.push_back(fmt::format("NET_HOST: stream {} ended: its seq is at its maximum", stream_id_));
    return false;
  }
  const size_t n = bytes.size();
  while (!chunks_.empty() && (chunks_.size() >= limits_.chunks || kept_bytes_ + n > limits_.bytes))
    drop_oldest();
  // The host's budget is kept afterwards, by whichever logs hold the most (Budget::trim).
  auto held = std::make_shared<const Chunk>(std::move(bytes), budget_->count());
  if (limits_.chunks > 0 && n <= limits_.bytes) {
    chunks_.push_back({*seq, budget_->stamp(), held});
    kept_bytes_ += n;
  }
  if (!subscriber_) {
    if (trace_)
      notes.push_back(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet",
                                  stream_id_, *seq));
    return true;
  }
  bool ok = offered(subscriber_->offer_data(stream_id_, *seq, std::move(held)), notes);
  if (trace_) {
    uint64_t count = stream_counters().live_sends.fetch_add(1) + 1;
    if (count == 1 || count % 256 == 0 || !ok)
      notes.push_back(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}",
                                  stream_id_, *seq, count, ok));
  }
  return true;
}

void StreamLog::mark_eof(Notes& notes) {
  finished_ = true;
  ended_stamp_ = budget_->stamp();
  if (subscriber_ && offered(subscriber_->offer(msg::net_stream_eof_event(stream_id_, next_seq_), next_seq_), notes))
    end_delivered_ = true;
}

IoResult<void> StreamLog::attach(tasks::TaskGroup& tasks, Subscriber writer, uint64_t from_seq) {
  replace_subscriber();
  std::vector<std::pair<uint64_t, ChunkRef>> held;
  for (const auto& chunk : chunks_) {
    if (chunk.seq >= from_seq) held.emplace_back(chunk.seq, chunk.bytes);
  }
  std::optional<uint64_t> end;
  if (finished_) end = next_seq_;
  // The replay is framed by the sender: the log's lock is held only to copy the chunks' handles,
  // and each is let go once written.
  Replay replay = [id = stream_id_, held = std::move(held), end](broker::ConnWriter& out, uint64_t& next) mutable {
    for (auto& [seq, bytes] : held) {
      if (!out.send(msg::net_stream_data_event(id, seq, bytes->text()))) return false;
      bytes.reset();
      next = seq + 1;
    }
    if (!end) return true;
    if (!out.send(msg::net_stream_eof_event(id, *end))) return false;
    next = *end;
    return true;
  };
  FeedOptions options{kFeedQueue, limits_.feed_bytes, budget_->count(),
                      [id = stream_id_](uint64_t next) {
                        return fmt::format("stream {} subscriber fell behind and was dropped: subscribe again "
                                           "from seq {}",
                                           id, next);
                      },
                      std::min(from_seq, next_seq_)};
  auto feed = Feed::start(tasks, std::move(writer), std::move(replay), std::move(options));
  if (!feed) return io_fail(IoError(IoKind::Other, fmt::format("start stream sender: {}", feed.error().message())));
  subscriber_ = std::move(*feed);
  if (finished_) end_delivered_ = true;
  return {};
}

void StreamLog::detach(const broker::ConnWriter& writer) {
  if (subscriber_ && subscriber_->writes_to(writer)) replace_subscriber();
}

// ---- the host's log budget

void LogBudget::enter(uint64_t stream_id, const std::shared_ptr<LockedStreamLog>& log) {
  std::lock_guard lk(mu_);
  // Logs that are gone leave the list here as well as in trim, so a host whose logs never reach
  // the budget does not collect them.
  if (entries_.size() >= 64 && entries_.size() == entries_.capacity())
    std::erase_if(entries_, [](const Entry& e) { return e.log.expired(); });
  entries_.push_back({stream_id, log});
}

std::vector<uint64_t> LogBudget::trim(Notes& notes) {
  std::vector<uint64_t> gone;
  std::lock_guard lk(mu_);
  if (!over()) {
    // Room again: the next run of trims is logged afresh.
    if (used_->load() <= limit_ / 4 * 3) trimming_ = false;
    return gone;
  }
  struct Seen {
    uint64_t stream_id;
    std::shared_ptr<LockedStreamLog> log;
    std::string member;
    std::optional<uint64_t> oldest;  // what it can give: its oldest chunk, or itself
    uint64_t queued;                 // or what its subscriber's queue holds
    int rank;                        // what gives first: the lowest
  };
  while (over()) {
    std::vector<Seen> seen;
    std::map<std::string, uint64_t> charged;  // per member, every log counted
    std::erase_if(entries_, [](const Entry& e) { return e.log.expired(); });
    for (const auto& e : entries_) {
      auto log = e.log.lock();
      if (!log) continue;
      std::lock_guard llk(log->mu);
      const StreamLog& l = log->log;
      charged[l.member()] += l.charge();
      // Chunks of logs nobody reads give first; then those a subscriber was already handed; then a
      // subscriber's queue, which holds chunks that would otherwise go; an ended stream nobody reads
      // is let go only once no chunk is left anywhere. A chunk a queue, replay or write still holds
      // gives nothing back when the log drops it.
      const uint64_t queued = l.subscriber_queued_bytes();
      int rank = l.can_free_oldest() ? (l.subscribed() ? 1 : 0) : queued > 0 ? 2 : l.can_let_go() ? 3 : -1;
      if (rank >= 0) seen.push_back({e.stream_id, log, l.member(), l.oldest_stamp(), queued, rank});
    }
    int first = 4;
    for (const auto& x : seen) first = std::min(first, x.rank);
    const Seen* victim = nullptr;
    for (const auto& x : seen) {
      if (x.rank != first) continue;
      if (!victim || charged[x.member] > charged[victim->member]) {
        victim = &x;
      } else if (x.member == victim->member && (x.rank == 2 ? x.queued > victim->queued : x.oldest < victim->oldest)) {
        // Within the member: its oldest chunk, or its subscriber with the most queued.
        victim = &x;
      }
    }
    if (!victim) break;  // only open streams' rows are left
    if (!trimming_.exchange(true)) {
      notes.push_back(fmt::format(
          "NET_HOST: the host's stream logs reached their budget of {} bytes; the oldest chunks of the "
          "member holding the most go first",
          limit_));
    }
    std::lock_guard llk(victim->log->mu);
    StreamLog& l = victim->log->log;
    if (victim->rank < 2 && l.can_free_oldest()) {
      // One survey serves several chunks: the log gives until the budget fits or its member no
      // longer holds the most.
      uint64_t runner_up = 0;
      for (const auto& [m, c] : charged) {
        if (m != victim->member) runner_up = std::max(runner_up, c);
      }
      uint64_t mine = charged[victim->member];
      do {
        const uint64_t before = l.charge();
        l.drop_oldest();
        mine -= before - l.charge();
      } while (over() && l.can_free_oldest() && mine >= runner_up);
    } else if (victim->rank == 2) {
      if (l.subscriber_queued_bytes() > 0) {
        l.let_subscriber_go(fmt::format("held {} queued bytes the host's budget of {} bytes needed",
                                        l.subscriber_queued_bytes(), limit_),
                            notes);
      }
    } else if (l.can_let_go()) {
      l.let_go();
      gone.push_back(victim->stream_id);
    }
  }
  return gone;
}

}  // namespace zor::nethost

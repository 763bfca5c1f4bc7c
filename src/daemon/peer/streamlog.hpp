// Stream logs: what each stream of the net host received, kept for late subscribers and handed
// to the one live one through its Feed, and the budget all logs of one host share. A log is used
// under its LockedStreamLog's mutex; the budget is shared by the host and every log, and its trim
// runs on whichever thread appended past the limit, with no table or log lock held.
//
// Memory: a log keeps at most its limits' chunks and bytes, and its subscriber's queue at most the
// feed's bounds; all logs of a host together, with their subscribers' queues and the events being
// written to them, about the budget (each row counts kStreamRowCharge). Past it the member charged
// the most gives up its oldest chunks, from logs nobody reads first, then the subscriber holding
// the most queued bytes is let go (told from which seq to subscribe again), and an ended unread log
// with nothing left is let go (logged once per run of trims). A chunk is never refused, and the
// kept chunks stay gap-free. Each quarter of the budget that trims give back is handed on to the
// system (malloc_trim): it was freed on the threads that read the streams it left, while the
// threads reading the streams that take its place allocate their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/base/connwriter.hpp"
#include "daemon/peer/feed.hpp"
#include "platform/ioerror.hpp"
#include "platform/taskgroup.hpp"

namespace zor::nethost {

inline constexpr size_t kDefaultStreamLogCapacity = 1024;  // chunks per stream
inline constexpr size_t kDefaultStreamLogBytes = size_t{4} << 20;  // bytes kept per stream
// Bytes all streams of a host keep in their logs and their subscribers' queues.
inline constexpr uint64_t kDefaultLogBudget = uint64_t{64} << 20;
inline constexpr uint64_t kStreamRowCharge = 1024;                 // budget bytes a stream row counts

// The broker client that receives a log's events.
using Subscriber = broker::ConnWriterPtr;

// Process-wide stream trace counters; they change only while a host's trace switch is on.
struct StreamTraceCounters {
  std::atomic<uint64_t> stream_appends{0};
  std::atomic<uint64_t> stream_append_wait_total_us{0};
  std::atomic<uint64_t> stream_append_wait_max_us{0};
  std::atomic<uint64_t> live_sends{0};
};
StreamTraceCounters& stream_counters();

// Microseconds from t0 to now, for the trace lines' lock waits.
inline uint64_t micros_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());
}

class LogBudget;

struct StreamLogLimits {
  size_t chunks = kDefaultStreamLogCapacity;
  size_t bytes = kDefaultStreamLogBytes;
  size_t feed_bytes = kFeedQueueBytes;  // frame bytes the subscriber's queue holds
};

// What one stream received, with its one subscriber. Every operation runs under the log's mutex.
// The kept chunks are always the newest ones, with no seq missing between them. The log counts
// its row and its chunks against the host's budget, which may take its oldest chunks back.
class StreamLog {
 public:
  StreamLog(uint64_t stream_id, std::string member, StreamLogLimits limits, std::shared_ptr<LogBudget> budget,
            bool trace);
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;
  ~StreamLog();

  // False when the chunk could not be numbered: the stream's seq is at its maximum. The log keeps
  // the buffer it is handed rather than a copy, so a chunk's bytes are allocated once.
  bool append(std::vector<uint8_t> bytes, Notes& notes);
  void mark_eof(Notes& notes);
  // Fails only when the subscriber's sender cannot start; the earlier subscriber is gone either way,
  // and gets nothing more, not even what was queued for it.
  IoResult<void> attach(tasks::TaskGroup& tasks, Subscriber writer, uint64_t from_seq);
  // The same for that writer's subscription, whose connection has ended.
  void detach(const broker::ConnWriter& writer);
  // Lets the subscriber go: its sender writes what is queued and ends.
  void drop_subscriber() { subscriber_.reset(); }
  // Lets the subscriber go behind: what is queued for it goes now, and it is told from which seq
  // to subscribe again once the write under way is done.
  void let_subscriber_go(std::string why, Notes& notes);

  uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  // The end of the stream was handed to a subscriber: nothing is left to read.
  bool end_delivered() const { return end_delivered_; }
  size_t kept_bytes() const { return kept_bytes_; }

  // For the budget: the member whose stream this is, what the log counts against the budget, and
  // what it can give back.
  const std::string& member() const { return member_; }
  uint64_t charge() const {
    return kept_bytes_ + (row_charged_ ? kStreamRowCharge : 0) + (subscriber_ ? subscriber_->held_bytes() : 0);
  }
  bool subscribed() const { return subscriber_.has_value(); }
  // What letting the subscriber go would give back now.
  uint64_t subscriber_queued_bytes() const { return subscriber_ ? subscriber_->queued_bytes() : 0; }
  // When its oldest chunk arrived; for an ended log without chunks, when it ended.
  std::optional<uint64_t> oldest_stamp() const;
  // Ended, read by nobody, nothing kept: only its row is left to give back.
  bool can_let_go() const { return finished_ && !subscriber_ && chunks_.empty() && row_charged_; }
  void drop_oldest();
  // Dropping the oldest chunk would give its bytes back: nothing else still holds it.
  bool can_free_oldest() const;
  // Gives the row's charge back; the host then takes the row out of its table.
  void let_go();
  bool let_go_already() const { return !row_charged_; }

 private:
  struct KeptChunk {
    uint64_t seq;
    uint64_t stamp;  // the budget's arrival order across the host
    ChunkRef bytes;
  };
  // Lets the subscriber go when it did not take the event just offered.
  bool offered(bool accepted, Notes& notes);
  // Lets the subscriber go without a word, what is queued for it with it.
  void replace_subscriber();

  std::deque<KeptChunk> chunks_;  // oldest first
  uint64_t stream_id_;
  std::string member_;
  uint64_t next_seq_ = 0;
  StreamLogLimits limits_;
  std::shared_ptr<LogBudget> budget_;
  size_t kept_bytes_ = 0;
  bool row_charged_ = true;
  uint64_t ended_stamp_ = 0;
  bool trace_;
  std::optional<Feed> subscriber_;
  bool finished_ = false;
  bool end_delivered_ = false;
};

struct LockedStreamLog {
  LockedStreamLog(uint64_t stream_id, std::string member, StreamLogLimits limits,
                  std::shared_ptr<LogBudget> budget, bool trace)
      : log(stream_id, std::move(member), limits, std::move(budget), trace) {}
  std::mutex mu;  // guards log; taken after streams and the budget, before a feed's queue
  StreamLog log;
};

// The bytes every stream log of one host may keep together. Taking never fails; trim brings the
// host back within its limit afterwards. It is called with no table or log lock held and takes
// each log's lock in turn under its own (order: budget, then a log).
class LogBudget {
 public:
  explicit LogBudget(uint64_t limit) : limit_(limit) {}
  void take(uint64_t n) { used_->fetch_add(n); }
  void give_back(uint64_t n) { used_->fetch_sub(n); }
  uint64_t used() const { return used_->load(); }
  // The count itself, for the feeds whose events count against the budget.
  const ByteCount& count() const { return used_; }
  uint64_t limit() const { return limit_; }
  bool over() const { return used_->load() > limit_; }
  // Over the limit, or a run of trims has yet to see room again.
  bool wants_trim() const { return over() || trimming_.load(); }
  uint64_t stamp() { return next_stamp_.fetch_add(1); }
  // Counts bytes a trim gave back; true, once for each quarter of the limit so counted.
  bool moved(uint64_t n) {
    if (n == 0) return false;
    const uint64_t quarter = std::max<uint64_t>(limit_ / 4, 1);
    uint64_t was = moved_.fetch_add(n);
    return was / quarter != (was + n) / quarter;
  }

  // Counts the log in the host's trimming from now on.
  void enter(uint64_t stream_id, const std::shared_ptr<LockedStreamLog>& log);
  // While over the limit: the member charged the most gives up its oldest chunk, from a log that no
  // subscriber reads when it has one, else lets the subscriber with the most queued go, else lets an
  // ended unread log with nothing left go. Returns the stream ids of the logs let go, whose rows the
  // caller takes out of its table.
  std::vector<uint64_t> trim(Notes& notes);

 private:
  struct Entry {
    uint64_t stream_id;
    std::weak_ptr<LockedStreamLog> log;
  };

  ByteCount used_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> next_stamp_{0};
  std::atomic<uint64_t> moved_{0};  // bytes trims gave back, in all
  uint64_t limit_;
  std::mutex mu_;  // guards entries_; one trim at a time; taken before a log
  std::vector<Entry> entries_;
  std::atomic<bool> trimming_{false};  // logged once per run of trims that gave something up
};

}  // namespace zor::nethost

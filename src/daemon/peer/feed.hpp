// Feed: one net-host subscription's way to its broker client, the session path's discipline for
// stream data and presence events. The producing log offers each event without waiting, under its
// own lock; a sender thread of the feed's own writes the replay and then every queued event to the
// client's ConnWriter, so no client write ever happens under a log's lock and a slow client holds
// up nobody but itself. A feed whose queue is full (by events or by bytes) has fallen behind: the
// log drops it, and its sender still writes what was queued, then ends.
//
// A Feed is owned by the log that produces its events and is used under that log's lock; the
// sender thread holds the queue and the writer through shared pointers and ends once the feed is
// gone and its queue drained, or at the first failed write.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "daemon/base/connwriter.hpp"
#include "daemon/base/queue.hpp"
#include "daemon/ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/taskgroup.hpp"

namespace zor::nethost {

inline constexpr size_t kFeedQueue = 256;                   // events queued per subscriber
inline constexpr size_t kFeedQueueBytes = size_t{2} << 20;  // event bytes queued per subscriber
// What a queued event counts against its feed beyond its data: the frame around it.
inline constexpr size_t kEventOverhead = 128;  // bytes

// Diagnostic lines an operation made under a log's lock, written once the lock is released.
using Notes = std::vector<std::string>;
void write_notes(const Notes& notes);

// The next seq of an event log, or nothing once the counter stands at its maximum: a seq that could
// not be followed by another is never handed out.
inline std::optional<uint64_t> take_seq(uint64_t& counter) {
  if (counter == UINT64_MAX) return std::nullopt;
  return counter++;
}

// Writes a subscription's replay on the sender thread; false when a write failed.
using Replay = std::function<bool(broker::ConnWriter&)>;

struct FeedItem {
  frame::Envelope env;
  size_t bytes = 0;  // what the event counts against kFeedQueueBytes
};

class Feed {
 public:
  // Starts the sender in tasks with the replay to write first; fails when no thread can be started.
  static IoResult<Feed> start(tasks::TaskGroup& tasks, broker::ConnWriterPtr writer, Replay replay,
                                               size_t queue = kFeedQueue,
                                               size_t queue_bytes = kFeedQueueBytes);

  Feed(Feed&&) noexcept = default;
  Feed& operator=(Feed&&) noexcept = default;

  // Queues one event; false when the subscriber has fallen behind or its sender has ended.
  bool offer(frame::Envelope env, size_t bytes);
  bool writes_to(const broker::ConnWriter& writer) const { return writer_.get() == &writer; }
  size_t queued() const { return queue_.queue() ? queue_.queue()->size() : 0; }

 private:
  Feed(broker::QueueSender<FeedItem> queue, std::shared_ptr<std::atomic<size_t>> queued_bytes,
       broker::ConnWriterPtr writer, size_t queue_bytes)
      : queue_(std::move(queue)),
        queued_bytes_(std::move(queued_bytes)),
        writer_(std::move(writer)),
        queue_bytes_(queue_bytes) {}

  broker::QueueSender<FeedItem> queue_;
  std::shared_ptr<std::atomic<size_t>> queued_bytes_;  // offered and not yet written
  broker::ConnWriterPtr writer_;
  size_t queue_bytes_;
};

}  // namespace zor::nethost

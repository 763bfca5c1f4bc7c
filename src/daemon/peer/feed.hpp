// Feed: one net-host subscription's way to its broker client, the session path's discipline for
// stream data and presence events. The producing log offers each event without waiting, under its
// own lock; a sender thread of the feed's own writes the replay and then every queued event to the
// client's ConnWriter, so no client write ever happens under a log's lock and a slow client holds
// up nobody but itself. A feed that has fallen behind (its queue full by events or bytes, or its
// queue wanted back by the host's budget) is let go by its log: what is queued for it goes at once,
// and its sender ends after the write under way, telling the client, when the feed has a word for
// it, from which seq to subscribe again.
//
// Memory: a data event holds the received chunk the log keeps, not a copy, and is framed only when
// it is written, so a queue costs little beyond the chunks it keeps alive. A Chunk counts its bytes
// against the host's budget from its arrival until its last holder (log, queue, replay) lets it
// go; a queued event counts its frame's size against the feed's own bound, and the frame being
// written counts against both until the client has taken it.
//
// A Feed is owned by the log that produces its events and is used under that log's lock; the
// sender thread holds the queue and the writer through shared pointers and ends once the feed is
// gone and its queue drained, once it is let go, or at the first failed write.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/base/connwriter.hpp"
#include "daemon/base/queue.hpp"
#include "daemon/ipc/frame.hpp"
#include "platform/ioerror.hpp"
#include "platform/taskgroup.hpp"

namespace zor::nethost {

inline constexpr size_t kFeedQueue = 256;                   // events queued per subscriber
inline constexpr size_t kFeedQueueBytes = size_t{2} << 20;  // frame bytes queued per subscriber
// What an event counts beyond its data's base64: the frame around it.
inline constexpr size_t kEventOverhead = 128;  // bytes

// The frame bytes of an event whose data is n bytes.
constexpr size_t event_bytes(size_t n) {
  return kEventOverhead + (n + 2) / 3 * 4;
}

// Diagnostic lines an operation made under a log's lock, written once the lock is released.
using Notes = std::vector<std::string>;
void write_notes(const Notes& notes);

// The next seq of an event log, or nothing once the counter stands at its maximum: a seq that could
// not be followed by another is never handed out.
inline std::optional<uint64_t> take_seq(uint64_t& counter) {
  if (counter == UINT64_MAX) return std::nullopt;
  return counter++;
}

// A count of bytes several holders share: the host's budget, a feed's own bound.
using ByteCount = std::shared_ptr<std::atomic<uint64_t>>;

// Bytes counted against up to two counts for as long as the object lives.
class Charge {
 public:
  Charge() = default;
  Charge(ByteCount a, uint64_t a_bytes, ByteCount b = nullptr, uint64_t b_bytes = 0);
  Charge(Charge&& o) noexcept;
  Charge& operator=(Charge&& o) noexcept;
  ~Charge();

 private:
  void give_back();
  ByteCount a_, b_;
  uint64_t a_bytes_ = 0, b_bytes_ = 0;
};

// One received chunk's bytes, shared read-only by the log that keeps it and by every queue, replay
// and write that has yet to send it; counted against the host's budget while any of them holds it.
class Chunk {
 public:
  Chunk(std::vector<uint8_t> bytes, const ByteCount& budget)
      : bytes_(std::move(bytes)), charge_(budget, bytes_.size()) {}
  size_t size() const { return bytes_.size(); }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<uint8_t> bytes_;
  Charge charge_;
};
using ChunkRef = std::shared_ptr<const Chunk>;

// Writes a subscription's replay on the sender thread, moving next_seq past each event written;
// false when a write failed.
using Replay = std::function<bool(broker::ConnWriter&, uint64_t& next_seq)>;
// What a feed that was let go tells its client, given the seq of the first event it did not write.
using BehindNote = std::function<std::string(uint64_t next_seq)>;

struct FeedOptions {
  size_t queue = kFeedQueue;
  size_t queue_bytes = kFeedQueueBytes;
  ByteCount host;          // the host's budget its events count against; none: only the feed's own bound
  BehindNote behind;       // none: a feed let go ends without a word
  uint64_t first_seq = 0;  // where the subscription starts, before the replay has written anything
};

class Feed {
 public:
  // Starts the sender in tasks with the replay to write first; fails when no thread can be started.
  static IoResult<Feed> start(tasks::TaskGroup& tasks, broker::ConnWriterPtr writer, Replay replay,
                              FeedOptions options = {});

  Feed(Feed&&) noexcept;
  Feed& operator=(Feed&&) noexcept;
  // Closes the queue: the sender writes what is in it, then ends.
  ~Feed();

  // Queues one event as it is, or a stream's data event, framed when written; next_seq is where a
  // subscription that got it would go on. False when the subscriber has fallen behind or its
  // sender has ended.
  bool offer(frame::Envelope env, uint64_t next_seq);
  bool offer_data(uint64_t stream_id, uint64_t seq, ChunkRef chunk);
  // Lets what is queued go at once; the sender ends after the write under way and, told, tells its
  // client from which seq to subscribe again.
  void let_go(bool told);
  bool writes_to(const broker::ConnWriter& writer) const { return writer_.get() == &writer; }
  size_t queued() const;
  // What the feed's events count against its own bound now: queued, and the frame being written.
  uint64_t held_bytes() const;
  // The part of it letting the feed go would give back at once.
  uint64_t queued_bytes() const;

 private:
  struct State;
  struct Item;
  Feed(broker::QueueSender<Item> queue, std::shared_ptr<State> state, broker::ConnWriterPtr writer);
  bool push(Item item);

  broker::QueueSender<Item> queue_;
  std::shared_ptr<State> state_;
  broker::ConnWriterPtr writer_;
};

}  // namespace zor::nethost

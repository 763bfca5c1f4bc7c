// OutputRing: a session's kept output as framed chunks, and the cursors of the viewers that follow
// it. A viewer holds no copy of the output: its cursor names the next seq it needs, and its sender
// takes everything from there to the head at once and writes it in one gathered write. So a viewer
// that reads is never cut off while the ring still holds what it needs, however long the scheduler
// keeps it from reading; it is evicted only when the chunk at its cursor has left the ring.
//
// The appender (with the owning log's lock held) appends, trims and learns which viewers fell off;
// each viewer's sender waits here for output and is woken only when it waits. The ring's mutex is a
// leaf below the log's: it is never held while a client is written to.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/base/connwriter.hpp"

namespace zor::broker {

struct Chunk {
  uint64_t seq = 0;
  FrameBytes frame;  // the whole "output" frame of the chunk
};

inline constexpr size_t kViewerEvents = 64;      // events other than output owed to one viewer at most
                                                 // (one that states only the latest value counts once)
inline constexpr size_t kViewerBatch = 512;      // frames one gathered write of a viewer carries at most
inline constexpr size_t kViewerWakeAt = 8;       // chunks appended before waiting senders are woken

// A frame other than output ("size", "exit") that a viewer is owed, due before the chunk of its
// seq. One that states only the latest value (a size) replaces an earlier one not yet taken.
struct OwedEvent {
  uint64_t seq = 0;
  FrameBytes frame;
  bool latest_only = false;
};

// One viewer's place in the ring. Its fields are the ring's, under the ring's mutex.
struct ViewerFeed {
  uint64_t id = 0;
  uint64_t cursor = 0;  // the next seq the viewer needs; what is before it is taken
  std::vector<FrameBytes> replay;  // its "size" and the chunks kept when it joined, taken first
  std::deque<OwedEvent> events;
  std::optional<uint64_t> end_at;  // the sender ends once everything before this seq is taken
  bool attached = true;            // the log still holds the viewer's record
  bool evicted = false;            // the sender owes "viewer_evicted" after what it took
};

class OutputRing {
 public:
  explicit OutputRing(size_t capacity) : capacity_(capacity) {}
  OutputRing(const OutputRing&) = delete;
  OutputRing& operator=(const OutputRing&) = delete;

  // Appends chunks with consecutive seqs from head() and keeps the newest capacity. Answers the ids
  // of attached viewers that fell off (the chunk at their cursor has gone) or whose sender ended,
  // for the log to let go. With wake_later the waiting senders are woken only once kViewerWakeAt
  // chunks came since they last were; wake() then wakes them for fewer.
  std::vector<uint64_t> append(const std::vector<Chunk>& chunks, bool wake_later);
  void wake();

  // Copies of the kept chunks from from_seq on, oldest first.
  std::vector<Chunk> chunks_from(uint64_t from_seq) const;
  size_t size() const;
  uint64_t head() const;
  // The chunks it keeps at most; set at construction, so it may be read without the lock.
  size_t capacity() const { return capacity_; }

  // A new viewer: first `first` (its "size"), then the kept chunks from from_seq on, then live
  // output. With `last` (the exit of a session already ended) the viewer ends after it.
  std::shared_ptr<ViewerFeed> join(uint64_t id, uint64_t from_seq, FrameBytes first, FrameBytes last);
  // Owes every attached viewer this frame after the output appended so far; answers the ids of
  // those that owe too many already. A latest_only frame takes the place of the one of its kind
  // still owed (there is one kind: the size), so it never makes a viewer owe more.
  std::vector<uint64_t> add_event(const FrameBytes& frame, bool latest_only);
  // The session has ended: every attached viewer gets exit after the output so far, then ends.
  void finish(const FrameBytes& exit);
  // The record is gone: the viewer ends once it has taken the output appended so far (or, when
  // evicted, at once, owing "viewer_evicted").
  void release(ViewerFeed& feed, bool evicted);

  // The sender's side. Waits for what the feed is owed and moves up to kViewerBatch frames of it
  // to out, in order; false when the feed ends (then `evicted` says whether it owes the notice).
  bool take(ViewerFeed& feed, std::vector<FrameBytes>& out, bool& evicted);
  // The sender has ended (its write failed, or it could not start).
  void leave(ViewerFeed& feed);

 private:
  uint64_t front_seq() const { return chunks_.empty() ? head_ : chunks_.front().seq; }
  void notify();

  mutable std::mutex mu_;  // guards everything below; taken after the log's, a leaf
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
  const size_t capacity_;
  uint64_t head_ = 0;         // the seq the next chunk gets
  uint64_t woken_at_ = 0;     // head_ when waiting senders were last woken
  size_t waiting_ = 0;        // senders inside take, waiting
  std::vector<std::shared_ptr<ViewerFeed>> feeds_;  // every feed whose sender has not ended
  std::vector<uint64_t> left_;  // attached viewers whose sender ended, for the next append to answer
};

// A viewer's sender thread body: writes what its feed is owed until it ends; after an eviction it
// writes "viewer_evicted" last.
void viewer_sender(ConnWriterPtr writer, uint64_t session_id, std::shared_ptr<OutputRing> ring,
                   std::shared_ptr<ViewerFeed> feed);

}  // namespace zor::broker

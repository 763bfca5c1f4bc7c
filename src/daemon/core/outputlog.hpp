// OutputLog: one session's numbered output ring and the clients that watch it, at most one
// controller and any number of viewers. The controller is fed through a bounded queue drained by a
// sender thread of its own; each viewer follows the ring itself with a cursor (see OutputRing), so
// no client ever holds up the output reader for long and a viewer holds no copy of the output.
// Every member is called with the owning SharedLog's mutex held; sender threads never take it (they
// touch only their queue or the ring, their client's ConnWriter and the shared counters). Lock
// order: the broker's session table, then a SharedLog mutex, then a controller queue's or the
// ring's; a ConnWriter lock is never waited for while a SharedLog mutex is held (the appender only
// tries it), nor is the disk or a lock of another process taken (the record fields go through the
// broker's Publisher).
//
// Each chunk is framed once, as the whole "output" frame, and those bytes are shared by the ring,
// the controller's queue and every replay. One appender at a time appends to a log (see
// OutputStage). A controller whose queue is empty and whose sender is idle gets the frame written
// straight to its socket by the appender, without waiting (the ConnWriter lock is only tried, under
// the queue's lock); what the socket does not take at once goes through the queue as before, so a
// slow client never holds up the appender. Viewers' senders write in parallel.
//
// Limits: a controller queue holds kControllerQueue frames (kControllerQueueBytes). A controller
// whose queue is full makes the output reader wait for room, outside the lock, for as long as its
// client takes bytes: once it has taken nothing (no offer accepted, no byte taken from its socket)
// for kClientStale by the log's clock, it is dropped, and its connection is closed once what it was
// sent is written, so the client learns it and may reconnect and replay from its last seq. A
// client that reads slowly, however far behind, keeps its place while it keeps above the floor of
// its connection (see ConnWriter). Once the child has ended, nobody holds the reader back: what
// its terminal still held is all there is, and a controller's queue takes up to as much as the ring
// keeps past its bounds (frames it shares with the ring), so each subscriber's "exit" comes once
// its own output is through and a controller that reads, however slowly, gets all of it; one whose
// queue is full even so (more was left than the ring keeps) is dropped rather than waited for, as
// a viewer that needs what has left the ring is evicted. A viewer is evicted when the chunk
// at its cursor has left the ring, and let go when its client has taken nothing for kClientStale
// (its write then fails and its connection is shut down), never for how many chunks or sizes it is
// behind while the ring still holds them. A subscriber's last word (its "exit", a controller's
// "displaced") is queued past the bound: it is never lost to a full queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/base/connwriter.hpp"
#include "daemon/core/publish.hpp"
#include "daemon/core/ring.hpp"
#include "daemon/base/queue.hpp"
#include "daemon/ipc/frame.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/taskgroup.hpp"

namespace zor::broker {

// A controller queue is full at whichever bound it meets first. Its byte bound is the lag at which
// the output reader waits for the controller.
inline constexpr size_t kControllerQueue = 4096;                    // frames
inline constexpr size_t kControllerQueueBytes = size_t{256} << 10;  // bytes of frames
inline constexpr size_t kViewerCap = 32;                            // viewers a viewer request may join

// The controller drop rule (and the exit's wait for the last output) goes by a Clock of its own;
// waits that it decides look at it at least this often.
inline constexpr std::chrono::milliseconds kClockLook{100};

// Opened once; waiters then pass. Any thread may call.
class Latch {
 public:
  void open();
  void wait();
  // True when the latch opened within the wait.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards open_; a leaf lock
  std::condition_variable cv_;
  bool open_ = false;
};

// A controller's queue item: "displaced" or "exit" without a seq, or output with its seq. A null
// frame stands for the owed rest of a frame the appender began writing itself.
struct ControllerItem {
  FrameBytes frame;
  std::optional<uint64_t> seq;
};

// What a queued item holds in bytes.
struct FrameCost {
  size_t operator()(const FrameBytes& f) const { return f ? f->size() : 0; }
  size_t operator()(const ControllerItem& i) const { return (*this)(i.frame); }
};

using ControllerQueue = BoundedQueue<ControllerItem, FrameCost>;

struct Controller {
  QueueSender<ControllerItem, FrameCost> queue;
  ConnWriterPtr writer;
  std::optional<std::string> by;
  // When it last took anything, by the log's clock: an offer its queue accepted, or bytes its
  // connection took, as a look at its writer shows. The drop rule counts from here.
  LastTaken last;
  // Set when the drop rule lets it go: its sender closes the connection after what is queued.
  std::shared_ptr<std::atomic<bool>> hang_up;
};

struct Viewer {
  ConnWriterPtr writer;
  std::shared_ptr<ViewerFeed> feed;  // its place in the ring
};

class OutputLog {
 public:
  // Without a publisher, or a task group for the sender threads, the log makes one of its own.
  OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows, uint16_t cols,
            Clock clock = {}, std::shared_ptr<Publisher> publisher = {},
            std::shared_ptr<tasks::TaskGroup> tasks = {});
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  struct AppendResult {
    bool drop_controller = false;
    uint64_t epoch = 0;
    // Set when the controller's queue was full and it took something less than kClientStale ago:
    // the chunk is not queued for it, and the caller waits for room (with no lock held) while the
    // log's clock says it took something within kClientStale, counting from `last` and from what
    // looks at `writer` show; see flush_output.
    std::shared_ptr<ControllerQueue> wait_queue;
    std::vector<ControllerItem> waiting;  // in order
    ConnWriterPtr writer;
    LastTaken last;
    size_t evicted = 0;  // viewers this append evicted, for the trace
  };
  // Numbers the chunk, frames it, keeps it and offers it to every subscriber.
  AppendResult append(std::span<const std::byte> bytes);
  // The same for chunks already framed as "output", with consecutive seqs from next_seq(); each
  // subscriber is offered them together. With wake_viewers_later waiting viewers' senders are woken
  // only once kViewerWakeAt chunks came, and wake_viewers() then wakes them for fewer.
  AppendResult append_frames(std::vector<Chunk> chunks, bool wake_viewers_later = false);
  void wake_viewers() const;

  // Lets the controller go without any event (a detach).
  void clear_controller();
  // The drop rule: clears the controller only when no newer one attached since epoch was read, and
  // has its connection closed once what it was sent is written.
  void drop_controller(uint64_t epoch);
  // The reader's wait for room ended with the offer accepted, `last` being what the wait saw: the
  // controller of epoch is current.
  void note_accepted(uint64_t epoch, const LastTaken& last);
  // Stores the size and offers a "size" event to every viewer (not to the controller).
  void set_size(uint16_t rows, uint16_t cols);

  bool is_controller(const ConnWriter& writer) const;
  // The controller's connection; null without a controller.
  ConnWriterPtr controller_writer() const { return controller_ ? controller_->writer : nullptr; }
  std::optional<std::string> controller_by() const;
  uint64_t resume_seq() const { return resume_seq_->load(); }
  // The controller's writer first, then each viewer's.
  std::vector<ConnWriterPtr> subscriber_connections() const;
  void publish_driven_by() const;
  void publish_viewer_count() const;
  const std::shared_ptr<Publisher>& publisher() const { return publisher_; }

  // The subscribe decision: who the client becomes, by intent and `by`.
  msg::SubscribeOutcome attach(const ConnWriterPtr& writer, uint64_t from_seq, msg::AttachIntent intent,
                               const std::optional<std::string>& by);
  // The sender writes nothing before `gate` opens (when one is given).
  void attach_controller(const ConnWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq,
                         std::shared_ptr<Latch> gate = {});
  void attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq);
  // Clears the controller and removes every viewer that writes to this client.
  void detach_connection(const ConnWriter& writer);

  // The child has exited: from now on no controller holds the output reader back, as the
  // controller's queue (this one's and that of one attached later) takes what is left past its
  // bounds, up to a ring's worth of chunks.
  void child_ended();
  // Whether child_ended was called; may be read without the lock.
  bool child_has_ended() const { return child_ended_.load(std::memory_order_relaxed); }
  // The output the child left has been appended: later output is kept but no longer sent, a later
  // subscriber gets exit_frame after its replay, every viewer gets it after the output so far, and
  // the controller's queue (null without one) is returned for exit_frame.
  std::shared_ptr<ControllerQueue> finish(FrameBytes exit_frame);
  // Lets every subscriber go without any event; their senders write what is queued (a viewer's,
  // the output appended so far). The record's driven_by and viewer_count are cleared.
  void release_subscribers();

  uint64_t session_id() const { return session_id_; }
  // Read without the lock only by the log's one appender.
  uint64_t next_seq() const { return next_seq_.load(std::memory_order_relaxed); }
  size_t viewer_count() const { return viewers_.size(); }
  size_t ring_size() const { return ring_->size(); }
  uint64_t controller_epoch() const { return controller_epoch_->load(); }
  // The drop rule's clock; set at construction, so it may be read without the lock.
  SteadyClock::time_point now() const { return clock_(); }

 private:
  void offer_controller(const std::vector<Chunk>& chunks, AppendResult& r);
  // Gives a controller's queue the room the rest after the exit may need: a ring's worth.
  void widen_for_exit(ControllerQueue& queue) const;
  void evict(const std::vector<uint64_t>& ids);

  uint64_t session_id_;
  std::string endpoint_;
  uint16_t rows_, cols_;
  Clock clock_;
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<tasks::TaskGroup> tasks_;  // where the sender threads run
  std::optional<Controller> controller_;
  std::shared_ptr<OutputRing> ring_;  // shared with the viewers' senders
  std::map<uint64_t, Viewer> viewers_;
  std::shared_ptr<std::atomic<uint64_t>> controller_epoch_;
  std::shared_ptr<std::atomic<uint64_t>> resume_seq_;
  std::atomic<uint64_t> next_seq_{0};  // written only under the lock
  uint64_t next_viewer_id_ = 0;
  // Set under the lock, read without it by a wait for the controller.
  std::atomic<bool> child_ended_{false};
  FrameBytes exit_frame_;
};

// An OutputLog behind its mutex, shared by the session entry, the output reader, the exit watcher.
struct SharedLog {
  template <class... A>
  explicit SharedLog(A&&... a) : log(std::forward<A>(a)...) {}
  std::mutex mu;  // guards log; taken after the session table, never before it
  OutputLog log;
};

// Chunks framed by the output reader, on their way to the log.
struct OutputBatch {
  std::vector<Chunk> chunks;
  std::vector<size_t> bytes;  // each chunk's length, for the trace
};

// Appends what the batch holds and applies the controller rules, waiting (without the lock) for room
// in a full controller queue while the controller is current. Called by one thread at a time.
void flush_output(SharedLog& shared, OutputBatch& batch, bool wake_viewers_later = false);

// Between the output reader and the log: the reader hands each chunk it read, as read, to the
// session's appender thread, which joins what it was handed into chunks of up to kChunkBytes,
// frames, numbers and keeps them, and offers them to the subscribers in one go. So the reader is
// back at the terminal at once, as a bare reader would be, and a flat-out child is not held up by
// the framing and the fan-out. A short chunk that finds the appender idle with nothing queued is
// framed and appended by the reader itself: an echoed keystroke pays no thread hop. The stage is
// bounded; when it is full the reader waits for room, which is the terminal's own flow control (the
// appender waits only for a controller, and at most kClientStale). It holds about what the
// terminal itself buffers, so what is left to append when the child has ended is little more than
// before (the exit watcher gives it reader_end_wait).
inline constexpr size_t kStageChunks = 64;                 // reads
inline constexpr size_t kStageBytes = size_t{64} << 10;    // bytes read
inline constexpr size_t kChunkBytes = 8192;                // bytes of output per "output" event at most
inline constexpr size_t kInlineChunk = 512;                // bytes: reads the reader may append itself
inline constexpr size_t kAppendChunks = 16;                // chunks offered to the subscribers at once
// How long the appender looks for the next read before it sleeps, while reads come back to back:
// about what a flat-out child takes to fill the next read, so the reader need not wake it for each
// one. While it finds reads it wakes the viewers' senders once per kViewerWakeAt frames, and all of
// them before it sleeps.
inline constexpr std::chrono::microseconds kAppenderSpin{50};

struct StagedCost {
  size_t operator()(const std::string& read) const { return read.size(); }
};
using StageQueue = BoundedQueue<std::string, StagedCost>;

class OutputStage {
 public:
  // Starts the appender thread in tasks, holding `hold` until it ends (after the last read handed
  // to it is appended); null when no thread could be had.
  static std::shared_ptr<OutputStage> start(tasks::TaskGroup& tasks, std::shared_ptr<SharedLog> shared,
                                            std::shared_ptr<void> hold);
  OutputStage(const OutputStage&) = delete;
  OutputStage& operator=(const OutputStage&) = delete;
  // The output reader's callback: hands the read on. Only the reader calls it.
  void offer(std::span<const std::byte> bytes);
  // The reader is done: the appender appends what it was handed and ends.
  ~OutputStage();

 private:
  OutputStage(std::shared_ptr<SharedLog> shared, std::shared_ptr<StageQueue> queue);

  std::shared_ptr<SharedLog> shared_;
  std::shared_ptr<StageQueue> queue_;
};

// The controller's sender thread body, started by its attach: takes everything queued at once and
// writes it in one gathered write.
void controller_sender(ConnWriterPtr writer, std::vector<Chunk> replay,
                       std::shared_ptr<ControllerQueue> queue,
                       std::shared_ptr<std::atomic<uint64_t>> resume_seq,
                       std::shared_ptr<std::atomic<uint64_t>> controller_epoch, uint64_t my_epoch,
                       std::shared_ptr<Latch> gate, std::shared_ptr<std::atomic<bool>> hang_up);

// The whole frame of an envelope for a client, shared (frame_for_client's: one too large becomes an
// "error" naming the limit).
FrameBytes frame_of(const frame::Envelope& env);

// Whether a subscriber's `by` can be named in every event that carries it: the "displaced" that
// the controller it takes from is sent, and the busy "subscribed" answer of a later request. A
// name too long for those frames could never be told to anyone, so such a subscribe is refused.
bool holder_name_fits(uint64_t session_id, std::string_view by);

}  // namespace zor::broker

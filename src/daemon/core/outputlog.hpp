// OutputLog: one session's numbered output ring and the clients that watch it, at most one
// controller and any number of viewers, each fed through a bounded queue drained by a sender thread
// of its own, so no client ever holds up the output reader. Every member is called with the
// owning SharedLog's mutex held; sender threads never take it (they touch only their queue, their
// client's ConnWriter and the shared counters). Lock order: the broker's session table, then a
// SharedLog mutex; a ConnWriter lock is never taken while a SharedLog mutex is held.
//
// Limits: a controller queue holds kControllerQueue envelopes, a viewer queue kViewerQueue; a
// viewer is evicted at the first event its queue cannot take; a controller whose queue is full is
// dropped once its last successful enqueue is kControllerStale old, and until then only misses
// that chunk (it stays in the ring).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "daemon/core/connwriter.hpp"
#include "daemon/core/queue.hpp"
#include "daemon/ipc/frame.hpp"
#include "daemon/ipc/msg.hpp"

namespace zor::broker {

inline constexpr size_t kControllerQueue = 4096;  // envelopes
inline constexpr size_t kViewerQueue = 256;       // envelopes
inline constexpr size_t kViewerCap = 32;          // viewers a viewer request may join
inline constexpr std::chrono::milliseconds kControllerStale{5000};

using SteadyClock = std::chrono::steady_clock;
// The monotonic clock of the controller drop rule; tests inject their own.
using Clock = std::function<SteadyClock::time_point()>;

// A controller's queue item: "displaced" as a plain envelope, or output with its seq.
struct ControllerMsg {
  frame::Envelope env;
  std::optional<uint64_t> seq;
};

struct Chunk {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> bytes;
};

using ControllerQueue = BoundedQueue<ControllerMsg>;
using ViewerQueue = BoundedQueue<frame::Envelope>;

struct Controller {
  QueueSender<ControllerMsg> queue;
  ConnWriterPtr writer;
  std::optional<std::string> by;
  SteadyClock::time_point last_ok;
};

struct Viewer {
  QueueSender<frame::Envelope> queue;
  ConnWriterPtr writer;
  std::shared_ptr<std::atomic<bool>> evicted;
};

// A subscriber's queue, for the exit watcher's last item.
using SubscriberQueue = std::variant<std::shared_ptr<ControllerQueue>, std::shared_ptr<ViewerQueue>>;

class OutputLog {
 public:
  OutputLog(uint64_t session_id, size_t capacity, std::string endpoint, uint16_t rows, uint16_t cols,
            Clock clock = {});
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  struct AppendResult {
    bool drop_controller = false;
    uint64_t epoch = 0;
  };
  // Numbers the chunk, keeps it and offers it to every subscriber.
  AppendResult append(std::span<const std::byte> bytes);

  void clear_controller();
  // Clears the controller only when no newer one attached since epoch was read.
  void drop_controller(uint64_t epoch);
  // Stores the size and offers a "size" event to every viewer (not to the controller).
  void set_size(uint16_t rows, uint16_t cols);

  bool is_controller(const ConnWriter& writer) const;
  std::optional<std::string> controller_by() const;
  uint64_t resume_seq() const { return resume_seq_->load(); }
  // The controller's writer first, then each viewer's.
  std::vector<ConnWriterPtr> subscriber_connections() const;
  void publish_driven_by() const;
  void publish_viewer_count() const;

  // The subscribe decision: who the client becomes, by intent and `by`.
  msg::SubscribeOutcome attach(const ConnWriterPtr& writer, uint64_t from_seq, msg::AttachIntent intent,
                               const std::optional<std::string>& by);
  void attach_controller(const ConnWriterPtr& writer, std::optional<std::string> by, uint64_t from_seq);
  void attach_viewer(const ConnWriterPtr& writer, uint64_t from_seq);
  // Clears the controller and removes every viewer that writes to this client.
  void detach_connection(const ConnWriter& writer);

  // The child has ended: later output is kept but no longer sent, a later subscriber gets exit_env
  // after its replay, and the present subscribers' queues are returned for exit_env.
  std::vector<SubscriberQueue> finish(frame::Envelope exit_env);
  // Lets every subscriber go without any event or publishing; their senders write what is queued.
  void release_subscribers();

  uint64_t session_id() const { return session_id_; }
  uint64_t next_seq() const { return next_seq_; }
  size_t viewer_count() const { return viewers_.size(); }
  size_t ring_size() const { return ring_.size(); }
  uint64_t controller_epoch() const { return controller_epoch_->load(); }

 private:
  std::vector<Chunk> replay_from(uint64_t from_seq) const;
  void evict(const std::vector<uint64_t>& ids);

  uint64_t session_id_;
  size_t capacity_;
  std::string endpoint_;
  uint16_t rows_, cols_;
  Clock clock_;
  std::optional<Controller> controller_;
  std::deque<Chunk> ring_;
  std::map<uint64_t, Viewer> viewers_;
  std::shared_ptr<std::atomic<uint64_t>> controller_epoch_;
  std::shared_ptr<std::atomic<uint64_t>> resume_seq_;
  uint64_t next_seq_ = 0;
  uint64_t next_viewer_id_ = 0;
  std::optional<frame::Envelope> exit_env_;
};

// An OutputLog behind its mutex, shared by the session entry, the output reader, the exit watcher.
struct SharedLog {
  template <class... A>
  explicit SharedLog(A&&... a) : log(std::forward<A>(a)...) {}
  std::mutex mu;  // guards log; taken after the session table, never before it
  OutputLog log;
};

// The output reader's callback: appends the chunk and applies the controller drop rule.
void on_pty_output(SharedLog& shared, std::span<const std::byte> bytes);

// Sender thread bodies, started by the attach operations.
void controller_sender(uint64_t session_id, ConnWriterPtr writer, std::vector<Chunk> replay,
                       std::shared_ptr<ControllerQueue> queue, std::shared_ptr<std::atomic<uint64_t>> resume_seq,
                       std::shared_ptr<std::atomic<uint64_t>> controller_epoch, uint64_t my_epoch);
void viewer_sender(ConnWriterPtr writer, uint64_t session_id, std::vector<frame::Envelope> replay,
                   std::shared_ptr<ViewerQueue> queue, std::shared_ptr<std::atomic<bool>> evicted);

}  // namespace zor::broker

// InputWriter: a session's bounded input queue and the one writer thread that drains it into the
// pseudo-terminal, so chunks from many senders are written whole and in enqueue order. Enqueueing
// never blocks: a full queue drops the chunk and raises the back-pressure flag, which the agent's
// info.json mirrors while it is up. The queue grows on demand up to its depth. When nothing is
// queued or being written, the calling thread writes the chunk into the terminal itself as far as
// the terminal takes it without waiting, and only the rest goes through the queue, so a keystroke
// costs no thread hop. The writer thread owns the sink and ends once every holder has released the
// InputWriter and the queue is drained. Any thread may call write_input.
//
// Also the "input" request: base64 checked first, then the session; with an op_id the bytes are
// written at most once per (session, op_id) through the effect journal. And the "endpoint-input"
// request, which finds the session by its endpoint.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/core/handler.hpp"
#include "daemon/core/publish.hpp"
#include "daemon/base/queue.hpp"
#include "platform/ioerror.hpp"

namespace zor::pty {
class PtySurface;
}
namespace zor::inject {
struct Translation;
}
namespace zor::broker {

inline constexpr size_t kDefaultInputQueueDepth = 4096;  // chunks

// ZOR_INPUT_QUEUE_DEPTH when it is a base-10 integer above 0 (one leading '+' allowed), else 4096.
size_t input_queue_depth();

class InputWriter {
 public:
  // Writes a whole chunk, waiting as long as it takes (a failed write is the sink's to ignore).
  using Sink = std::function<void(std::string_view bytes)>;
  // Writes as much of a new chunk as goes in without waiting and answers how much; the rest of a
  // chunk cut short must be the next thing the Sink writes. A failed write counts as all written.
  using TrySink = std::function<size_t(std::string_view bytes)>;

  // Starts the writer thread over the surface, with the depth read from the environment now.
  static std::shared_ptr<InputWriter> start(std::shared_ptr<pty::PtySurface> surface, std::string endpoint);
  // Starts the writer thread over any sink; without a try_sink every chunk goes through the queue.
  static std::shared_ptr<InputWriter> start_with(Sink sink, std::string endpoint, size_t depth,
                                                 TrySink try_sink = nullptr);

  // What the callers and the writer thread share to keep chunks in order.
  struct Order {
    // Guards in_flight; taken before the queue's and the terminal writer's locks, never across a wait.
    std::mutex mu;
    size_t in_flight = 0;  // chunks queued or being written by the writer thread
  };

  InputWriter(std::shared_ptr<BoundedQueue<std::string>> queue, std::shared_ptr<Order> order,
              TrySink try_sink, std::string endpoint);
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;
  // Closes the queue: the writer thread writes what is queued and ends.
  ~InputWriter();

  // True when the chunk was queued; a full queue drops it and raises the back-pressure flag.
  bool write(std::string bytes);
  bool backpressure() const { return backpressure_.load(); }
  void publish_backpressure(bool on) const;
  // Hands the flag's publication to the broker's publisher; set before the writer is shared.
  void set_publisher(std::shared_ptr<Publisher> publisher) { publisher_ = std::move(publisher); }
  // The text of a refused enqueue when the journal must not count the input as applied.
  static IoError queue_full() { return {IoKind::WouldBlock, "input queue full"}; }

 private:
  std::shared_ptr<BoundedQueue<std::string>> queue_;
  std::shared_ptr<Order> order_;
  TrySink try_sink_;  // empty: no direct writes
  std::string endpoint_;
  std::shared_ptr<Publisher> publisher_;  // none: published by the caller
  void set_backpressure(bool on);

  std::mutex publish_mu_;  // serialises flips of backpressure_ with their publication; a leaf
  std::atomic<bool> backpressure_{false};
};

bool write_input(InputWriter& writer, std::string bytes);

// write_input on the writer as the inject worker and endpoint input take it; the sink holds the
// writer, so a running translation keeps the session's queue open.
std::function<bool(std::string_view bytes)> input_sink(std::shared_ptr<InputWriter> writer);

// The journalled effect of an input with an op_id: the bytes go to the translation's inject floor
// while an injection holds it open (inject::dispatch_input), else to the queue. Fails with
// queue_full when the chunk was not queued, so its key stays pending and a retry writes it. Bytes the
// floor took count as applied: its release writes them like any input, and a release the full queue
// refuses is dropped.
IoResult<void> pty_input_effect(InputWriter& writer, const inject::Translation* translation,
                                std::string_view bytes);

Handled handle_input(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);

// "endpoint-input": the message goes to one session spawned with that endpoint (to its translation
// binary while one runs, else raw); delivered is false only when no session has the endpoint.
Handled handle_endpoint_input(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);

}  // namespace zor::broker

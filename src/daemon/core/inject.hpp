// A session's translation: the running binary, its inject worker, and the inject floor that holds
// the operator's keystrokes back while an injected message is being typed. Endpoint input for the
// session becomes one job for the worker; after a fault, or without a binary, it is written raw.
//
// A Translation is shared by the session's table entry and the connection threads that look it up;
// the worker thread owns the receiving ends. The floor's mutex is a leaf. Bytes always reach the
// session through the InputSink (the session's input queue), never while a lock is held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/channel.hpp"
#include "daemon/core/translation.hpp"

namespace zor::inject {

// Queues bytes for the session's terminal without blocking; false when the queue refused them.
using InputSink = std::function<bool(std::string_view bytes)>;

// Operator bytes held back during an injection. Each operation holds the floor's mutex for itself.
class InjectFloor {
 public:
  // Empties the buffer, then opens the floor.
  void open();
  // While open, keeps the bytes and answers true; closed, keeps nothing and answers false.
  bool offer(std::string_view bytes);
  // Empty buffer: closes the floor and gives nothing. Otherwise takes the whole buffer and stays open.
  std::optional<std::string> take_or_close();
  bool is_open();

 private:
  std::mutex mu_;  // leaf; guards open_ and buffer_
  bool open_ = false;
  std::string buffer_;
};

// One endpoint message: its text for the binary and its original bytes for the raw fallback.
struct Job {
  std::string text;
  std::string bytes;
};

struct Translation {
  channel::Sender<Job> job_tx;
  std::shared_ptr<InjectFloor> floor;
  std::shared_ptr<translation::TranslationBinary> binary;
  std::shared_ptr<std::atomic<bool>> faulted;  // set once by the worker, never cleared
};

// ZOR_INJECT_COMMIT_DEADLINE_MS, read afresh: base-10 digits (one leading '+' allowed), 0 included;
// anything else gives 5 s.
std::chrono::milliseconds inject_commit_deadline();

// Offers operator bytes to the floor of a running translation; true when the floor kept them.
bool dispatch_input(const Translation* translation, std::string_view bytes);

// The "input" notice for an operator input request; ignored after a fault or when it fails.
void notify_input(const Translation* translation);

// Endpoint input for a session that was found: to the worker while the translation runs, else raw.
void deliver_endpoint_input(const std::string& endpoint, std::string bytes, const Translation* translation,
                            const InputSink& input);

// Hands the floor's bytes to the input until a pass finds it empty and closes it.
void flush_inject_floor(InjectFloor& floor, const InputSink& input);

}  // namespace zor::inject

namespace zor::translation {

// Starts the binary, sends "init" and starts the detached inject worker. A binary that cannot be
// started is reported on stderr and gives nothing: the session then injects raw.
std::shared_ptr<inject::Translation> start(const std::string& endpoint, inject::InputSink input,
                                           const std::string& program);

}  // namespace zor::translation

// Sessions: one child program in a pseudo-terminal, owned by the broker's session table and known
// by its session id. This module holds the table entry, the "spawn", "kill", "resize" and
// "sessions" requests, and the exit watcher, which gives each subscriber "exit" as its last event
// and then removes the session. Handlers run on their connection's thread, the exit watcher on a
// thread of its own. Lock order: the session table, then a session's SharedLog; no handler here
// holds both, and nothing is written to a client while either is held. A spawn's "spawned"
// reaches its client before any event of the new session.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/core/handler.hpp"
#include "daemon/core/input.hpp"
#include "daemon/core/outputlog.hpp"
#include "term/reader.hpp"

namespace zor::pty {
class PtySurface;
}
namespace zor::inject {
struct Translation;
}

namespace zor::broker {

struct SessionEntry {
  std::string endpoint;  // may be empty
  std::shared_ptr<pty::PtySurface> surface;
  std::shared_ptr<InputWriter> input;
  reader::OutputReaderHandle output_reader;  // its thread is joined by the broker's task group
  std::shared_ptr<SharedLog> state;
  std::shared_ptr<inject::Translation> translation;  // present only when the spawn started its binary
};

struct SessionTable {
  std::mutex mu;  // guards map; taken before any SharedLog mutex, never after one
  std::map<uint64_t, SessionEntry> map;
};

// Opened once the output reader has let its callback go (its stream ended).
using ReaderEnd = Latch;

Handled handle_spawn(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_kill(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_resize(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_sessions(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);

struct ExitWatch {
  uint64_t session_id = 0;
  std::shared_ptr<pty::PtySurface> surface;
  std::shared_ptr<SharedLog> state;
  std::shared_ptr<SessionTable> sessions;
  std::shared_ptr<ReaderEnd> reader_end;
  std::chrono::milliseconds reader_end_wait{500};  // drain allowed while the terminal is still held
};

// Waits for the child, lets its last output drain, queues "exit" for every subscriber (after its
// output, however full its queue), then removes the session from the table. The drain waits
// reader_end_wait at most while a process the child started still holds the terminal (more may come
// at any time; the hang-up ends it). Once nothing holds it, what is left is all there is: the drain
// lasts as long as the reader keeps passing chunks on, which no client holds up any more, so every
// subscriber gets its "exit" once its own output is through, however slowly another takes its own,
// and a controller that reads is never cut off before its last output.
void exit_watcher(ExitWatch watch);

}  // namespace zor::broker

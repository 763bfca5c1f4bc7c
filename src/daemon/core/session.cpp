#include "daemon/core/session.hpp"

#include <signal.h>

#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/core/broker.hpp"
#include "daemon/core/inject.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/diag.hpp"
#include "term/pty.hpp"
#include "term/winprog.hpp"

namespace zor::broker {

namespace {

// Dropped by the output appender when it ends, after the reader let go of the stage at the end of
// its stream and the last chunk read was appended.
struct ReaderEndToken {
  explicit ReaderEndToken(std::shared_ptr<ReaderEnd> e) : end(std::move(e)) {}
  ReaderEndToken(const ReaderEndToken&) = delete;
  ReaderEndToken& operator=(const ReaderEndToken&) = delete;
  ~ReaderEndToken() { end->open(); }
  std::shared_ptr<ReaderEnd> end;
};

// A child that will never become a session is ended and reaped before the spawn answers.
void end_child(pty::PtySurface& surface) {
  (void)surface.kill();
  (void)surface.wait();
}

// Puts "exit" on the controller's queue as its last item, full or not, so a controller that was
// slow still gets its output and then the exit. Viewers' "exit" is owed in the ring's feed.
void queue_exit(const std::shared_ptr<ControllerQueue>& queue, const FrameBytes& frame) {
  if (queue) (void)queue->push_last(ControllerItem{frame, std::nullopt});
}

// Opens the gate when the spawn's answer has been written, or when the spawn gives up: either way
// the controller's sender may then go on.
struct GateOpener {
  explicit GateOpener(std::shared_ptr<Latch> g) : gate(std::move(g)) {}
  GateOpener(const GateOpener&) = delete;
  GateOpener& operator=(const GateOpener&) = delete;
  ~GateOpener() { gate->open(); }
  std::shared_ptr<Latch> gate;
};

// While the reader has output to pass on, a chunk is appended at least this often by the log's
// clock, or it is not waited for: once the child has ended no client holds the appender up (see
// OutputLog::child_ended), so only a reader that passes nothing on any more can keep it waiting.
constexpr std::chrono::milliseconds kDrainRound = 2 * kClientStale;

void drain_output(const ExitWatch& w) {
  // Output the child wrote just before it ended is still on its way through the reader.
  if (w.reader_end->wait_for(w.reader_end_wait) || !w.surface->child_side_closed()) return;
  auto appended = [&] {
    std::lock_guard lock(w.state->mu);
    return w.state->log.next_seq();
  };
  uint64_t seen = appended();
  auto moved_at = w.state->log.now();
  while (!w.reader_end->wait_for(kClockLook)) {
    const uint64_t next = appended();
    const auto now = w.state->log.now();
    if (next != seen) moved_at = now;
    seen = next;
    if (now - moved_at >= kDrainRound) return;
  }
}

}  // namespace

Handled handle_spawn(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = msg::read_payload<msg::SpawnReq>(request);
  if (!req) return Handled::fail(fmt::format("bad spawn payload: {}", req.error().message()));

  auto surface = winprog::open_surface(req->program, req->args, pty::pty_size(req->rows, req->cols), req->cwd,
                                       req->env);
  if (!surface) return Handled::fail(fmt::format("spawn failed: {}", surface.error().message()));
  std::shared_ptr<pty::PtySurface> pty = std::move(*surface);

  const uint64_t sid = broker.next_session_id.fetch_add(1);
  const std::optional<uint32_t> pid = pty->pid();
  auto input = InputWriter::start(broker.tasks(), pty, req->endpoint);
  input->set_publisher(broker.publisher());
  auto state = std::make_shared<SharedLog>(sid, broker.output_ring_capacity(), req->endpoint, req->rows,
                                           req->cols, broker.tuning().clock, broker.publisher(), broker.tasks_ptr());
  // The controller's sender writes nothing before "spawned" is written (or the spawn gave up), so
  // the session's first output, or even its exit, cannot reach the client ahead of the answer.
  GateOpener spawned_gate(std::make_shared<Latch>());
  {
    std::lock_guard lock(state->mu);
    state->log.attach_controller(conn, std::nullopt, 0, spawned_gate.gate);
    // The record may still show what a broker that was killed last wrote: a session that starts
    // for the endpoint says what is live (the attach has said who drives it).
    state->log.publish_viewer_count();
  }

  auto reader_end = std::make_shared<ReaderEnd>();
  auto token = std::make_shared<ReaderEndToken>(reader_end);
  // The appender holds the token: the reader's end counts once the last chunk read is appended.
  auto stage = OutputStage::start(broker.tasks(), state, token);
  if (!stage) {
    end_child(*pty);
    return Handled::fail("drain failed: no thread for the output appender");
  }
  auto reader = reader::spawn_output_reader(
      broker.tasks(), *pty, [stage = std::move(stage)](std::span<const std::byte> bytes) { stage->offer(bytes); });
  if (!reader) {
    end_child(*pty);
    return Handled::fail(fmt::format("drain failed: {}", reader.error().message()));
  }
  token.reset();

  // A binary that cannot be started leaves the session injecting raw; start says why on stderr.
  std::shared_ptr<inject::Translation> translation;
  if (req->translation_binary) {
    translation = translation::start(broker.tasks(), req->endpoint, input_sink(input), *req->translation_binary);
  }

  {
    std::lock_guard lock(broker.sessions().mu);
    broker.sessions().map.emplace(
        sid, SessionEntry{req->endpoint, pty, input, *reader, state, std::move(translation)});
  }

  ExitWatch watch{sid, pty, state, broker.sessions_ptr(), reader_end, broker.tuning().reader_end_wait};
  if (!broker.tasks().spawn("exit-watcher", [watch = std::move(watch)]() mutable { exit_watcher(std::move(watch)); })) {
    // Without its watcher the session could never leave the table.
    end_child(*pty);
    std::lock_guard lock(broker.sessions().mu);
    broker.sessions().map.erase(sid);
    return Handled::fail("spawn failed: no thread for the exit watcher");
  }

  send_envelope(*conn, msg::envelope(msg::kind::kSpawned, msg::Spawned{sid, pid}));
  return Handled::session(sid);
}

Handled handle_kill(Broker& broker, frame::Envelope request, const ConnWriterPtr&) {
  auto req = msg::read_payload<msg::KillReq>(request);
  if (!req) return Handled::fail(fmt::format("bad kill payload: {}", req.error().message()));
  std::shared_ptr<pty::PtySurface> surface;
  {
    std::lock_guard lock(broker.sessions().mu);
    auto it = broker.sessions().map.find(req->session_id);
    if (it == broker.sessions().map.end()) return Handled::fail(fmt::format("no such session {}", req->session_id));
    surface = it->second.surface;
  }
  // Outside the table's lock: the kill looks through every process for the session's members,
  // which on a busy machine takes long enough to hold up every other request that needs the table.
  if (auto ok = surface->kill(); !ok) return Handled::fail(fmt::format("kill failed: {}", ok.error().message()));
  return Handled::done();
}

Handled handle_resize(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = msg::read_payload<msg::ResizeReq>(request);
  if (!req) return Handled::fail(fmt::format("bad resize payload: {}", req.error().message()));
  std::shared_ptr<pty::PtySurface> surface;
  std::shared_ptr<SharedLog> state;
  {
    std::lock_guard lock(broker.sessions().mu);
    auto it = broker.sessions().map.find(req->session_id);
    if (it == broker.sessions().map.end()) return Handled::fail(fmt::format("no such session {}", req->session_id));
    surface = it->second.surface;
    state = it->second.state;
  }
  bool controls = false;
  {
    std::lock_guard lock(state->mu);
    controls = state->log.is_controller(*conn);
  }
  if (!controls) return Handled::fail("resize is controller-exclusive: only the interactive controller may resize");
  if (auto ok = surface->resize(pty::pty_size(req->rows, req->cols)); !ok) {
    return Handled::fail(fmt::format("resize failed: {}", ok.error().message()));
  }
  std::lock_guard lock(state->mu);
  state->log.set_size(req->rows, req->cols);
  return Handled::done();
}

Handled handle_sessions(Broker& broker, frame::Envelope, const ConnWriterPtr& conn) {
  struct Taken {
    uint64_t id;
    std::string endpoint;
    std::shared_ptr<SharedLog> state;
  };
  std::vector<Taken> taken;
  {
    std::lock_guard lock(broker.sessions().mu);
    for (const auto& [id, e] : broker.sessions().map) taken.push_back({id, e.endpoint, e.state});
  }
  msg::SessionsReply reply;
  for (auto& t : taken) {
    std::lock_guard lock(t.state->mu);
    reply.sessions.push_back({t.id, std::move(t.endpoint), t.state->log.resume_seq(), t.state->log.controller_by()});
  }
  send_envelope(*conn, msg::envelope(msg::kind::kSessionsReply, reply));
  return Handled::done();
}

void exit_watcher(ExitWatch w) {
  auto status = w.surface->wait();
  if (!status) (void)w.surface->kill();
  {
    std::lock_guard lock(w.state->mu);
    w.state->log.child_ended();
  }
  drain_output(w);
  // Every subscriber is told that the session has ended, also when its end could not be had from
  // its supervisor: the "exit" then carries the kill the program got, after an "error" that says
  // why.
  const int32_t code = status ? static_cast<int32_t>(status->code_or_signal()) : 128 + SIGKILL;
  auto frame = frame_of(msg::envelope(msg::kind::kExit, msg::ExitEvent{w.session_id, code}));
  if (!status || status->supervisor_lost) {
    const std::string why =
        status ? "its supervisor died before the program's end was known; the program was killed with it and "
                 "what it left was ended"
               : fmt::format("its end could not be had from its supervisor ({}); it was ended",
                             status.error().message());
    diag::line(fmt::format("BROKER_SESSION_LOST: session {}: {}", w.session_id, why));
    auto told = frame_of(
        msg::envelope(msg::kind::kError, msg::ErrorEvent{fmt::format("session {}: {}", w.session_id, why)}));
    frame = std::make_shared<const std::string>(*told + *frame);
  }
  std::shared_ptr<ControllerQueue> queue;
  {
    std::lock_guard lock(w.state->mu);
    queue = w.state->log.finish(frame);
  }
  queue_exit(queue, frame);
  {
    std::lock_guard lock(w.state->mu);
    w.state->log.release_subscribers();
  }
  w.surface.reset();
  // The entry is let go after the table is unlocked: releasing it hangs up the terminal and ends
  // the translation, neither of which should hold up other requests.
  decltype(w.sessions->map)::node_type gone;
  {
    std::lock_guard lock(w.sessions->mu);
    gone = w.sessions->map.extract(w.session_id);
  }
}

}  // namespace zor::broker

#include "daemon/core/broker.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/core/input.hpp"
#include "daemon/core/netreq.hpp"
#include "daemon/core/subscribe.hpp"
#include "daemon/base/trace.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/diag.hpp"
#include "store/perch.hpp"
#include "term/pty.hpp"

namespace zor::broker {

namespace {

constexpr std::chrono::milliseconds kDescriptorPause{50};  // before retrying an accept out of descriptors
constexpr const char* kNoThreadForClient =
    "connection refused: the broker could start no thread to serve it (the process is at its thread or memory "
    "limit); try again later";
constexpr const char* kNoDescriptorForClient =
    "connection refused: the broker has no descriptor to spare to serve it (the process is at its open-file "
    "limit); try again later";

constexpr std::chrono::milliseconds kRefusalLineEvery{1000};

// The lines that say the refusals counted so far, which they are cleared of.
std::vector<std::string> take_refusal_lines(Broker::Refusals& r, std::chrono::steady_clock::time_point now) {
  std::vector<std::string> lines;
  for (const auto& [why, n] : r.counted) {
    lines.push_back(fmt::format("BROKER_CONNECTION_REFUSED: {} ({} connection{})", why, n, n == 1 ? "" : "s"));
  }
  r.counted.clear();
  r.said = true;
  r.said_at = now;
  return lines;
}

void write_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) diag::line(line);
}

// Says the refusals counted and not yet said.
void say_refusals(Broker::Refusals& r) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(r.mu);
    if (r.counted.empty()) return;
    lines = take_refusal_lines(r, std::chrono::steady_clock::now());
  }
  write_lines(lines);
}

bool refusals_pending(Broker::Refusals& r) {
  std::lock_guard lock(r.mu);
  return !r.counted.empty();
}

// Tells a client it is not served, and counts it for a line on stderr.
void refuse(Broker::Refusals& r, int fd, const char* why) {
  turn_away(fd, why);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(r.mu);
    ++r.counted[why];
    const auto now = std::chrono::steady_clock::now();
    if (r.said && now - r.said_at < kRefusalLineEvery) return;
    lines = take_refusal_lines(r, now);
  }
  write_lines(lines);
}

struct Row {
  std::string_view kind;
  Handler handler;
};

// In the order kinds are tried.
const Row kDispatch[] = {
    {msg::kind::kSpawn, handle_spawn},
    {msg::kind::kSubscribe, handle_subscribe},
    {msg::kind::kUnsubscribe, handle_unsubscribe},
    {msg::kind::kInput, handle_input},
    {msg::kind::kResize, handle_resize},
    {msg::kind::kKill, handle_kill},
    {msg::kind::kNetStatus, handle_net_status},
    {msg::kind::kNetDial, handle_net_dial},
    {msg::kind::kNetDialLoopback, handle_net_dial_loopback},
    {msg::kind::kPairJoin, handle_pair_join},
    {msg::kind::kNetStreamOpen, handle_net_stream_open},
    {msg::kind::kNetStreamSend, handle_net_stream_send},
    {msg::kind::kNetStreams, handle_net_streams},
    {msg::kind::kSessions, handle_sessions},
    {msg::kind::kEndpointInput, handle_endpoint_input},
    {msg::kind::kNetStreamSubscribe, handle_net_stream_subscribe},
    {msg::kind::kNetPresenceSubscribe, handle_net_presence_subscribe},
    {msg::kind::kBrainRestart, handle_brain_restart},
};

bool transient_accept_error(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO; }
bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }
bool descriptor_table_full(int err) { return err == EMFILE || err == ENFILE; }

// The stream as read up to a deadline: a client that has not sent its hello by then is cut off,
// however slowly its bytes trickle in. Bytes that are already there when the deadline has passed
// are still taken: they arrived in time, and only this thread was late to read them (a loaded
// machine can start a connection's thread after its whole bound).
class DeadlineReader : public ByteReader {
 public:
  DeadlineReader(transport::Stream& stream, std::chrono::milliseconds within)
      : stream_(stream), deadline_(std::chrono::steady_clock::now() + within) {}

  IoResult<size_t> read(std::span<std::byte> buf) override {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      pollfd p{stream_.fd(), POLLIN, 0};
      int rc = ::poll(&p, 1, wait);
      if (rc < 0 && errno != EINTR) return errno_fail(errno);
      if (rc > 0) return stream_.read(buf);
      if (rc == 0 && wait == 0) return io_fail(IoError(IoKind::TimedOut, "no hello in time"));
    }
  }

 private:
  transport::Stream& stream_;
  std::chrono::steady_clock::time_point deadline_;
};

struct Remembered {
  std::vector<uint64_t> sessions;
  std::vector<uint64_t> streams;
  bool presence = false;
};

// Registers a client's socket for the connection's life; shutdown ends its reads and writes.
class ClientSlot {
 public:
  ClientSlot(Broker::Clients& clients, int fd) : clients_(clients) {
    std::lock_guard lock(clients_.mu);
    if (clients_.closed) {
      (void)::shutdown(fd, SHUT_RDWR);
      return;
    }
    id_ = clients_.next_id++;
    clients_.fds.emplace(*id_, fd);
  }
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  // Before the socket closes, so shutdown never touches a descriptor that was reused.
  ~ClientSlot() {
    if (!id_) return;
    std::lock_guard lock(clients_.mu);
    clients_.fds.erase(*id_);
  }

 private:
  Broker::Clients& clients_;
  std::optional<uint64_t> id_;
};

void clean_up(Broker& broker, const ConnWriterPtr& conn, const Remembered& r) {
  {
    std::lock_guard table(broker.sessions().mu);
    for (uint64_t sid : r.sessions) {
      auto it = broker.sessions().map.find(sid);
      if (it == broker.sessions().map.end()) continue;
      std::lock_guard log(it->second.state->mu);
      it->second.state->log.detach_connection(*conn);
    }
  }
  drop_net_subscriptions(broker, conn, r.streams, r.presence);
}

}  // namespace

Handler find_handler(std::string_view kind) {
  for (const auto& row : kDispatch) {
    if (row.kind == kind) return row.handler;
  }
  return nullptr;
}

Broker::Broker(transport::Listener listener, std::shared_ptr<effect::EffectJournal> effects,
               std::shared_ptr<nethost::NetHost> net, size_t output_ring_capacity, Tuning tuning)
    : listener_(std::move(listener)),
      sessions_(std::make_shared<SessionTable>()),
      effects_(std::move(effects)),
      net_(std::move(net)),
      output_ring_capacity_(output_ring_capacity),
      tuning_(std::move(tuning)),
      tasks_(std::make_shared<tasks::TaskGroup>()),
      publisher_(std::make_shared<Publisher>(tasks_)) {}

Broker::~Broker() {
  if (!shut_down_.load()) (void)shutdown(std::chrono::steady_clock::now() + tasks::kShutdownWait);
}

IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view socket_name) {
  return bind_with(socket_name, effects_log_path(), nullptr, kOutputRingCapacity);
}

std::filesystem::path Broker::effects_log_path() { return perch::home_dir() / "daemon-effects.log"; }

IoResult<std::shared_ptr<Broker>> Broker::bind_with(std::string_view socket_name,
                                                    const std::filesystem::path& effects_path,
                                                    std::shared_ptr<nethost::NetHost> net,
                                                    size_t output_ring_capacity, Tuning tuning) {
  // Not fatal: the broker then serves as many clients as the limit in force allows.
  (void)fdlimit::raise_open_file_limit();
  auto listener = transport::bind(socket_name);
  if (!listener) return io_fail(listener.error());
  auto journal = effect::EffectJournal::open(effects_path);
  if (!journal) return io_fail(journal.error());
  return std::make_shared<Broker>(std::move(*listener), std::move(*journal), std::move(net), output_ring_capacity,
                                  std::move(tuning));
}

IoResult<void> Broker::serve(const std::shared_ptr<Broker>& broker) {
  // Out of descriptors, accept fails whether or not a client waits. Once one is seen waiting and
  // the next accept still fails, it is refused with the spare's slot: left waiting, it would hear
  // nothing until some descriptor frees up.
  // The client taken in the spare's slot is told, as any refused one is, before its socket closes.
  bool client_waits = false;
  for (;;) {
    // A burst of refusals is counted in full once no client waits, before an accept may block.
    if (refusals_pending(broker->refusals_) && !broker->listener_.wait_for_client(kDescriptorPause)) {
      say_refusals(broker->refusals_);
    }
    auto stream = broker->listener_.accept();
    if (!stream) {
      if (broker->stopping_.load()) return {};
      const int err = stream.error().os_error();
      if (transient_accept_error(err)) continue;
      if (descriptor_table_full(err)) {
        if (!client_waits) {
          client_waits = broker->listener_.wait_for_client(kDescriptorPause);
        } else {
          client_waits = false;
          const bool spared = broker->spare_.give_up_for([&] {
            if (auto refused = broker->listener_.take_waiting()) {
              refuse(broker->refusals_, refused->fd(), kNoDescriptorForClient);
            }
          });
          if (!spared) std::this_thread::sleep_for(kDescriptorPause);  // no spare to refuse with
        }
        continue;
      }
      client_waits = false;
      if (out_of_descriptors(err)) {
        std::this_thread::sleep_for(kDescriptorPause);
        continue;
      }
      return io_fail(stream.error());
    }
    client_waits = false;
    // Kept here too, so that a client no thread can be had for is told so before its stream closes.
    auto held = std::make_shared<transport::Stream>(std::move(*stream));
    if (!broker->tasks_->spawn("connection", [broker, held]() mutable {
          (void)handle_connection(broker, std::move(*held));
        })) {
      if (broker->tasks_->stop_requested()) continue;
      refuse(broker->refusals_, held->fd(), kNoThreadForClient);
      std::this_thread::sleep_for(kDescriptorPause);
      // What the client sent meanwhile (its hello) is read off too, so its stream is not reset.
      read_off(held->fd());
    }
  }
}

void Broker::stop_accepting() {
  stopping_.store(true);
  listener_.shutdown();
}

std::vector<std::string> Broker::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (!shut_down_.exchange(true)) {
    stop_accepting();
    // The accept loop may still be on its way out; it touches only the socket, not its name.
    listener_.release_name();
    tasks_->request_stop();
    {
      std::lock_guard lock(clients_.mu);
      clients_.closed = true;
      for (const auto& [id, fd] : clients_.fds) (void)::shutdown(fd, SHUT_RDWR);
    }
    std::map<uint64_t, SessionEntry> released;
    {
      std::lock_guard lock(sessions_->mu);
      released.swap(sessions_->map);
    }
    std::vector<pty::PtySurface*> surfaces;
    for (auto& [id, entry] : released) {
      entry.output_reader.stop->store(true);
      surfaces.push_back(entry.surface.get());
    }
    // As a "kill" does, so whatever a session started goes too, however it forked; every session's
    // supervisor ends its own at once, and none is waited for past the deadline.
    const auto ended = pty::PtySurface::kill_all(surfaces, deadline);
    if (!ended.ended()) {
      diag::line(fmt::format("BROKER_SHUTDOWN: sessions not seen ended by the deadline: {} of {} not answered by "
                             "their supervisors, {} process(es) still running; what was found was killed",
                             ended.unfinished, surfaces.size(), ended.still_running()));
    }
    for (auto& [id, entry] : released) {
      std::lock_guard lock(entry.state->mu);
      entry.state->log.release_subscribers();
    }
    // Dropping the entries hangs up each terminal and ends each translation and its worker.
    released.clear();
    // What the sessions last offered (their subscribers are gone now) is still written, but no
    // later than the deadline, and the publisher is joined with the rest.
    publisher_->stop(deadline);
  }
  auto running = tasks_->join_until(deadline);
  if (!running.empty()) {
    std::string names;
    for (const auto& n : running) names += (names.empty() ? "" : ",") + n;
    diag::line(fmt::format("BROKER_SHUTDOWN: {} thread(s) still running at the deadline: {}", running.size(), names));
  }
  return running;
}

IoResult<void> Broker::handle_connection(const std::shared_ptr<Broker>& broker, transport::Stream stream) {
  ClientSlot slot(broker->clients_, stream.fd());
  auto conn = ConnWriter::over_socket(stream, broker->tuning_.send_timeout, broker->tuning_.clock);
  if (!conn) {
    refuse(broker->refusals_, stream.fd(), kNoDescriptorForClient);
    return io_fail(conn.error());
  }
  const bool tracing = wedge_trace_enabled();
  if (tracing) diag::line(fmt::format("WEDGE_TRACE conn_open drain_appends={}", counters().drain_appends.load()));
  DeadlineReader hello_reader(stream, broker->tuning_.hello_timeout);
  if (auto hello = transport::accept_hello(hello_reader, frame::Role::Brain); !hello) return io_fail(hello.error());
  if (tracing) diag::line(fmt::format("WEDGE_TRACE conn_hello drain_appends={}", counters().drain_appends.load()));

  Remembered remembered;
  ConnReader requests(stream);
  for (;;) {
    auto env = codec::read_frame(requests);
    if (!env) break;
    if (tracing && (env->kind == msg::kind::kSubscribe || env->kind == msg::kind::kNetStreamSubscribe ||
                    env->kind == msg::kind::kEndpointInput)) {
      diag::line(fmt::format("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", env->kind,
                            counters().drain_appends.load()));
    }
    Handler handler = find_handler(env->kind);
    if (handler == nullptr) {
      send_error(**conn, fmt::format("unknown command kind {}", env->kind));
      continue;
    }
    Handled r = handler(*broker, std::move(*env), *conn);
    switch (r.kind) {
      case Handled::Kind::Done: break;
      case Handled::Kind::RememberSession: remembered.sessions.push_back(r.id); break;
      case Handled::Kind::RememberStream: remembered.streams.push_back(r.id); break;
      case Handled::Kind::RememberPresence: remembered.presence = true; break;
      case Handled::Kind::Error: send_error(**conn, r.error); break;
    }
  }
  clean_up(*broker, *conn, remembered);
  return {};
}

std::optional<uint32_t> Broker::session_pid(uint64_t session_id) const {
  std::lock_guard lock(sessions_->mu);
  auto it = sessions_->map.find(session_id);
  if (it == sessions_->map.end()) return std::nullopt;
  return it->second.surface->pid();
}

size_t Broker::session_count() const {
  std::lock_guard lock(sessions_->mu);
  return sessions_->map.size();
}

bool Broker::install_restart_signal(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(restart_mu_);
  if (restart_signal_) return false;
  restart_signal_ = std::move(flag);
  return true;
}

std::shared_ptr<std::atomic<bool>> Broker::restart_signal() const {
  std::lock_guard lock(restart_mu_);
  return restart_signal_;
}

}  // namespace zor::broker

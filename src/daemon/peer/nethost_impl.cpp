#include "daemon/peer/nethost_impl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "daemon/base/trace.hpp"
#include "daemon/peer/pairhost.hpp"
#include "platform/diag.hpp"

namespace zor::nethost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";

uint64_t micros_since(Clock::time_point t0) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

// The next seq, or nothing once the counter stands at its maximum: a seq that could not be followed
// by another is never handed out.
std::optional<uint64_t> take_seq(uint64_t& counter) {
  if (counter == UINT64_MAX) return std::nullopt;
  return counter++;
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// What a queued data event counts against its feed: the chunk and the frame around it.
constexpr size_t kEventOverhead = 128;  // bytes

std::string no_such_conn(uint64_t id) {
  return fmt::format("no such conn {}", id);
}

std::string no_such_stream(uint64_t id) {
  return fmt::format("no such stream {}", id);
}

// Whatever the attempt to fill one chunk gave: bytes, or the end of the stream (also on failure).
std::optional<std::vector<uint8_t>> next_chunk(RecvHalf& recv) {
  if (auto* q = std::get_if<quic::RecvStream>(&recv)) {
    auto r = q->read_chunk(kMaxChunk);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  auto& pipe = std::get<mempipe::ReadHalf>(recv);
  std::vector<uint8_t> buf(kMaxChunk);
  auto n = pipe.read(buf);
  if (!n || *n == 0) return std::nullopt;
  buf.resize(*n);
  return buf;
}

bool append_chunk(SharedLog& log, std::span<const uint8_t> bytes, bool trace, Notes& notes) {
  if (!trace) {
    std::lock_guard lk(log.mu);
    return log.log.append(bytes, notes);
  }
  auto t0 = Clock::now();
  std::lock_guard lk(log.mu);
  uint64_t waited = micros_since(t0);
  auto& c = stream_counters();
  c.stream_appends.fetch_add(1);
  c.stream_append_wait_total_us.fetch_add(waited);
  broker::atomic_max(c.stream_append_wait_max_us, waited);
  return log.log.append(bytes, notes);
}

// Removes the stream once nothing is left to read from it and nothing more can be sent on it.
void retire_if_done(NetShared& shared, uint64_t stream_id) {
  std::shared_ptr<NetStream> gone;  // released after the table's lock
  std::lock_guard lk(shared.streams_mu);
  auto it = shared.streams.find(stream_id);
  if (it == shared.streams.end() || !it->second->send_done.load()) return;
  {
    std::lock_guard llk(it->second->log->mu);
    if (!it->second->log->log.end_delivered()) return;
  }
  gone = std::move(it->second);
  shared.streams.erase(it);
}

// Brings the host's logs back within their budget and takes the rows of the logs let go out.
void keep_budget(NetShared& shared) {
  if (!shared.log_budget->wants_trim()) return;
  Notes notes;
  auto gone = shared.log_budget->trim(notes);
  write_notes(notes);
  if (gone.empty()) return;
  std::vector<std::shared_ptr<NetStream>> rows;  // released after the table's lock
  std::lock_guard lk(shared.streams_mu);
  for (uint64_t id : gone) {
    auto it = shared.streams.find(id);
    if (it == shared.streams.end()) continue;
    {
      std::lock_guard llk(it->second->log->mu);
      if (!it->second->log->log.let_go_already()) continue;
    }
    rows.push_back(std::move(it->second));
    shared.streams.erase(it);
  }
}

void read_stream(std::shared_ptr<NetShared> shared, uint64_t stream_id, std::shared_ptr<SharedLog> log,
                 RecvHalf recv) {
  Notes notes;
  while (auto chunk = next_chunk(recv)) {
    bool numbered = append_chunk(*log, *chunk, shared->trace, notes);
    write_notes(notes);
    notes.clear();
    keep_budget(*shared);
    if (!numbered) break;
  }
  {
    std::lock_guard lk(log->mu);
    log->log.mark_eof(notes);
  }
  write_notes(notes);
  retire_if_done(*shared, stream_id);
  keep_budget(*shared);
}

void forget_conn(const std::shared_ptr<NetShared>& shared, const std::string& remote_id_hex, uint64_t conn_id) {
  {
    std::lock_guard lk(shared->conns_mu);
    shared->conns.erase(conn_id);
  }
  Notes notes;
  {
    std::lock_guard lk(shared->presence_mu);
    push_presence(shared->presence, "disconnected", conn_id, remote_id_hex, notes);
  }
  write_notes(notes);
  // Nothing can be sent on the connection's streams any more.
  std::vector<uint64_t> ended;
  {
    std::lock_guard lk(shared->streams_mu);
    for (const auto& [id, row] : shared->streams) {
      if (row->conn_id != conn_id) continue;
      row->send_done.store(true);
      ended.push_back(id);
    }
  }
  for (uint64_t id : ended) retire_if_done(*shared, id);
}

void watch_close(std::shared_ptr<NetShared> shared, quic::Connection conn, std::string remote_id_hex,
                 uint64_t conn_id) {
  (void)conn.closed();
  forget_conn(shared, remote_id_hex, conn_id);
}

// Streams the far side opens are entered until the connection stops accepting them; a stream whose
// reader cannot start is dropped, which resets it.
void accept_streams(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                    const std::string& remote_id_hex, uint64_t conn_id) {
  for (;;) {
    auto bi = conn.accept_bi();
    if (!bi) return;
    (void)register_stream(shared, conn_id, remote_id_hex, std::move(bi->send), std::move(bi->recv), false);
  }
}

// One thread per connection: it takes the far side's streams, then waits for the close and clears the row.
void serve_conn(std::shared_ptr<NetShared> shared, quic::Connection conn, std::string remote_id_hex,
                uint64_t conn_id) {
  accept_streams(shared, conn, remote_id_hex, conn_id);
  watch_close(std::move(shared), std::move(conn), std::move(remote_id_hex), conn_id);
}

IoResult<void> write_half(SendHalf& send, std::span<const uint8_t> bytes, opbound::OpBound& bound) {
  if (auto* q = std::get_if<quic::SendStream>(&send)) {
    auto r = q->write_all(bytes, bound.deadline());
    if (!r) return io_fail(opbound::quic_failure(r.error(), bound));
    return {};
  }
  auto r = std::get<mempipe::WriteHalf>(send).write_all(bytes, bound.deadline());
  if (!r && r.error().kind() == IoKind::TimedOut) {
    bound.mark_expired();
    return io_fail(opbound::bound_error(bound));
  }
  return r;
}

IoResult<void> finish_half(SendHalf& send, opbound::OpBound& bound) {
  if (auto* q = std::get_if<quic::SendStream>(&send)) {
    auto r = q->finish();
    if (!r) return io_fail(opbound::quic_failure(r.error(), bound));
    return {};
  }
  return std::get<mempipe::WriteHalf>(send).shutdown();
}

// One send on the stream: its send lock, the bytes, then the finish, each wait under the bound.
IoResult<void> send_on(NetStream& row, std::span<const uint8_t> data, bool finish, opbound::OpBound& bound) {
  std::unique_lock lk(row.send_mu, std::defer_lock);
  if (bound.deadline() == quic::kNoDeadline) {
    lk.lock();
  } else if (!lk.try_lock_until(bound.deadline())) {
    bound.mark_expired();
    return io_fail(opbound::bound_error(bound));
  }
  if (!data.empty()) {
    auto w = write_half(row.send, data, bound);
    if (!w) return w;
  }
  if (finish) return finish_half(row.send, bound);
  return {};
}

}  // namespace

StreamTraceCounters& stream_counters() {
  static auto& c = *new StreamTraceCounters();
  return c;
}

void write_notes(const Notes& notes) {
  for (const auto& line : notes) diag::line(line);
}

// ---- presence

void push_presence(PresenceLog& log, std::string_view kind, uint64_t conn_id,
                   const std::string& remote_id_hex, Notes& notes) {
  auto seq = take_seq(log.next_seq);
  if (!seq) {
    notes.push_back(fmt::format(
        "NET_HOST: presence event {} of conn {} refused: the presence seq is at its maximum", kind, conn_id));
    return;
  }
  log.events.push_back({*seq, std::string(kind), conn_id, remote_id_hex});
  while (log.events.size() > log.capacity) log.events.pop_front();
  if (!log.subscriber) return;
  if (log.subscriber->offer(msg::net_presence_event(log.events.back()), kEventOverhead)) return;
  notes.push_back(fmt::format("NET_HOST: presence subscriber fell behind ({} events queued); dropped",
                              log.subscriber->queued()));
  log.subscriber.reset();
}

// ---- stream log

StreamLog::StreamLog(uint64_t stream_id, std::string member, StreamLogLimits limits,
                     std::shared_ptr<LogBudget> budget, bool trace)
    : stream_id_(stream_id), member_(std::move(member)), limits_(limits), budget_(std::move(budget)), trace_(trace) {
  budget_->take(kStreamRowCharge);
}

StreamLog::~StreamLog() {
  budget_->give_back(charge());
}

std::optional<uint64_t> StreamLog::oldest_stamp() const {
  if (!chunks_.empty()) return chunks_.front().stamp;
  if (finished_) return ended_stamp_;
  return std::nullopt;
}

void StreamLog::drop_oldest() {
  size_t n = chunks_.front().bytes->size();
  chunks_.pop_front();
  kept_bytes_ -= n;
  budget_->give_back(n);
}

void StreamLog::let_go() {
  if (!row_charged_) return;
  row_charged_ = false;
  budget_->give_back(kStreamRowCharge);
}

bool StreamLog::offer(frame::Envelope env, size_t bytes, Notes& notes) {
  if (subscriber_->offer(std::move(env), bytes)) return true;
  notes.push_back(fmt::format("NET_HOST: stream {} subscriber fell behind ({} events queued); dropped",
                              stream_id_, subscriber_->queued()));
  subscriber_.reset();
  return false;
}

bool StreamLog::append(std::span<const uint8_t> bytes, Notes& notes) {
  auto seq = take_seq(next_seq_);
  if (!seq) {
    notes.push_back(fmt::format("NET_HOST: stream {} ended: its seq is at its maximum", stream_id_));
    return false;
  }
  const size_t n = bytes.size();
  while (!chunks_.empty() && (chunks_.size() >= limits_.chunks || kept_bytes_ + n > limits_.bytes))
    drop_oldest();
  // The host's budget is kept afterwards, by whichever logs hold the most (Budget::trim).
  if (limits_.chunks > 0 && n <= limits_.bytes) {
    chunks_.push_back({*seq, budget_->stamp(), std::make_shared<const std::string>(as_text(bytes))});
    kept_bytes_ += n;
    budget_->take(n);
  }
  if (!subscriber_) {
    if (trace_)
      notes.push_back(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet",
                                  stream_id_, *seq));
    return true;
  }
  bool ok = offer(msg::net_stream_data_event(stream_id_, *seq, as_text(bytes)), n + kEventOverhead, notes);
  if (trace_) {
    uint64_t count = stream_counters().live_sends.fetch_add(1) + 1;
    if (count == 1 || count % 256 == 0 || !ok)
      notes.push_back(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}",
                                  stream_id_, *seq, count, ok));
  }
  return true;
}

void StreamLog::mark_eof(Notes& notes) {
  finished_ = true;
  ended_stamp_ = budget_->stamp();
  if (subscriber_ && offer(msg::net_stream_eof_event(stream_id_, next_seq_), kEventOverhead, notes))
    end_delivered_ = true;
}

tl::expected<void, std::string> StreamLog::attach(tasks::TaskGroup& tasks, Subscriber writer, uint64_t from_seq) {
  subscriber_.reset();
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::string>>> held;
  for (const auto& chunk : chunks_) {
    if (chunk.seq >= from_seq) held.emplace_back(chunk.seq, chunk.bytes);
  }
  std::optional<uint64_t> end;
  if (finished_) end = next_seq_;
  // The replay is framed by the sender: the log's lock is held only to copy the chunks' handles.
  Replay replay = [id = stream_id_, held = std::move(held), end](broker::ConnWriter& out) {
    for (const auto& [seq, bytes] : held) {
      if (!out.send(msg::net_stream_data_event(id, seq, *bytes))) return false;
    }
    return !end || out.send(msg::net_stream_eof_event(id, *end));
  };
  auto feed = Feed::start(tasks, std::move(writer), std::move(replay), kFeedQueue, limits_.feed_bytes);
  if (!feed) return tl::unexpected(fmt::format("start stream sender: {}", feed.error()));
  subscriber_ = std::move(*feed);
  if (finished_) end_delivered_ = true;
  return {};
}

void StreamLog::detach(const broker::ConnWriter& writer) {
  if (subscriber_ && subscriber_->writes_to(writer)) subscriber_.reset();
}

// ---- the host's log budget

void LogBudget::enter(uint64_t stream_id, const std::shared_ptr<SharedLog>& log) {
  std::lock_guard lk(mu_);
  // Logs that are gone leave the list here as well as in trim, so a host whose logs never reach
  // the budget does not collect them.
  if (entries_.size() >= 64 && entries_.size() == entries_.capacity())
    std::erase_if(entries_, [](const Entry& e) { return e.log.expired(); });
  entries_.push_back({stream_id, log});
}

std::vector<uint64_t> LogBudget::trim(Notes& notes) {
  std::vector<uint64_t> gone;
  std::lock_guard lk(mu_);
  if (!over()) {
    // Room again: the next run of trims is logged afresh.
    if (used_.load() <= limit_ / 4 * 3) trimming_ = false;
    return gone;
  }
  struct Seen {
    uint64_t stream_id;
    std::shared_ptr<SharedLog> log;
    std::string member;
    std::optional<uint64_t> oldest;  // what it can give: its oldest chunk, or itself
    int rank;                        // what gives first: the lowest
  };
  while (over()) {
    std::vector<Seen> seen;
    std::map<std::string, uint64_t> charged;  // per member, every log counted
    std::erase_if(entries_, [](const Entry& e) { return e.log.expired(); });
    for (const auto& e : entries_) {
      auto log = e.log.lock();
      if (!log) continue;
      std::lock_guard llk(log->mu);
      const StreamLog& l = log->log;
      charged[l.member()] += l.charge();
      // Chunks of logs nobody reads give first; then those a subscriber was already handed; an
      // ended stream nobody reads is let go only once no chunk is left anywhere.
      int rank = l.kept_bytes() > 0 ? (l.subscribed() ? 1 : 0) : l.can_let_go() ? 2 : -1;
      if (rank >= 0) seen.push_back({e.stream_id, log, l.member(), l.oldest_stamp(), rank});
    }
    int first = 3;
    for (const auto& x : seen) first = std::min(first, x.rank);
    const Seen* victim = nullptr;
    for (const auto& x : seen) {
      if (x.rank != first) continue;
      if (!victim || charged[x.member] > charged[victim->member] ||
          (x.member == victim->member && x.oldest < victim->oldest))
        victim = &x;
    }
    if (!victim) break;  // only open streams' rows are left
    if (!trimming_.exchange(true)) {
      notes.push_back(fmt::format(
          "NET_HOST: the host's stream logs reached their budget of {} bytes; the oldest chunks of the "
          "member holding the most go first",
          limit_));
    }
    std::lock_guard llk(victim->log->mu);
    StreamLog& l = victim->log->log;
    if (l.kept_bytes() > 0) {
      // One survey serves several chunks: the log gives until the budget fits or its member no
      // longer holds the most.
      uint64_t runner_up = 0;
      for (const auto& [m, c] : charged) {
        if (m != victim->member) runner_up = std::max(runner_up, c);
      }
      uint64_t mine = charged[victim->member];
      do {
        const uint64_t before = l.charge();
        l.drop_oldest();
        mine -= before - l.charge();
      } while (over() && l.kept_bytes() > 0 && mine >= runner_up);
    } else if (l.can_let_go()) {
      l.let_go();
      gone.push_back(victim->stream_id);
    }
  }
  return gone;
}

IoResult<uint64_t> register_stream(const std::shared_ptr<NetShared>& shared, uint64_t conn_id,
                                   const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                                   bool initiated_locally) {
  uint64_t stream_id = shared->next_stream_id.fetch_add(1);
  auto log = std::make_shared<SharedLog>(stream_id, remote_id_hex, shared->stream_log_limits, shared->log_budget,
                                         shared->trace);
  shared->log_budget->enter(stream_id, log);
  auto row = std::make_shared<NetStream>(remote_id_hex, std::move(send), log, conn_id, initiated_locally);
  // The row is entered before its reader starts, so the reader's end always finds it; a stream whose
  // reader cannot start is taken out again and never listed.
  {
    std::lock_guard lk(shared->streams_mu);
    shared->streams.emplace(stream_id, row);
  }
  if (!shared->tasks->spawn("stream-reader", [shared, stream_id, log = std::move(log), recv = std::move(recv)]() mutable {
        read_stream(std::move(shared), stream_id, std::move(log), std::move(recv));
      })) {
    std::lock_guard lk(shared->streams_mu);
    shared->streams.erase(stream_id);
    return io_fail(IoError(IoKind::Other, "start stream reader: no thread"));
  }
  keep_budget(*shared);
  return stream_id;
}

// ---- op caches

std::optional<uint64_t> OpCache::find(uint64_t op_id) {
  std::lock_guard lk(mu_);
  auto it = ids_.find(op_id);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void OpCache::remember(uint64_t op_id, uint64_t id) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = ids_.insert_or_assign(op_id, id);
  if (!fresh) return;
  order_.push_back(op_id);
  while (order_.size() > entries_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
}

// ---- host

QuicNetHost::QuicNetHost(endpoint::NetEndpoint endpoint, NetHostConfig config)
    : endpoint_(std::move(endpoint)),
      shared_(std::make_shared<NetShared>()),
      own_key_(endpoint_.public_key()),
      seed_source_(std::move(config.seed_source)),
      hooks_(config.hooks ? std::move(config.hooks) : std::make_shared<HooksCell>()),
      pair_join_(std::move(config.pair_join)),
      dialed_(config.op_cache_entries),
      opened_(config.op_cache_entries),
      op_bound_ms_(config.op_bound_ms) {
  shared_->presence.next_seq = config.first_presence_seq;
  shared_->presence.capacity = config.presence_capacity;
  shared_->next_conn_id.store(config.first_conn_id);
  shared_->next_stream_id.store(config.first_stream_id);
  shared_->stream_log_limits = {config.stream_log_capacity, config.stream_log_bytes,
                                config.subscriber_queue_bytes};
  shared_->log_budget = std::make_shared<LogBudget>(config.log_budget);
  shared_->trace = config.trace.value_or(broker::wedge_trace_enabled());
}

QuicNetHost::~QuicNetHost() {
  if (!shut_down_.load()) (void)shutdown(std::chrono::steady_clock::now() + kShutdownWait);
}

std::vector<std::string> QuicNetHost::shutdown(std::chrono::steady_clock::time_point deadline) {
  if (!shut_down_.exchange(true)) {
    shared_->tasks->request_stop();
    std::vector<quic::Connection> conns;
    {
      std::lock_guard lk(shared_->conns_mu);
      for (const auto& [id, c] : shared_->conns) {
        if (c.connection) conns.push_back(*c.connection);
      }
    }
    for (const auto& c : conns) c.close(0, "shutdown");
    std::vector<std::shared_ptr<NetStream>> rows;
    {
      std::lock_guard lk(shared_->streams_mu);
      for (const auto& [id, row] : shared_->streams) rows.push_back(row);
    }
    for (const auto& row : rows) {
      {
        std::lock_guard lk(row->log->mu);
        row->log->log.drop_subscriber();
      }
      // A loopback stream's reader ends when the other end's sending side shuts.
      std::unique_lock send(row->send_mu, std::defer_lock);
      if (!send.try_lock_until(deadline)) continue;
      if (auto* pipe = std::get_if<mempipe::WriteHalf>(&row->send)) (void)pipe->shutdown();
    }
    std::lock_guard lk(shared_->presence_mu);
    shared_->presence.subscriber.reset();
  }
  auto running = shared_->tasks->join_until(deadline);
  if (!running.empty()) {
    std::string names;
    for (const auto& n : running) names += (names.empty() ? "" : ",") + n;
    diag::line(
        fmt::format("NET_HOST_SHUTDOWN: {} thread(s) still running at the deadline: {}", running.size(), names));
  }
  return running;
}

std::string QuicNetHost::node_id() {
  return endpoint_.node_id();
}

fields::Json QuicNetHost::addr_json() {
  return endpoint_addr::to_json(endpoint_.addr());
}

uint64_t QuicNetHost::conn_count() {
  std::lock_guard lk(shared_->conns_mu);
  return shared_->conns.size();
}

template <class T, class Op>
IoResult<T> QuicNetHost::run_bounded(Op&& op) {
  opbound::OpBound bound(op_bound_ms_.load());
  IoResult<T> r = op(bound);
  if (bound.expired()) return io_fail(opbound::bound_error(bound));
  return r;
}

IoResult<Dialed> QuicNetHost::dial(const endpoint_addr::EndpointAddr& addr) {
  std::optional<seedproofx::SeedProofHooks> hooks;
  {
    std::lock_guard lk(hooks_->mu);
    hooks = hooks_->hooks;
  }
  fields::Json own_addr = addr_json();
  return run_bounded<Dialed>(
      [&](opbound::OpBound& bound) { return dial_task(addr, hooks, own_addr, bound); });
}

IoResult<Dialed> QuicNetHost::dial_task(const endpoint::PeerAddr& addr,
                                        const std::optional<seedproofx::SeedProofHooks>& hooks,
                                        const fields::Json& own_addr, opbound::OpBound& bound) {
  auto conn = endpoint_.connect_net(addr, bound.deadline());
  if (!conn) {
    if (bound.deadline() <= quic::Clock::now()) {
      bound.mark_expired();
      return io_fail(opbound::bound_error(bound));
    }
    return io_fail(IoError(IoKind::ConnectionRefused, conn.error().message()));
  }
  seedproofx::SubnetSet verified;
  if (seed_source_) {
    auto seeds = seed_source_();
    auto result = seedproofx::exchange(*conn, own_key_, seedproofx::MeetRole::Dialer, seeds,
                                       hooks ? &*hooks : nullptr, own_addr, bound);
    if (bound.expired()) return io_fail(opbound::bound_error(bound));
    if (!result) return io_fail(IoError(IoKind::PermissionDenied, std::string(kSeedProofFailed)));
    verified = std::move(*result);
  }
  return register_conn(std::move(*conn), std::move(verified));
}

IoResult<Dialed> QuicNetHost::register_conn(quic::Connection conn, seedproofx::SubnetSet verified) {
  std::string remote_id_hex = identity::node_id_hex(conn.remote_key());
  uint64_t conn_id = shared_->next_conn_id.fetch_add(1);
  {
    std::lock_guard lk(shared_->conns_mu);
    shared_->conns.emplace(conn_id, NetConn{remote_id_hex, conn, std::move(verified)});
  }
  Notes notes;
  {
    std::lock_guard lk(shared_->presence_mu);
    push_presence(shared_->presence, "connected", conn_id, remote_id_hex, notes);
  }
  write_notes(notes);
  if (!shared_->tasks->spawn("net-connection", [shared = shared_, conn, remote_id_hex, conn_id]() mutable {
        serve_conn(std::move(shared), std::move(conn), std::move(remote_id_hex), conn_id);
      })) {
    conn.close(0, "no connection thread");
    forget_conn(shared_, remote_id_hex, conn_id);
    return io_fail(IoError(IoKind::Other, "start connection thread: no thread"));
  }
  return Dialed{conn_id, remote_id_hex};
}

std::optional<seedproofx::SubnetSet> QuicNetHost::conn_subnets(uint64_t conn_id) {
  std::lock_guard lk(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.verified_subnets;
}

std::optional<uint64_t> QuicNetHost::dialed_by_op(uint64_t op_id) {
  return dialed_.find(op_id);
}

void QuicNetHost::remember_dialed(uint64_t op_id, uint64_t conn_id) {
  dialed_.remember(op_id, conn_id);
}

std::optional<uint64_t> QuicNetHost::opened_by_op(uint64_t op_id) {
  return opened_.find(op_id);
}

void QuicNetHost::remember_opened(uint64_t op_id, uint64_t stream_id) {
  opened_.remember(op_id, stream_id);
}

std::optional<std::string> QuicNetHost::conn_info(uint64_t conn_id) {
  std::lock_guard lk(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

fields::Json QuicNetHost::remote_addr(uint64_t conn_id) {
  std::optional<quic::Connection> conn;
  {
    std::lock_guard lk(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end() || !it->second.connection) return fields::Json();
    conn = it->second.connection;
  }
  auto addr = endpoint::endpoint_addr_of(*conn);
  if (addr.addrs.empty()) return fields::Json();
  return endpoint_addr::to_json(addr);
}

Dialed QuicNetHost::dial_loopback() {
  std::string remote = identity::node_id_hex(own_key_);
  std::lock_guard lk(loopback_mu_);
  if (loopback_) return Dialed{*loopback_, remote};
  uint64_t conn_id = shared_->next_conn_id.fetch_add(1);
  {
    std::lock_guard clk(shared_->conns_mu);
    shared_->conns.emplace(conn_id, NetConn{remote, std::nullopt, {}});
  }
  loopback_ = conn_id;
  return Dialed{conn_id, remote};
}

// ---- streams

IoResult<uint64_t> QuicNetHost::open_stream(uint64_t conn_id) {
  std::optional<quic::Connection> conn;
  std::string remote;
  {
    std::lock_guard lk(shared_->conns_mu);
    auto it = shared_->conns.find(conn_id);
    if (it == shared_->conns.end()) return io_fail(IoError(IoKind::NotFound, no_such_conn(conn_id)));
    conn = it->second.connection;
    remote = it->second.remote_id_hex;
  }
  if (!conn) {
    auto [near, far] = mempipe::duplex();
    auto far_id = register_stream(shared_, conn_id, remote, std::move(far.write), std::move(far.read), false);
    if (!far_id) return io_fail(far_id.error());
    return register_stream(shared_, conn_id, remote, std::move(near.write), std::move(near.read), true);
  }
  return run_bounded<uint64_t>([&](opbound::OpBound& bound) -> IoResult<uint64_t> {
    auto bi = conn->open_bi(bound.deadline());
    if (!bi) return io_fail(opbound::quic_failure(bi.error(), bound));
    return register_stream(shared_, conn_id, remote, std::move(bi->send), std::move(bi->recv), true);
  });
}

IoResult<void> QuicNetHost::send(uint64_t stream_id, std::string_view bytes, bool finish) {
  std::shared_ptr<NetStream> row;
  {
    std::lock_guard lk(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return io_fail(IoError(IoKind::NotFound, no_such_stream(stream_id)));
    row = it->second;
  }
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  bool expired = false;
  auto sent = run_bounded<void>([&](opbound::OpBound& bound) {
    auto r = send_on(*row, data, finish, bound);
    expired = bound.expired();
    return r;
  });
  // A send cut off at the bound leaves the stream usable; the finish, or any other failure, ends
  // its sending side.
  if (sent ? finish : !expired) {
    row->send_done.store(true);
    retire_if_done(*shared_, stream_id);
  }
  return sent;
}

std::vector<msg::NetStreamInfo> QuicNetHost::list_streams() {
  std::vector<msg::NetStreamInfo> out;
  std::lock_guard lk(shared_->streams_mu);
  for (const auto& [id, row] : shared_->streams) {
    std::lock_guard llk(row->log->mu);
    out.push_back({id, row->conn_id, row->remote_id_hex, row->log->log.next_seq(), row->log->log.finished(),
                   row->initiated_locally});
  }
  return out;
}

IoResult<void> QuicNetHost::subscribe_stream(uint64_t stream_id, Subscriber writer, uint64_t from_seq) {
  bool trace = shared_->trace;
  std::shared_ptr<SharedLog> log;
  {
    auto t0 = Clock::now();
    std::lock_guard lk(shared_->streams_mu);
    uint64_t waited = micros_since(t0);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return io_fail(IoError(IoKind::NotFound, no_such_stream(stream_id)));
    log = it->second->log;
    if (trace)
      diag::line(fmt::format(
          "WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}",
          stream_id, waited, broker::counters().drain_appends.load(), stream_counters().stream_appends.load()));
  }
  std::string note;
  tl::expected<void, std::string> attached;
  bool ended = false;
  {
    auto t0 = Clock::now();
    std::lock_guard lk(log->mu);
    uint64_t waited = micros_since(t0);
    auto t1 = Clock::now();
    attached = log->log.attach(*shared_->tasks, std::move(writer), from_seq);
    ended = log->log.end_delivered();
    if (trace)
      note = fmt::format(
          "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
          "stream_append_wait_total_us={} stream_append_wait_max_us={}",
          stream_id, waited, micros_since(t1), stream_counters().stream_append_wait_total_us.load(),
          stream_counters().stream_append_wait_max_us.load());
  }
  if (!note.empty()) diag::line(note);
  if (!attached) return io_fail(IoError(IoKind::Other, attached.error()));
  if (ended) retire_if_done(*shared_, stream_id);
  return {};
}

bool QuicNetHost::drop_stream_subscriber(uint64_t stream_id, const broker::ConnWriter& writer) {
  std::shared_ptr<SharedLog> log;
  {
    std::lock_guard lk(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return false;
    log = it->second->log;
  }
  std::lock_guard lk(log->mu);
  log->log.detach(writer);
  return true;
}

void QuicNetHost::subscribe_presence(Subscriber writer, uint64_t from_seq) {
  std::string failed;
  {
    std::lock_guard lk(shared_->presence_mu);
    auto& p = shared_->presence;
    p.subscriber.reset();
    std::vector<msg::NetPresenceEvent> held;
    for (const auto& ev : p.events) {
      if (ev.seq >= from_seq) held.push_back(ev);
    }
    // Started under the lock, so no event falls between the replay and the live ones.
    auto feed = Feed::start(*shared_->tasks, std::move(writer), [held = std::move(held)](broker::ConnWriter& out) {
      for (const auto& ev : held) {
        if (!out.send(msg::net_presence_event(ev))) return false;
      }
      return true;
    });
    if (feed)
      p.subscriber = std::move(*feed);
    else
      failed = feed.error();
  }
  if (!failed.empty())
    diag::line(fmt::format("NET_HOST: presence subscriber not started: {}", failed));
}

void QuicNetHost::drop_presence_subscriber(const broker::ConnWriter& writer) {
  std::lock_guard lk(shared_->presence_mu);
  auto& p = shared_->presence;
  if (p.subscriber && p.subscriber->writes_to(writer)) p.subscriber.reset();
}

tl::expected<std::string, msg::PairJoinError> QuicNetHost::pair_join(
    const std::string& subnet, const std::string& code, const std::optional<endpoint_addr::EndpointAddr>& responder) {
  if (pair_join_) return pair_join_(endpoint_, subnet, code, responder);
  return pairhost::join(endpoint_, subnet, code, responder, *shared_->tasks);
}

}  // namespace zor::nethost

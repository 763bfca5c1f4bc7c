/*
 * Runs the peer network for the broker's threads on tables in shared_, which the connection
 * threads hold too. A dial connects, proves subnet membership if a seed source is set, then enters
 * a row and starts its serving thread. A stream opened on that row is a QUIC stream or, for the
 * loopback row, a pair of memory pipes. Operations find a row under its table's mutex, copy out
 * the handle they need and release the mutex before waiting on a peer. Dials, QUIC stream opens
 * and sends go through bounded_op, which gives an expired bound one uniform error.
 */
#include "daemon/peer/nethost_impl.hpp"

#include <fmt/format.h>

#include <chrono>

#include "daemon/base/trace.hpp"
#include "daemon/peer/pairhost.hpp"
#include "net/pairing/quiclink.hpp"
#include "platform/diag.hpp"

namespace zor::nethost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";

std::string no_such_conn(uint64_t id) {
  return fmt::format("no such conn {}", id);
}

std::string no_such_stream(uint64_t id) {
  return fmt::format("no such stream {}", id);
}

// Writes to whichever kind of sending side the stream has and gives both the same timeout result.
// A pipe reports its own TimedOut, so the bound is marked by hand here; send relies on that mark
// to tell a cut-off write from a broken stream.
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

// Ends the sending side. Neither kind is given the deadline here; the bound only serves to word a
// QUIC failure.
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
  // The lock covers the bytes and the finish together, so two sends on one stream cannot
  // interleave their bytes. Waiting for another sender uses up the same bound as the write that
  // follows.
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
  // These are set without the presence mutex because the constructor has not yet handed shared_ to
  // any thread.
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
  if (!shut_down_.load()) (void)shutdown(std::chrono::steady_clock::now() + tasks::kShutdownWait);
}

std::vector<std::string> QuicNetHost::shutdown(std::chrono::steady_clock::time_point deadline) {
  // The exchange lets one caller do the teardown; any later call goes straight to the join below.
  if (!shut_down_.exchange(true)) {
    shared_->tasks->request_stop();
    // Connections are copied out so that closing them does not hold conns_mu, which other
    // operations need.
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
      // All rows share one deadline, so a sender that keeps its lock until then costs this row its
      // pipe shutdown, and later rows still get an immediate try.
      if (!send.try_lock_until(deadline)) continue;
      if (auto* pipe = std::get_if<mempipe::WriteHalf>(&row->send)) (void)pipe->shutdown();
    }
    std::lock_guard lk(shared_->presence_mu);
    shared_->presence.subscriber.reset();
  }
  // Joining comes after the closes and drops above, since those are what wake threads blocked on a
  // reader or a subscriber.
  auto running = shared_->tasks->join_until(deadline);
  if (!running.empty()) {
    std::string names;
    // Names are joined with commas and no spaces, so "a" and "b" give "a,b".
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

// The loopback row counts as one connection once dial_loopback has made it.
uint64_t QuicNetHost::conn_count() {
  std::lock_guard lk(shared_->conns_mu);
  return shared_->conns.size();
}

// The expired mark outranks op's own result: whatever op returned, even a value, is replaced by
// the bound error. An op that wants its own timeout text to reach the caller must therefore leave
// the bound unmarked, as open_stream does. The bound is loaded once at the start, so
// set_op_bound_ms affects later operations only.
template <class T, class Op>
IoResult<T> QuicNetHost::bounded_op(Op&& op) {
  opbound::OpBound bound(op_bound_ms_.load());
  IoResult<T> r = op(bound);
  if (bound.expired()) return io_fail(opbound::bound_error(bound));
  return r;
}

IoResult<Dialed> QuicNetHost::dial(const endpoint_addr::EndpointAddr& addr) {
  // Working on a copy means the exchange runs without the cell's mutex, and hooks replaced during
  // a dial apply from the next one.
  std::optional<seedproofx::SeedProofHooks> hooks;
  {
    std::lock_guard lk(hooks_->mu);
    hooks = hooks_->hooks;
  }
  fields::Json own_addr = addr_json();
  return bounded_op<Dialed>(
      [&](opbound::OpBound& bound) { return dial_task(addr, hooks, own_addr, bound); });
}

// Connects and then runs the seed-proof exchange, both against the same bound, so a slow connect
// leaves less time for the proof. Nothing is entered in the tables until both have succeeded.
IoResult<Dialed> QuicNetHost::dial_task(const endpoint::PeerAddr& addr,
                                        const std::optional<seedproofx::SeedProofHooks>& hooks,
                                        const fields::Json& own_addr, opbound::OpBound& bound) {
  auto conn = endpoint_.connect_net(addr, bound.deadline());
  if (!conn) {
    // A timeout is told by the clock and not by the error: with a 5000 ms bound, a connect that
    // fails at 5001 ms is reported as the bound error even if the far side refused.
    if (bound.deadline() <= quic::Clock::now()) {
      bound.mark_expired();
      return io_fail(opbound::bound_error(bound));
    }
    return io_fail(IoError(IoKind::ConnectionRefused, conn.error().message()));
  }
  // Without a seed source this stays empty, and the connection is registered with no proved
  // subnets.
  seedproofx::SubnetSet verified;
  if (seed_source_) {
    auto seeds = seed_source_();
    auto result = seedproofx::exchange(*conn, own_key_, seedproofx::MeetRole::Dialer, seeds,
                                       hooks ? &*hooks : nullptr, own_addr, bound);
    // Checked before the result, so that an exchange cut off by time is not reported as a peer
    // outside the subnet.
    if (bound.expired()) return io_fail(opbound::bound_error(bound));
    if (!result) return io_fail(IoError(IoKind::PermissionDenied, std::string(kSeedProofFailed)));
    verified = std::move(*result);
  }
  return register_conn(std::move(*conn), std::move(verified));
}

// The order matters: the row goes in first, then the "connected" event, and only then does the
// thread start. A connection that closes at once is thus cleared after its row exists, and its
// "disconnected" cannot come before its "connected".
IoResult<Dialed> QuicNetHost::register_conn(quic::Connection conn, seedproofx::SubnetSet verified) {
  std::string remote_id_hex = identity::node_id_hex(conn.remote_key());
  uint64_t conn_id = shared_->next_conn_id.fetch_add(1);
  {
    std::lock_guard lk(shared_->conns_mu);
    shared_->conns.emplace(conn_id, NetConn{remote_id_hex, conn, std::move(verified)});
  }
  // push_presence fills the notes under the lock, and they are written out once it is released.
  Notes notes;
  {
    std::lock_guard lk(shared_->presence_mu);
    push_presence(shared_->presence, "connected", conn_id, remote_id_hex, notes);
  }
  write_notes(notes);
  // The thread holds its own reference to the shared tables, so they stay alive as long as it
  // runs, even past a host whose join reached its deadline.
  if (!shared_->tasks->spawn("net-connection", [shared = shared_, conn, remote_id_hex, conn_id]() mutable {
        serve_conn(std::move(shared), std::move(conn), std::move(remote_id_hex), conn_id);
      })) {
    // Undoes the steps above through the same path a normal close takes, so no row is left without
    // a thread to clear it.
    conn.close(0, "no connection thread");
    forget_conn(shared_, remote_id_hex, conn_id);
    return io_fail(IoError(IoKind::Other, "start connection thread: no thread"));
  }
  return Dialed{conn_id, remote_id_hex};
}

// An empty set differs from nothing: the row exists but proved no subnet, as with the loopback or
// a dial without a seed source.
std::optional<seedproofx::SubnetSet> QuicNetHost::conn_subnets(uint64_t conn_id) {
  std::lock_guard lk(shared_->conns_mu);
  auto it = shared_->conns.find(conn_id);
  if (it == shared_->conns.end()) return std::nullopt;
  return it->second.verified_subnets;
}

// Answers from the cache alone without looking at the connection table, so the id may belong to a
// connection that has since closed.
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

// Gives an empty Json in three cases: no such row, the loopback row, or a connection with no known
// address. The handle is copied out so that the address is read without conns_mu.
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

// Makes the loopback row on first use and returns the same id from then on. The mutex is held
// throughout, so two first calls at once cannot make two rows. If the first call gets id 1 and a
// later dial gets 2, another loopback call still returns 1. No thread is started and no presence
// event is pushed for it.
Dialed QuicNetHost::dial_loopback() {
  std::string remote = identity::node_id_hex(own_key_);
  std::lock_guard lk(loopback_mu_);
  if (loopback_) return Dialed{*loopback_, remote};
  uint64_t conn_id = shared_->next_conn_id.fetch_add(1);
  {
    std::lock_guard clk(shared_->conns_mu);
    // The missing connection is what marks the row as loopback; open_stream and remote_addr test
    // for it.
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
    // One loopback open makes two streams, as both ends live in this host. The far end is
    // registered first, so its row exists before the caller can write to the near end, whose id is
    // returned.
    auto [near, far] = mempipe::duplex();
    auto far_id = register_stream(shared_, conn_id, remote, std::move(far.write), std::move(far.read), false);
    if (!far_id) return io_fail(far_id.error());
    return register_stream(shared_, conn_id, remote, std::move(near.write), std::move(near.read), true);
  }
  return bounded_op<uint64_t>([&](opbound::OpBound& bound) -> IoResult<uint64_t> {
    auto bi = conn->open_bi(bound.deadline());
    // An open waits for nothing but room under the far side's stream limit: one that the bound
    // ends is told of that limit, not of a peer that stopped answering (it may answer throughout).
    if (!bi && bi.error().kind() == quic::QuicError::Kind::TimedOut) {
      // The bound is left unmarked on this path, so bounded_op passes this error through
      // unchanged.
      return io_fail(quiclink::io_error_of(bi.error()));
    }
    if (!bi) return io_fail(opbound::quic_failure(bi.error(), bound));
    return register_stream(shared_, conn_id, remote, std::move(bi->send), std::move(bi->recv), true);
  });
}

IoResult<void> QuicNetHost::send(uint64_t stream_id, std::string_view bytes, bool finish) {
  // Sharing ownership of the row keeps it alive for the whole send, even if it leaves the table
  // meanwhile.
  std::shared_ptr<NetStream> row;
  {
    std::lock_guard lk(shared_->streams_mu);
    auto it = shared_->streams.find(stream_id);
    if (it == shared_->streams.end()) return io_fail(IoError(IoKind::NotFound, no_such_stream(stream_id)));
    row = it->second;
  }
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // Copied out of the lambda because the bound is gone once bounded_op returns, and the error
  // alone does not say whether time ran out.
  bool expired = false;
  auto sent = bounded_op<void>([&](opbound::OpBound& bound) {
    auto r = send_on(*row, data, finish, bound);
    expired = bound.expired();
    return r;
  });
  // A send cut off at the bound leaves the stream usable; the finish, or any other failure, ends
  // its sending side.
  if (sent ? finish : !expired) {
    // Reached by a successful send with finish set and by a failure other than the bound; a plain
    // success or a timeout skips it. The flag must be set before the retire check, which depends
    // on the sending side being done.
    row->send_done.store(true);
    retire_if_done(*shared_, stream_id);
  }
  return sent;
}

// Takes each log's mutex inside streams_mu, so code that holds a log's mutex must not go on to
// take streams_mu.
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

// Works in two stages, first finding the log under streams_mu and then attaching under the log's
// own mutex, so a long attach does not block the stream table. The shared pointer keeps the log
// valid between the two.
IoResult<void> QuicNetHost::subscribe_stream(uint64_t stream_id, Subscriber writer, uint64_t from_seq) {
  bool trace = shared_->trace;
  std::shared_ptr<LockedStreamLog> log;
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
  // Built under the log's mutex but written after it is released, so that output does not delay
  // appends.
  std::string note;
  IoResult<void> attached;
  bool ended = false;
  {
    auto t0 = Clock::now();
    std::lock_guard lk(log->mu);
    uint64_t waited = micros_since(t0);
    auto t1 = Clock::now();
    attached = log->log.attach(*shared_->tasks, std::move(writer), from_seq);
    // Read under the same lock as the attach. If the log's end has already been delivered, the
    // stream may have been waiting only for that, so it is checked for retirement below once the
    // lock is free.
    ended = log->log.end_delivered();
    if (trace)
      note = fmt::format(
          "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
          "stream_append_wait_total_us={} stream_append_wait_max_us={}",
          stream_id, waited, micros_since(t1), stream_counters().stream_append_wait_total_us.load(),
          stream_counters().stream_append_wait_max_us.load());
  }
  if (!note.empty()) diag::line(note);
  if (!attached) return io_fail(attached.error());
  if (ended) retire_if_done(*shared_, stream_id);
  return {};
}

// The result says only whether the stream exists: it is true even when the given writer was not
// the one subscribed.
bool QuicNetHost::drop_stream_subscriber(uint64_t stream_id, const broker::ConnWriter& writer) {
  std::shared_ptr<LockedStreamLog> log;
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
    // There is one presence subscriber at a time. The old one is dropped before the new one
    // starts, so a failed start leaves none.
    p.subscriber.reset();
    std::vector<msg::NetPresenceEvent> held;
    for (const auto& ev : p.events) {
      // The start is inclusive, and events no longer in the table cannot be replayed. With 3, 4
      // and 5 held and from_seq 4, events 4 and 5 are sent and next ends at 6.
      if (ev.seq >= from_seq) held.push_back(ev);
    }
    // Started under the lock, so no event falls between the replay and the live ones.
    auto feed = Feed::start(*shared_->tasks, std::move(writer),
                            [held = std::move(held)](broker::ConnWriter& out, uint64_t& next) {
                              for (const auto& ev : held) {
                                // A failed send stops the replay with next still at the event that
                                // did not go out.
                                if (!out.send(msg::net_presence_event(ev))) return false;
                                next = ev.seq + 1;
                              }
                              return true;
                            });
    if (feed)
      p.subscriber = std::move(*feed);
    else
      failed = feed.error().message();
  }
  if (!failed.empty())
    diag::line(fmt::format("NET_HOST: presence subscriber not started: {}", failed));
}

void QuicNetHost::drop_presence_subscriber(const broker::ConnWriter& writer) {
  std::lock_guard lk(shared_->presence_mu);
  auto& p = shared_->presence;
  // Checks whose feed it is, so that a connection going away does not drop a subscriber that has
  // replaced it.
  if (p.subscriber && p.subscriber->writes_to(writer)) p.subscriber.reset();
}

tl::expected<std::string, msg::PairJoinError> QuicNetHost::pair_join(
    const std::string& subnet, const std::string& code, const std::optional<endpoint_addr::EndpointAddr>& responder) {
  // A join function given in the config replaces the pairing host's own and is not handed the
  // host's task group.
  if (pair_join_) return pair_join_(endpoint_, subnet, code, responder);
  return pairhost::join(endpoint_, subnet, code, responder, *shared_->tasks);
}

}  // namespace zor::nethost

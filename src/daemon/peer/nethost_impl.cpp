#include "daemon/peer/nethost_impl.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "daemon/core/trace.hpp"
#include "daemon/peer/pairhost.hpp"
#include "platform/fatal.hpp"

namespace zor::nethost {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";

uint64_t micros_since(Clock::time_point t0) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

uint64_t next_seq_of(uint64_t& counter) {
  if (counter == UINT64_MAX) fatal("sequence number overflow");
  return counter++;
}

// A failed write breaks the client's writer, which closes that connection; the event stays in its log.
bool write_event(const Subscriber& writer, const frame::Envelope& env) {
  return writer->send(env);
}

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

void append_chunk(SharedLog& log, std::span<const uint8_t> bytes, bool trace) {
  if (!trace) {
    std::lock_guard lk(log.mu);
    log.log.append(bytes);
    return;
  }
  auto t0 = Clock::now();
  std::lock_guard lk(log.mu);
  uint64_t waited = micros_since(t0);
  auto& c = stream_counters();
  c.stream_appends.fetch_add(1);
  c.stream_append_wait_total_us.fetch_add(waited);
  broker::atomic_max(c.stream_append_wait_max_us, waited);
  log.log.append(bytes);
}

void read_stream(std::shared_ptr<SharedLog> log, RecvHalf recv, bool trace) {
  while (auto chunk = next_chunk(recv)) append_chunk(*log, *chunk, trace);
  std::lock_guard lk(log->mu);
  log->log.mark_eof();
}

void forget_conn(const std::shared_ptr<NetShared>& shared, const std::string& remote_id_hex, uint64_t conn_id) {
  {
    std::lock_guard lk(shared->conns_mu);
    shared->conns.erase(conn_id);
  }
  std::lock_guard lk(shared->presence_mu);
  push_presence(shared->presence, "disconnected", conn_id, remote_id_hex);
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

}  // namespace

StreamTraceCounters& stream_counters() {
  static auto& c = *new StreamTraceCounters();
  return c;
}

// ---- presence

void push_presence(PresenceLog& log, std::string_view kind, uint64_t conn_id, const std::string& remote_id_hex) {
  log.events.push_back({next_seq_of(log.next_seq), std::string(kind), conn_id, remote_id_hex});
  auto env = msg::net_presence_event(log.events.back());
  while (log.events.size() > log.capacity) log.events.pop_front();
  if (log.subscriber) (void)write_event(log.subscriber, env);
}

// ---- stream log

void StreamLog::append(std::span<const uint8_t> bytes) {
  uint64_t seq = next_seq_of(next_seq_);
  chunks_.emplace_back(seq, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  while (chunks_.size() > capacity_) chunks_.pop_front();
  if (!subscriber_) {
    if (trace_)
      broker::diag_line(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet",
                                    stream_id_, seq));
    return;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool ok = write_event(subscriber_, msg::net_stream_data_event(stream_id_, seq, text));
  if (trace_) {
    uint64_t count = stream_counters().live_sends.fetch_add(1) + 1;
    if (count == 1 || count % 256 == 0 || !ok)
      broker::diag_line(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_,
                                    seq, count, ok));
  }
}

void StreamLog::mark_eof() {
  finished_ = true;
  if (subscriber_) (void)write_event(subscriber_, msg::net_stream_eof_event(stream_id_, next_seq_));
}

void StreamLog::attach(Subscriber writer, uint64_t from_seq) {
  subscriber_ = std::move(writer);
  for (const auto& [seq, bytes] : chunks_) {
    if (seq < from_seq) continue;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    (void)write_event(subscriber_, msg::net_stream_data_event(stream_id_, seq, text));
  }
  if (finished_) (void)write_event(subscriber_, msg::net_stream_eof_event(stream_id_, next_seq_));
}

void StreamLog::detach(const broker::ConnWriter& writer) {
  if (subscriber_.get() == &writer) subscriber_.reset();
}

IoResult<uint64_t> register_stream(const std::shared_ptr<NetShared>& shared, uint64_t conn_id,
                         const std::string& remote_id_hex, SendHalf send, RecvHalf recv, bool initiated_locally) {
  uint64_t stream_id = shared->next_stream_id.fetch_add(1);
  auto log = std::shared_ptr<SharedLog>(
      new SharedLog{{}, StreamLog(stream_id, shared->stream_log_capacity, shared->trace)});
  auto row = std::make_shared<NetStream>(remote_id_hex, std::move(send), log, conn_id, initiated_locally);
  // The reader starts before the row is entered: a stream whose reader cannot start is never listed.
  try {
    std::thread(read_stream, std::move(log), std::move(recv), shared->trace).detach();
  } catch (const std::system_error& e) {
    return io_fail(IoError(IoKind::Other, fmt::format("start stream reader: {}", e.what())));
  }
  std::lock_guard lk(shared->streams_mu);
  shared->streams.emplace(stream_id, std::move(row));
  return stream_id;
}

// ---- host

QuicNetHost::QuicNetHost(endpoint::NetEndpoint endpoint, NetHostConfig config)
    : endpoint_(std::move(endpoint)),
      shared_(std::make_shared<NetShared>()),
      own_key_(endpoint_.public_key()),
      seed_source_(std::move(config.seed_source)),
      hooks_(config.hooks ? std::move(config.hooks) : std::make_shared<HooksCell>()),
      pair_join_(std::move(config.pair_join)),
      op_bound_ms_(config.op_bound_ms) {
  shared_->presence.next_seq = config.first_presence_seq;
  shared_->presence.capacity = config.presence_capacity;
  shared_->next_conn_id.store(config.first_conn_id);
  shared_->next_stream_id.store(config.first_stream_id);
  shared_->stream_log_capacity = config.stream_log_capacity;
  shared_->trace = config.trace.value_or(broker::wedge_trace_enabled());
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
  {
    std::lock_guard lk(shared_->presence_mu);
    push_presence(shared_->presence, "connected", conn_id, remote_id_hex);
  }
  try {
    std::thread(serve_conn, shared_, conn, remote_id_hex, conn_id).detach();
  } catch (const std::system_error& e) {
    conn.close(0, "no connection thread");
    forget_conn(shared_, remote_id_hex, conn_id);
    return io_fail(IoError(IoKind::Other, fmt::format("start connection thread: {}", e.what())));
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
  std::lock_guard lk(dialed_mu_);
  auto it = dialed_.find(op_id);
  if (it == dialed_.end()) return std::nullopt;
  return it->second;
}

void QuicNetHost::remember_dialed(uint64_t op_id, uint64_t conn_id) {
  std::lock_guard lk(dialed_mu_);
  dialed_[op_id] = conn_id;
}

std::optional<uint64_t> QuicNetHost::opened_by_op(uint64_t op_id) {
  std::lock_guard lk(opened_mu_);
  auto it = opened_.find(op_id);
  if (it == opened_.end()) return std::nullopt;
  return it->second;
}

void QuicNetHost::remember_opened(uint64_t op_id, uint64_t stream_id) {
  std::lock_guard lk(opened_mu_);
  opened_[op_id] = stream_id;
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
  return run_bounded<void>([&](opbound::OpBound& bound) -> IoResult<void> {
    std::unique_lock lk(row->send_mu, std::defer_lock);
    if (bound.deadline() == quic::kNoDeadline) {
      lk.lock();
    } else if (!lk.try_lock_until(bound.deadline())) {
      bound.mark_expired();
      return io_fail(opbound::bound_error(bound));
    }
    if (!data.empty()) {
      auto w = write_half(row->send, data, bound);
      if (!w) return w;
    }
    if (finish) return finish_half(row->send, bound);
    return {};
  });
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
      broker::diag_line(fmt::format(
          "WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}",
          stream_id, waited, broker::counters().drain_appends.load(), stream_counters().stream_appends.load()));
  }
  auto t0 = Clock::now();
  std::lock_guard lk(log->mu);
  uint64_t waited = micros_since(t0);
  auto t1 = Clock::now();
  log->log.attach(std::move(writer), from_seq);
  if (trace)
    broker::diag_line(fmt::format(
        "WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
        "stream_append_wait_total_us={} stream_append_wait_max_us={}",
        stream_id, waited, micros_since(t1), stream_counters().stream_append_wait_total_us.load(),
        stream_counters().stream_append_wait_max_us.load()));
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
  std::lock_guard lk(shared_->presence_mu);
  auto& p = shared_->presence;
  p.subscriber = std::move(writer);
  for (const auto& ev : p.events) {
    if (ev.seq >= from_seq) (void)write_event(p.subscriber, msg::net_presence_event(ev));
  }
}

void QuicNetHost::drop_presence_subscriber(const broker::ConnWriter& writer) {
  std::lock_guard lk(shared_->presence_mu);
  if (shared_->presence.subscriber.get() == &writer) shared_->presence.subscriber.reset();
}

tl::expected<std::string, msg::PairJoinError> QuicNetHost::pair_join(
    const std::string& subnet, const std::string& code, const std::optional<endpoint_addr::EndpointAddr>& responder) {
  if (pair_join_) return pair_join_(endpoint_, subnet, code, responder);
  return pairhost::join(endpoint_, subnet, code, responder);
}

}  // namespace zor::nethost

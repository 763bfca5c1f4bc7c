#include "daemon/peer/nettables.hpp"

#include <malloc.h>

#include <chrono>
#include <thread>

#include "daemon/base/trace.hpp"

namespace zor::nethost {

namespace {

// Whatever the attempt to fill one chunk gave: bytes, or the end of the stream (also on failure).
std::optional<std::vector<uint8_t>> next_chunk(RecvHalf& recv) {
  if (auto* q = std::get_if<quic::RecvStream>(&recv)) {
    auto r = q->read_chunk(kMaxChunk);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // The log keeps what this returns, so a pipe's chunk holds its bytes alone, not the whole buffer
  // the read was given.
  auto& pipe = std::get<mempipe::ReadHalf>(recv);
  std::vector<uint8_t> buf(kMaxChunk);
  auto n = pipe.read(buf);
  if (!n || *n == 0) return std::nullopt;
  buf.resize(*n);
  buf.shrink_to_fit();
  return buf;
}

bool append_chunk(LockedStreamLog& log, std::vector<uint8_t> bytes, bool trace, Notes& notes) {
  if (!trace) {
    std::lock_guard lk(log.mu);
    return log.log.append(std::move(bytes), notes);
  }
  auto t0 = std::chrono::steady_clock::now();
  std::lock_guard lk(log.mu);
  uint64_t waited = micros_since(t0);
  auto& c = stream_counters();
  c.stream_appends.fetch_add(1);
  c.stream_append_wait_total_us.fetch_add(waited);
  broker::atomic_max(c.stream_append_wait_max_us, waited);
  return log.log.append(std::move(bytes), notes);
}

// Brings the host's logs back within their budget and takes the rows of the logs let go out.
void keep_budget(NetShared& shared) {
  if (!shared.log_budget->wants_trim()) return;
  Notes notes;
  const uint64_t before = shared.log_budget->used();
  auto gone = shared.log_budget->trim(notes);
  const uint64_t after = shared.log_budget->used();
  write_notes(notes);
  if (shared.log_budget->moved(before > after ? before - after : 0)) ::malloc_trim(0);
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

}  // namespace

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

namespace {

void read_stream(std::shared_ptr<NetShared> shared, uint64_t stream_id, std::shared_ptr<LockedStreamLog> log,
                 RecvHalf recv) {
  Notes notes;
  while (auto chunk = next_chunk(recv)) {
    bool numbered = append_chunk(*log, std::move(*chunk), shared->trace, notes);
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

}  // namespace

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

namespace {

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

}  // namespace

// One thread per connection: it takes the far side's streams, then waits for the close and clears the row.
void serve_conn(std::shared_ptr<NetShared> shared, quic::Connection conn, std::string remote_id_hex,
                uint64_t conn_id) {
  accept_streams(shared, conn, remote_id_hex, conn_id);
  watch_close(std::move(shared), std::move(conn), std::move(remote_id_hex), conn_id);
}

IoResult<uint64_t> register_stream(const std::shared_ptr<NetShared>& shared, uint64_t conn_id,
                                   const std::string& remote_id_hex, SendHalf send, RecvHalf recv,
                                   bool initiated_locally) {
  uint64_t stream_id = shared->next_stream_id.fetch_add(1);
  auto log = std::make_shared<LockedStreamLog>(stream_id, remote_id_hex, shared->stream_log_limits,
                                               shared->log_budget, shared->trace);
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

}  // namespace zor::nethost

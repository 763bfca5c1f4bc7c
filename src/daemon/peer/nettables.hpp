// The net host's connection and stream tables (NetShared), the threads that serve them, and the
// op caches. NetShared is held by the host and by every thread it starts: per registered connection
// one that takes the far side's streams and then clears the row at the close, per stream a reader
// that fills its log until the stream ends. Every thread belongs to NetShared::tasks.
//
// Lock order: streams before a stream's log; the log budget before a log; a log, or presence,
// before a feed's queue. conns is never held with presence or streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "daemon/peer/mempipe.hpp"
#include "daemon/peer/presence.hpp"
#include "daemon/peer/seedproofx.hpp"
#include "daemon/peer/streamlog.hpp"
#include "net/quic.hpp"
#include "platform/deadline_mutex.hpp"
#include "platform/ioerror.hpp"
#include "platform/taskgroup.hpp"

namespace zor::nethost {

inline constexpr size_t kMaxChunk = 65536;       // bytes per stream read
inline constexpr size_t kOpCacheEntries = 4096;  // ids per op cache

using SendHalf = std::variant<quic::SendStream, mempipe::WriteHalf>;
using RecvHalf = std::variant<quic::RecvStream, mempipe::ReadHalf>;

struct NetStream {
  NetStream(std::string remote, SendHalf half, std::shared_ptr<LockedStreamLog> shared_log, uint64_t conn,
            bool local)
      : remote_id_hex(std::move(remote)),
        send(std::move(half)),
        log(std::move(shared_log)),
        conn_id(conn),
        initiated_locally(local) {}

  std::string remote_id_hex;
  DeadlineMutex send_mu;  // guards send; queues the sends of one stream, held across their waits
  SendHalf send;
  std::shared_ptr<LockedStreamLog> log;
  uint64_t conn_id = 0;
  bool initiated_locally = false;
  // Nothing more can be sent: a finish or a failed write, or the connection closed.
  std::atomic<bool> send_done{false};
};

struct NetConn {
  std::string remote_id_hex;
  std::optional<quic::Connection> connection;  // absent only in the loopback row
  seedproofx::SubnetSet verified_subnets;
};

struct NetShared {
  std::mutex presence_mu;  // guards presence; taken before a feed's queue
  PresenceLog presence;
  std::atomic<uint64_t> next_conn_id{1};
  std::mutex conns_mu;  // guards conns; taken after loopback, never with the other tables
  std::map<uint64_t, NetConn> conns;
  std::atomic<uint64_t> next_stream_id{1};
  std::mutex streams_mu;  // guards streams; taken before a stream's log
  std::map<uint64_t, std::shared_ptr<NetStream>> streams;
  StreamLogLimits stream_log_limits;
  std::shared_ptr<LogBudget> log_budget = std::make_shared<LogBudget>(kDefaultLogBudget);
  bool trace = false;
  std::shared_ptr<tasks::TaskGroup> tasks = std::make_shared<tasks::TaskGroup>();  // every thread of the host
};

// Starts a stream's reader and enters the stream; fails only when no thread can be started.
IoResult<uint64_t> register_stream(const std::shared_ptr<NetShared>& shared, uint64_t conn_id,
                         const std::string& remote_id_hex, SendHalf send, RecvHalf recv, bool initiated_locally);

// Removes the stream once nothing is left to read from it and nothing more can be sent on it.
void retire_if_done(NetShared& shared, uint64_t stream_id);
// Takes a closed connection's row out, says so to the presence subscriber, and marks its streams
// as done sending.
void forget_conn(const std::shared_ptr<NetShared>& shared, const std::string& remote_id_hex, uint64_t conn_id);
// The body of a connection's thread: its streams, then its close.
void serve_conn(std::shared_ptr<NetShared> shared, quic::Connection conn, std::string remote_id_hex,
                uint64_t conn_id);

// op_id to the id its operation made, keeping the newest entries only.
class OpCache {
 public:
  explicit OpCache(size_t entries) : entries_(entries) {}
  std::optional<uint64_t> find(uint64_t op_id);
  // A later id under the same op_id replaces the earlier one.
  void remember(uint64_t op_id, uint64_t id);

 private:
  std::mutex mu_;  // guards ids_ and order_; a leaf
  std::map<uint64_t, uint64_t> ids_;
  std::deque<uint64_t> order_;  // op_ids, oldest first
  size_t entries_;
};

}  // namespace zor::nethost

// QuicNetHost: the daemon's peer network host behind the broker's net requests and pair-join. It
// holds this machine's NetEndpoint and the in-memory tables of the peer network: connections (with
// the subnets each far side proved), streams with their received-chunk logs, the presence log,
// and the results of net-dial and net-stream-open by op_id. Nothing is persisted.
//
// Memory: a stream's log keeps at most stream_log_capacity chunks and stream_log_bytes bytes, and
// all logs of the host together about log_budget bytes (each row counts kStreamRowCharge). Every
// stream is taken; past the budget the member holding the most gives up its oldest chunks, from
// logs nobody reads first, and an ended unread stream with nothing left is let go (logged once
// per run of it). A stream leaves the table once its end was handed to a subscriber and its
// sending side is done (finished, failed, or its connection closed). The op caches keep the newest
// kOpCacheEntries ids each.
//
// Threads: every NetHost operation may be called from any broker connection thread at once; peer
// work runs on the calling thread, which blocks until it ends, under the per-operation time bound
// (dial, stream open on a QUIC connection, send). Per registered connection a close watcher and
// stream acceptor run, per stream a reader, all in the host's task group; each holds the shared
// tables and ends on its own (connection closed, end of stream) or at shutdown. Subscribers get their events through a Feed
// each: its own bounded queue and sender thread, so no client write happens under a table's lock.
//
// Lock order: loopback before conns; streams before a stream's log; a log, or presence, before a
// feed's queue. conns is never held with presence, streams, hooks or the op caches, and no blocking
// mutex is held across a peer wait except a stream's send lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "daemon/peer/feed.hpp"
#include "daemon/peer/mempipe.hpp"
#include "daemon/base/nethost.hpp"
#include "daemon/peer/opbound.hpp"
#include "daemon/peer/seedproofx.hpp"
#include "net/endpoint.hpp"
#include "net/quic.hpp"
#include "platform/deadline_mutex.hpp"
#include "platform/taskgroup.hpp"

namespace zor::nethost {

inline constexpr std::chrono::milliseconds kShutdownWait{5000};  // a destructor's shutdown deadline
inline constexpr uint64_t kDefaultOpBoundMs = 5000;
inline constexpr size_t kDefaultPresenceCapacity = 1024;  // events
inline constexpr size_t kDefaultStreamLogCapacity = 1024;  // chunks per stream
inline constexpr size_t kDefaultStreamLogBytes = size_t{4} << 20;  // bytes kept per stream
inline constexpr uint64_t kDefaultLogBudget = uint64_t{64} << 20;  // bytes kept by all streams of a host
inline constexpr uint64_t kStreamRowCharge = 1024;                 // budget bytes a stream row counts
inline constexpr size_t kMaxChunk = 65536;                         // bytes per stream read
inline constexpr size_t kOpCacheEntries = 4096;                    // ids per op cache

// The broker client that receives a log's events.
using Subscriber = broker::ConnWriterPtr;

using SeedSource = std::function<std::vector<seedproofx::SubnetSeed>()>;

// Whoever holds this cell may install or replace the hooks at any time; each dial copies them out.
struct HooksCell {
  std::mutex mu;  // guards hooks
  std::optional<seedproofx::SeedProofHooks> hooks;
};

using PairJoinFn = std::function<tl::expected<std::string, msg::PairJoinError>(
    const endpoint::NetEndpoint& endpoint, const std::string& subnet, const std::string& code,
    const std::optional<endpoint::PeerAddr>& responder)>;

struct NetHostConfig {
  SeedSource seed_source;  // empty: dials run no seed-proof exchange
  std::shared_ptr<HooksCell> hooks;  // null: a new empty cell
  uint64_t op_bound_ms = kDefaultOpBoundMs;
  uint64_t first_conn_id = 1;
  uint64_t first_stream_id = 1;
  uint64_t first_presence_seq = 0;
  size_t presence_capacity = kDefaultPresenceCapacity;
  size_t stream_log_capacity = kDefaultStreamLogCapacity;
  size_t stream_log_bytes = kDefaultStreamLogBytes;
  uint64_t log_budget = kDefaultLogBudget;
  size_t op_cache_entries = kOpCacheEntries;
  size_t subscriber_queue_bytes = kFeedQueueBytes;  // per stream subscriber
  std::optional<bool> trace;  // the stream trace lines; unset: whether ZOR_WEDGE_TRACE is present
  PairJoinFn pair_join;       // unset: the pairing host's join
};

// Process-wide stream trace counters; they change only while a host's trace switch is on.
struct StreamTraceCounters {
  std::atomic<uint64_t> stream_appends{0};
  std::atomic<uint64_t> stream_append_wait_total_us{0};
  std::atomic<uint64_t> stream_append_wait_max_us{0};
  std::atomic<uint64_t> live_sends{0};
};
StreamTraceCounters& stream_counters();

class LogBudget;

// Diagnostic lines an operation made under a lock, written once the lock is released.
using Notes = std::vector<std::string>;
void write_notes(const Notes& notes);

struct PresenceLog {
  std::deque<msg::NetPresenceEvent> events;  // oldest first
  uint64_t next_seq = 0;
  size_t capacity = kDefaultPresenceCapacity;
  std::optional<Feed> subscriber;
};

struct StreamLogLimits {
  size_t chunks = kDefaultStreamLogCapacity;
  size_t bytes = kDefaultStreamLogBytes;
  size_t feed_bytes = kFeedQueueBytes;  // event bytes the subscriber's queue holds
};

// What one stream received, with its one subscriber. Every operation runs under the log's mutex.
// The kept chunks are always the newest ones, with no seq missing between them. The log counts
// its row and its chunks against the host's budget, which may take its oldest chunks back.
class StreamLog {
 public:
  StreamLog(uint64_t stream_id, std::string member, StreamLogLimits limits, std::shared_ptr<LogBudget> budget,
            bool trace);
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;
  ~StreamLog();

  // False when the chunk could not be numbered: the stream's seq is at its maximum.
  bool append(std::span<const uint8_t> bytes, Notes& notes);
  void mark_eof(Notes& notes);
  // Fails only when the subscriber's sender cannot start; the earlier subscriber is gone either way.
  tl::expected<void, std::string> attach(tasks::TaskGroup& tasks, Subscriber writer, uint64_t from_seq);
  void detach(const broker::ConnWriter& writer);
  // Lets the subscriber go: its sender writes what is queued and ends.
  void drop_subscriber() { subscriber_.reset(); }

  uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  // The end of the stream was handed to a subscriber: nothing is left to read.
  bool end_delivered() const { return end_delivered_; }
  size_t kept_bytes() const { return kept_bytes_; }

  // For the budget: the member whose stream this is, what the log counts against the budget, and
  // what it can give back.
  const std::string& member() const { return member_; }
  uint64_t charge() const { return kept_bytes_ + (row_charged_ ? kStreamRowCharge : 0); }
  bool subscribed() const { return subscriber_.has_value(); }
  // When its oldest chunk arrived; for an ended log without chunks, when it ended.
  std::optional<uint64_t> oldest_stamp() const;
  // Ended, read by nobody, nothing kept: only its row is left to give back.
  bool can_let_go() const { return finished_ && !subscriber_ && chunks_.empty() && row_charged_; }
  void drop_oldest();
  // Gives the row's charge back; the host then takes the row out of its table.
  void let_go();
  bool let_go_already() const { return !row_charged_; }

 private:
  struct Chunk {
    uint64_t seq;
    uint64_t stamp;  // the budget's arrival order across the host
    std::shared_ptr<const std::string> bytes;
  };
  bool offer(frame::Envelope env, size_t bytes, Notes& notes);

  std::deque<Chunk> chunks_;  // oldest first
  uint64_t stream_id_;
  std::string member_;
  uint64_t next_seq_ = 0;
  StreamLogLimits limits_;
  std::shared_ptr<LogBudget> budget_;
  size_t kept_bytes_ = 0;
  bool row_charged_ = true;
  uint64_t ended_stamp_ = 0;
  bool trace_;
  std::optional<Feed> subscriber_;
  bool finished_ = false;
  bool end_delivered_ = false;
};

struct SharedLog {
  SharedLog(uint64_t stream_id, std::string member, StreamLogLimits limits, std::shared_ptr<LogBudget> budget,
            bool trace)
      : log(stream_id, std::move(member), limits, std::move(budget), trace) {}
  std::mutex mu;  // guards log; taken after streams and the budget, before a feed's queue
  StreamLog log;
};

// The bytes every stream log of one host may keep together. Taking never fails; trim brings the
// host back within its limit afterwards. It is called with no table or log lock held and takes
// each log's lock in turn under its own (order: budget, then a log).
class LogBudget {
 public:
  explicit LogBudget(uint64_t limit) : limit_(limit) {}
  void take(uint64_t n) { used_.fetch_add(n); }
  void give_back(uint64_t n) { used_.fetch_sub(n); }
  uint64_t used() const { return used_.load(); }
  uint64_t limit() const { return limit_; }
  bool over() const { return used_.load() > limit_; }
  // Over the limit, or a run of trims has yet to see room again.
  bool wants_trim() const { return over() || trimming_.load(); }
  uint64_t stamp() { return next_stamp_.fetch_add(1); }

  // Counts the log in the host's trimming from now on.
  void enter(uint64_t stream_id, const std::shared_ptr<SharedLog>& log);
  // While over the limit: the member charged the most gives up its oldest chunk, from a log that no
  // subscriber reads when it has one, or lets an ended unread log with nothing left go. Returns the
  // stream ids of the logs let go, whose rows the caller takes out of its table.
  std::vector<uint64_t> trim(Notes& notes);

 private:
  struct Entry {
    uint64_t stream_id;
    std::weak_ptr<SharedLog> log;
  };

  std::atomic<uint64_t> used_{0};
  std::atomic<uint64_t> next_stamp_{0};
  uint64_t limit_;
  std::mutex mu_;  // guards entries_; one trim at a time; taken before a log
  std::vector<Entry> entries_;
  std::atomic<bool> trimming_{false};  // logged once per run of trims that gave something up
};

using SendHalf = std::variant<quic::SendStream, mempipe::WriteHalf>;
using RecvHalf = std::variant<quic::RecvStream, mempipe::ReadHalf>;

struct NetStream {
  NetStream(std::string remote, SendHalf half, std::shared_ptr<SharedLog> shared_log, uint64_t conn,
            bool local)
      : remote_id_hex(std::move(remote)),
        send(std::move(half)),
        log(std::move(shared_log)),
        conn_id(conn),
        initiated_locally(local) {}

  std::string remote_id_hex;
  DeadlineMutex send_mu;  // guards send; queues the sends of one stream, held across their waits
  SendHalf send;
  std::shared_ptr<SharedLog> log;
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

// Appends a presence event and offers it to the subscriber; the caller holds presence_mu. An event
// whose seq would be the maximum is refused, with a note.
void push_presence(PresenceLog& log, std::string_view kind, uint64_t conn_id,
                   const std::string& remote_id_hex, Notes& notes);
// Starts a stream's reader and enters the stream; fails only when no thread can be started.
IoResult<uint64_t> register_stream(const std::shared_ptr<NetShared>& shared, uint64_t conn_id,
                         const std::string& remote_id_hex, SendHalf send, RecvHalf recv, bool initiated_locally);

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

class QuicNetHost final : public NetHost {
 public:
  QuicNetHost(endpoint::NetEndpoint endpoint, NetHostConfig config);
  QuicNetHost(const QuicNetHost&) = delete;
  QuicNetHost& operator=(const QuicNetHost&) = delete;
  // Shuts down with a deadline kShutdownWait away unless shutdown was called.
  ~QuicNetHost() override;

  // Ends the host: closes every connection and the loopback streams' sending sides (so every reader
  // ends), lets every subscriber go, and joins the host's threads until the deadline. Gives the
  // names of the threads still running then, also written as one NET_HOST_SHUTDOWN line on stderr.
  std::vector<std::string> shutdown(std::chrono::steady_clock::time_point deadline);

  std::string node_id() override;
  fields::Json addr_json() override;
  uint64_t conn_count() override;

  IoResult<Dialed> dial(const endpoint_addr::EndpointAddr& addr) override;
  std::optional<uint64_t> dialed_by_op(uint64_t op_id) override;
  void remember_dialed(uint64_t op_id, uint64_t conn_id) override;
  std::optional<std::string> conn_info(uint64_t conn_id) override;
  fields::Json remote_addr(uint64_t conn_id) override;
  Dialed dial_loopback() override;

  IoResult<uint64_t> open_stream(uint64_t conn_id) override;
  std::optional<uint64_t> opened_by_op(uint64_t op_id) override;
  void remember_opened(uint64_t op_id, uint64_t stream_id) override;
  IoResult<void> send(uint64_t stream_id, std::string_view bytes, bool finish) override;
  std::vector<msg::NetStreamInfo> list_streams() override;

  IoResult<void> subscribe_stream(uint64_t stream_id, Subscriber writer, uint64_t from_seq) override;
  void subscribe_presence(Subscriber writer, uint64_t from_seq) override;
  bool drop_stream_subscriber(uint64_t stream_id, const broker::ConnWriter& writer) override;
  void drop_presence_subscriber(const broker::ConnWriter& writer) override;

  tl::expected<std::string, msg::PairJoinError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<endpoint_addr::EndpointAddr>& responder) override;

  // Enters an open connection and starts the thread that takes its streams and clears it at its close;
  // the dial calls it, and so may an accept path that ran the exchange as acceptor. When that thread
  // cannot start, the connection is closed and counts as connected and then disconnected.
  IoResult<Dialed> register_conn(quic::Connection conn, seedproofx::SubnetSet verified);
  // The subnets the far side of a connection proved; nothing when there is no such row.
  std::optional<seedproofx::SubnetSet> conn_subnets(uint64_t conn_id);

  const std::shared_ptr<HooksCell>& hooks() const { return hooks_; }
  // Bytes the stream logs and rows hold against the host's budget.
  uint64_t log_bytes() const { return shared_->log_budget->used(); }
  void set_op_bound_ms(uint64_t ms) { op_bound_ms_.store(ms); }

 private:
  // Runs op on this thread under the bound read now; a wait that hit it makes the bound error.
  template <class T, class Op>
  IoResult<T> run_bounded(Op&& op);
  IoResult<Dialed> dial_task(const endpoint::PeerAddr& addr, const std::optional<seedproofx::SeedProofHooks>& hooks,
                             const fields::Json& own_addr, opbound::OpBound& bound);

  endpoint::NetEndpoint endpoint_;
  std::shared_ptr<NetShared> shared_;
  identity::VerifyingKey own_key_;
  SeedSource seed_source_;
  std::shared_ptr<HooksCell> hooks_;
  PairJoinFn pair_join_;
  OpCache dialed_;
  OpCache opened_;
  std::mutex loopback_mu_;  // guards loopback_; taken before conns
  std::optional<uint64_t> loopback_;
  std::atomic<uint64_t> op_bound_ms_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace zor::nethost

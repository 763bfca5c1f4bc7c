// QuicNetHost: the daemon's peer network host behind the broker's net requests and pair-join. It
// holds this machine's NetEndpoint and the in-memory tables of the peer network (nettables.hpp):
// connections (with the subnets each far side proved), streams with their logs (streamlog.hpp),
// the presence table (presence.hpp), and the results of net-dial and net-stream-open by op_id.
// Nothing is persisted. Every failure is an IoError whose message is the text the broker sends.
//
// Threads: every NetHost operation may be called from any broker connection thread at once; peer
// work runs on the calling thread, which blocks until it ends, under the per-operation time bound
// (dial, stream open on a QUIC connection, send). The host's own threads are NetShared's. A stream
// leaves the table once its end was handed to a subscriber and its sending side is done (finished,
// failed, or its connection closed). The op caches keep the newest kOpCacheEntries ids each.
//
// Lock order: loopback before conns, then the tables' order (nettables.hpp). hooks and the op
// caches are leaves, and no blocking mutex is held across a peer wait except a stream's send lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/base/nethost.hpp"
#include "daemon/peer/nettables.hpp"
#include "daemon/peer/opbound.hpp"
#include "daemon/peer/seedproofx.hpp"
#include "net/endpoint.hpp"
#include "platform/taskgroup.hpp"

namespace zor::nethost {

inline constexpr uint64_t kDefaultOpBoundMs = 5000;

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
  size_t subscriber_queue_bytes = kFeedQueueBytes;  // frame bytes per stream subscriber
  std::optional<bool> trace;  // the stream trace lines; unset: whether ZOR_WEDGE_TRACE is present
  PairJoinFn pair_join;       // unset: the pairing host's join
};

class QuicNetHost final : public NetHost {
 public:
  QuicNetHost(endpoint::NetEndpoint endpoint, NetHostConfig config);
  QuicNetHost(const QuicNetHost&) = delete;
  QuicNetHost& operator=(const QuicNetHost&) = delete;
  // Shuts down with a deadline tasks::kShutdownWait away unless shutdown was called.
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
  // Bytes the stream logs, their rows and their subscribers' queues hold against the host's budget.
  uint64_t budget_bytes() const { return shared_->log_budget->used(); }
  void set_op_bound_ms(uint64_t ms) { op_bound_ms_.store(ms); }

 private:
  // Runs op on this thread under the bound read now; a wait that hit it makes the bound error.
  template <class T, class Op>
  IoResult<T> bounded_op(Op&& op);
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

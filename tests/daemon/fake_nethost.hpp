// A NetHost for broker tests: in-memory connections, streams and op caches, with a script for the
// outcome of dial, open, send and pair_join, and a record of every call. Any thread may use it: the
// broker's connection threads call it while the test scripts it and reads the records, all under
// one mutex (records are handed out as copies).
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "daemon/base/nethost.hpp"

namespace zor::testing {

// Connection and stream ids start at 1 and are never reused, since nothing here closes either. A
// public method that touches shared state takes mu_ itself, so none may call another such method
// while holding it.
class FakeNetHost : public nethost::NetHost {
 public:
  const std::string self_id = std::string(64, 'a');

  // The script: the next dial, open or send fails with this; every pair_join fails with that.
  void fail_next(IoError e) {
    std::lock_guard l(mu_);
    fail_next_ = std::move(e);
  }
  // Unlike fail_next, this stays in force until it is called again with nullopt.
  void fail_pair_join(std::optional<msg::PairJoinError> e) {
    std::lock_guard l(mu_);
    pair_error_ = std::move(e);
  }

  // Calls and what they were given, for the test to look at.
  std::vector<endpoint_addr::EndpointAddr> dials() {
    std::lock_guard l(mu_);
    return dials_;
  }
  std::vector<std::pair<uint64_t, std::string>> sends() {
    std::lock_guard l(mu_);
    return sends_;
  }
  // One entry per pair_join call, nullopt where the caller named no responder.
  std::vector<std::optional<endpoint_addr::EndpointAddr>> pair_responders() {
    std::lock_guard l(mu_);
    return pair_responders_;
  }

  std::string node_id() override { return self_id; }
  // Needs no lock: it reads only self_id, which is const.
  fields::Json addr_json() override { return fields::Json{{"id", self_id}, {"addrs", fields::Json::array()}}; }
  uint64_t conn_count() override {
    std::lock_guard l(mu_);
    return conns_.size();
  }
  IoResult<nethost::Dialed> dial(const endpoint_addr::EndpointAddr& a) override {
    std::lock_guard l(mu_);
    // Recorded before the scripted failure is looked at, so dials() counts failed attempts too. A
    // failed dial uses up no connection id.
    dials_.push_back(a);
    if (auto e = take_failure()) return io_fail(*e);
    uint64_t id = next_conn_++;
    conns_[id] = {a.id, endpoint_addr::to_json(a)};
    return nethost::Dialed{id, a.id};
  }
  // The lookup goes through find, which takes the lock, so none is taken here.
  std::optional<uint64_t> dialed_by_op(uint64_t op) override { return find(dialed_, op); }
  void remember_dialed(uint64_t op, uint64_t conn) override {
    std::lock_guard l(mu_);
    dialed_[op] = conn;
  }
  std::optional<std::string> conn_info(uint64_t conn) override {
    std::lock_guard l(mu_);
    auto it = conns_.find(conn);
    if (it == conns_.end()) return std::nullopt;
    return it->second.first;
  }
  fields::Json remote_addr(uint64_t conn) override {
    std::lock_guard l(mu_);
    auto it = conns_.find(conn);
    return it == conns_.end() ? fields::Json() : it->second.second;
  }
  nethost::Dialed dial_loopback() override {
    std::lock_guard l(mu_);
    // The loopback connection is made on first use and then shared: every later call returns the
    // same id. It ignores the failure script and does not appear in dials().
    if (!loopback_) {
      loopback_ = next_conn_++;
      conns_[*loopback_] = {self_id, fields::Json()};
    }
    return {*loopback_, self_id};
  }
  IoResult<uint64_t> open_stream(uint64_t conn) override {
    std::lock_guard l(mu_);
    // The scripted failure is used up before the connection is checked, so it wins even for an
    // unknown connection.
    if (auto e = take_failure()) return io_fail(*e);
    if (!conns_.count(conn)) return io_fail(IoError(IoKind::NotFound, "unknown connection"));
    uint64_t id = next_stream_++;
    streams_[id] = conn;
    return id;
  }
  std::optional<uint64_t> opened_by_op(uint64_t op) override { return find(opened_, op); }
  void remember_opened(uint64_t op, uint64_t stream) override {
    std::lock_guard l(mu_);
    opened_[op] = stream;
  }
  IoResult<void> send(uint64_t stream, std::string_view bytes, bool) override {
    std::lock_guard l(mu_);
    // A failed send leaves no record, unlike a failed dial. The stream id is not checked, so a
    // send to a stream that was never opened is recorded and succeeds.
    if (auto e = take_failure()) return io_fail(*e);
    sends_.emplace_back(stream, std::string(bytes));
    return {};
  }
  std::vector<msg::NetStreamInfo> list_streams() override {
    std::lock_guard l(mu_);
    std::vector<msg::NetStreamInfo> out;
    // The conns_[conn] lookup adds no entry: open_stream refuses unknown connections and nothing
    // erases from conns_.
    for (const auto& [id, conn] : streams_) out.push_back({id, conn, conns_[conn].first, 0, false, true});
    return out;
  }
  IoResult<void> subscribe_stream(uint64_t stream, broker::ConnWriterPtr sink, uint64_t) override {
    std::lock_guard l(mu_);
    if (!streams_.count(stream)) return io_fail(IoError(IoKind::NotFound, "no such stream " + std::to_string(stream)));
    // Duplicates are kept: a sink subscribed twice counts as two in stream_sub_count.
    stream_subs_[stream].push_back(std::move(sink));
    return {};
  }
  void subscribe_presence(broker::ConnWriterPtr sink, uint64_t) override {
    std::lock_guard l(mu_);
    presence_subs_.push_back(std::move(sink));
  }
  bool drop_stream_subscriber(uint64_t stream, const broker::ConnWriter& sink) override {
    std::lock_guard l(mu_);
    auto it = stream_subs_.find(stream);
    // The result says whether the stream is known, not whether the sink was subscribed. An open
    // stream that never had a subscriber gives true, an id that was never opened gives false.
    if (it == stream_subs_.end()) return streams_.count(stream) > 0;
    // Sinks are matched by address, and every entry for this one goes, duplicates included.
    std::erase_if(it->second, [&](const auto& s) { return s.get() == &sink; });
    return true;
  }
  void drop_presence_subscriber(const broker::ConnWriter& sink) override {
    std::lock_guard l(mu_);
    std::erase_if(presence_subs_, [&](const auto& s) { return s.get() == &sink; });
  }
  tl::expected<std::string, msg::PairJoinError> pair_join(
      const std::string& subnet, const std::string&,
      const std::optional<endpoint_addr::EndpointAddr>& responder) override {
    std::lock_guard l(mu_);
    pair_responders_.push_back(responder);
    // The error is copied, not moved out, so the next pair_join fails with it as well.
    if (pair_error_) return tl::unexpected(*pair_error_);
    return "joined subnet '" + subnet + "'";
  }

  size_t stream_sub_count(uint64_t stream) {
    std::lock_guard l(mu_);
    auto it = stream_subs_.find(stream);
    return it == stream_subs_.end() ? 0 : it->second.size();
  }
  size_t presence_sub_count() {
    std::lock_guard l(mu_);
    return presence_subs_.size();
  }

  // Forgets the op caches, as a restarted daemon's new host would.
  void forget_ops() {
    // Connections, streams and the id counters stay, so a dial repeated after this gets a new id
    // beside the old one.
    std::lock_guard l(mu_);
    dialed_.clear();
    opened_.clear();
  }

 private:
  // mu_ must be held.
  std::optional<IoError> take_failure() {
    auto e = std::move(fail_next_);
    // Moving from an optional leaves it engaged, so without the reset every later call would fail
    // too.
    fail_next_.reset();
    return e;
  }
  // Takes mu_ itself, and std::mutex is not recursive, so a method that already holds the lock
  // must not call this. The map comes in by reference and is read only once the lock is held.
  std::optional<uint64_t> find(const std::map<uint64_t, uint64_t>& m, uint64_t k) {
    std::lock_guard l(mu_);
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu_;  // guards everything below; a leaf
  std::optional<IoError> fail_next_;
  std::optional<msg::PairJoinError> pair_error_;
  std::vector<endpoint_addr::EndpointAddr> dials_;
  std::vector<std::pair<uint64_t, std::string>> sends_;
  std::vector<std::optional<endpoint_addr::EndpointAddr>> pair_responders_;
  std::map<uint64_t, std::vector<broker::ConnWriterPtr>> stream_subs_;
  std::vector<broker::ConnWriterPtr> presence_subs_;
  // dial and dial_loopback draw from the same counter, so the loopback id cannot clash with a
  // dialed one.
  uint64_t next_conn_ = 1, next_stream_ = 1;
  std::optional<uint64_t> loopback_;
  // Connection id to the peer's id and its address as JSON, which conn_info and remote_addr
  // return.
  std::map<uint64_t, std::pair<std::string, fields::Json>> conns_;
  // streams_ maps a stream to its connection, dialed_ an op to a connection, and opened_ an op to
  // a stream.
  std::map<uint64_t, uint64_t> streams_, dialed_, opened_;
};

}  // namespace zor::testing

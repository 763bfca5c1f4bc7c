// NetHost: what the broker's net, stream, presence and pair-join requests need of the daemon's peer
// endpoint host. The broker holds one optionally, under shared ownership, and calls it from any
// connection thread; every operation must be safe to call concurrently. The real host runs peer
// operations on its async run time under a per-operation time bound and blocks the caller meanwhile.
//
// Subscriptions deliver events to a broker connection's ConnWriter, the one writer every sender to
// that client shares; a connection is identified by its writer object (the same object, not equal
// contents).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "daemon/base/connwriter.hpp"
#include "daemon/ipc/msg.hpp"
#include "net/endpoint_addr.hpp"
#include "platform/ioerror.hpp"

namespace zor::nethost {

struct Dialed {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
};

class NetHost {
 public:
  virtual ~NetHost() = default;

  virtual std::string node_id() = 0;
  virtual fields::Json addr_json() = 0;
  virtual uint64_t conn_count() = 0;

  virtual IoResult<Dialed> dial(const endpoint_addr::EndpointAddr& addr) = 0;
  virtual std::optional<uint64_t> dialed_by_op(uint64_t op_id) = 0;
  virtual void remember_dialed(uint64_t op_id, uint64_t conn_id) = 0;
  // The remote node id while the connection is in the table.
  virtual std::optional<std::string> conn_info(uint64_t conn_id) = 0;
  // The remote address recorded at dial time; null when unknown or empty.
  virtual fields::Json remote_addr(uint64_t conn_id) = 0;
  // Never fails and touches no network; later calls give the same connection.
  virtual Dialed dial_loopback() = 0;

  virtual IoResult<uint64_t> open_stream(uint64_t conn_id) = 0;
  virtual std::optional<uint64_t> opened_by_op(uint64_t op_id) = 0;
  virtual void remember_opened(uint64_t op_id, uint64_t stream_id) = 0;
  virtual IoResult<void> send(uint64_t stream_id, std::string_view bytes, bool finish) = 0;
  virtual std::vector<msg::NetStreamInfo> list_streams() = 0;

  // Replays the stream's data from from_seq, then sends live data and its end to the writer.
  virtual IoResult<void> subscribe_stream(uint64_t stream_id, broker::ConnWriterPtr writer,
                                          uint64_t from_seq) = 0;
  virtual void subscribe_presence(broker::ConnWriterPtr writer, uint64_t from_seq) = 0;
  // Removes every subscription of that writer from the stream; false when the stream is unknown.
  virtual bool drop_stream_subscriber(uint64_t stream_id, const broker::ConnWriter& writer) = 0;
  virtual void drop_presence_subscriber(const broker::ConnWriter& writer) = 0;

  // Runs the pairing host's join and blocks until it ends; success is its confirmation text.
  virtual tl::expected<std::string, msg::PairJoinError> pair_join(
      const std::string& subnet, const std::string& code,
      const std::optional<endpoint_addr::EndpointAddr>& responder) = 0;
};

}  // namespace zor::nethost

// The broker's network, pairing and brain-restart requests. Each reads its payload first; a broker
// without a network host then answers "net-status" with enabled false and refuses the rest with
// its "net disabled" text. With a host, dial, stream open and stream send run at most once per
// op_id through the effect journal (scope 0, shared by the three), and every address a client gives
// is read as an endpoint address record before the host sees it. "brain-restart" raises the
// embedder's restart flag when one is installed. Called on the requesting connection's thread; the
// handlers keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/core/handler.hpp"
#include "net/endpoint_addr.hpp"
#include "platform/ioerror.hpp"

namespace zor::nethost {
class NetHost;
}

namespace zor::broker {

Handled handle_net_status(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_net_dial(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_net_dial_loopback(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_pair_join(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_net_stream_open(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_net_stream_send(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_net_streams(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_net_stream_subscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_net_presence_subscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);
Handled handle_brain_restart(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn);

// The journalled effects: the host operation, and for dial and open the op_id remembered with it.
IoResult<void> net_dial_effect(nethost::NetHost& host, uint64_t op_id,
                               const endpoint_addr::EndpointAddr& addr);
IoResult<void> net_stream_open_effect(nethost::NetHost& host, uint64_t conn_id, uint64_t op_id);
IoResult<void> net_stream_send_effect(nethost::NetHost& host, uint64_t stream_id, std::string_view bytes,
                                      bool finish);

frame::Envelope net_stream_opened_reply(uint64_t stream_id, uint64_t conn_id, std::optional<uint64_t> op_id,
                                        bool applied_now);

// A closing connection's stream and presence subscriptions leave the network host.
void drop_net_subscriptions(Broker& broker, const ConnWriterPtr& conn, const std::vector<uint64_t>& streams,
                            bool presence);

}  // namespace zor::broker

// The broker's network, pairing and brain-restart requests. Each reads its payload first; a broker
// without a network host then answers "net-status" with enabled false and refuses the rest with
// its "net disabled" text. "brain-restart" raises the embedder's restart flag when one is
// installed. Called on the requesting connection's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "daemon/core/handler.hpp"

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

// A closing connection's stream and presence subscriptions leave the network host.
void drop_net_subscriptions(Broker& broker, const ConnWriterPtr& conn, const std::vector<uint64_t>& streams,
                            bool presence);

}  // namespace zor::broker

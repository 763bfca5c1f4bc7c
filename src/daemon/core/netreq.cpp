#include "daemon/core/netreq.hpp"

#include <fmt/format.h>

#include "daemon/core/broker.hpp"
#include "daemon/ipc/msg.hpp"
#include "proto/base64.hpp"

namespace zor::broker {

namespace {

template <class R>
tl::expected<R, Handled> read(const frame::Envelope& request, std::string_view kind) {
  auto req = msg::read_payload<R>(request);
  if (!req) return tl::unexpected(Handled::fail(fmt::format("bad {} payload: {}", kind, req.error().message())));
  return std::move(*req);
}

Handled no_host() { return Handled::fail(std::string(msg::kNetDisabledNoHost)); }
Handled disabled() { return Handled::fail(std::string(msg::kNetDisabled)); }

}  // namespace

Handled handle_net_status(Broker&, frame::Envelope, const ConnWriterPtr& conn) {
  send_envelope(*conn, msg::envelope(msg::kind::kNetStatusReply, msg::NetStatusReply{false, std::nullopt, nullptr, 0}));
  return Handled::done();
}

Handled handle_net_dial(Broker&, frame::Envelope request, const ConnWriterPtr&) {
  if (auto req = read<msg::NetDialReq>(request, msg::kind::kNetDial); !req) return req.error();
  return no_host();
}

Handled handle_net_dial_loopback(Broker&, frame::Envelope, const ConnWriterPtr&) { return no_host(); }

Handled handle_pair_join(Broker&, frame::Envelope request, const ConnWriterPtr&) {
  if (auto req = read<msg::PairJoinReq>(request, msg::kind::kPairJoin); !req) return req.error();
  return no_host();
}

Handled handle_net_stream_open(Broker&, frame::Envelope request, const ConnWriterPtr&) {
  if (auto req = read<msg::NetStreamOpenReq>(request, msg::kind::kNetStreamOpen); !req) return req.error();
  return disabled();
}

Handled handle_net_stream_send(Broker&, frame::Envelope request, const ConnWriterPtr&) {
  auto req = read<msg::NetStreamSendReq>(request, msg::kind::kNetStreamSend);
  if (!req) return req.error();
  if (auto bytes = base64::decode(req->data_b64); !bytes) {
    return Handled::fail(fmt::format("bad net-stream-send base64: {}", bytes.error().message()));
  }
  return disabled();
}

Handled handle_net_streams(Broker&, frame::Envelope, const ConnWriterPtr&) { return disabled(); }

Handled handle_net_stream_subscribe(Broker&, frame::Envelope request, const ConnWriterPtr&) {
  if (auto req = read<msg::NetStreamSubscribeReq>(request, msg::kind::kNetStreamSubscribe); !req) return req.error();
  return disabled();
}

Handled handle_net_presence_subscribe(Broker&, frame::Envelope request, const ConnWriterPtr&) {
  if (auto req = read<msg::NetPresenceSubscribeReq>(request, msg::kind::kNetPresenceSubscribe); !req) {
    return req.error();
  }
  return disabled();
}

Handled handle_brain_restart(Broker& broker, frame::Envelope, const ConnWriterPtr& conn) {
  bool honored = false;
  if (auto flag = broker.restart_signal()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_envelope(*conn, msg::envelope(msg::kind::kBrainRestarted, msg::BrainRestarted{honored}));
  return Handled::done();
}

void drop_net_subscriptions(Broker&, const ConnWriterPtr&, const std::vector<uint64_t>&, bool) {}

}  // namespace zor::broker

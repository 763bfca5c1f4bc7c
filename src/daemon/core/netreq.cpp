/*
 * Turns decoded client envelopes into calls on the broker's network host and writes the answer to
 * the requesting connection. A typical handler decodes the payload, checks that a host exists,
 * calls it, then either sends a reply envelope and returns done, or returns a failure for its
 * caller to deal with. Dial, stream open and stream send take one of two paths: without an op_id
 * they call the host directly, with one they go through the effect journal. For dial and open the
 * journal path then looks up the id the host remembered for that op_id, so a repeated request gets
 * the same connection or stream back.
 */
#include "daemon/core/netreq.hpp"

#include <chrono>

#include <fmt/format.h>
#include <sodium.h>

#include "daemon/core/broker.hpp"
#include "daemon/base/trace.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/base/nethost.hpp"
#include "platform/diag.hpp"
#include "proto/base64.hpp"

namespace zor::broker {

namespace {

// Gives either the decoded payload or a ready failure that a handler can return as it stands. The
// kind only goes into the error text, so a client can tell which request was malformed.
template <class R>
tl::expected<R, Handled> read(const frame::Envelope& request, std::string_view kind) {
  auto req = msg::read_payload<R>(request);
  if (!req)
    return tl::unexpected(Handled::fail(fmt::format("bad {} payload: {}", kind, req.error().message())));
  return std::move(*req);
}

// Dial, loopback dial and pairing refuse with this text; the stream and presence handlers use
// disabled(), which carries a different one.
Handled no_host() {
  return Handled::fail(std::string(msg::kNetDisabledNoHost));
}
Handled disabled() {
  return Handled::fail(std::string(msg::kNetDisabled));
}

// Sent when the journal knows the op_id but the host has no connection for it. Retrying with the
// same op_id would find it applied again, hence the advice to use a fresh one.
constexpr std::string_view kDialGone =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh "
    "op_id";
constexpr std::string_view kOpenGone =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh "
    "op_id";

}  // namespace

// Runs inside the journal's callback. The op_id is remembered only after the dial succeeded, and
// before the callback returns, so handle_net_dial can look the connection up straight afterwards.
// A failed dial leaves no record in the host.
IoResult<void> net_dial_effect(nethost::NetHost& host, uint64_t op_id,
                               const endpoint_addr::EndpointAddr& addr) {
  auto dialed = host.dial(addr);
  if (!dialed) return io_fail(dialed.error());
  host.remember_dialed(op_id, dialed->conn_id);
  return {};
}

// Same order as the dial: open first, then remember, so a failed open leaves no op_id pointing at
// a stream.
IoResult<void> net_stream_open_effect(nethost::NetHost& host, uint64_t conn_id, uint64_t op_id) {
  auto stream = host.open_stream(conn_id);
  if (!stream) return io_fail(stream.error());
  host.remember_opened(op_id, *stream);
  return {};
}

IoResult<void> net_stream_send_effect(nethost::NetHost& host, uint64_t stream_id, std::string_view bytes,
                                      bool finish) {
  return host.send(stream_id, bytes, finish);
}

frame::Envelope net_stream_opened_reply(uint64_t stream_id, uint64_t conn_id, std::optional<uint64_t> op_id,
                                        bool applied_now) {
  return msg::envelope(msg::kind::kNetStreamOpened,
                       msg::NetStreamOpened{stream_id, conn_id, op_id, applied_now});
}

Handled handle_net_status(Broker& broker, frame::Envelope, const ConnWriterPtr& conn) {
  // This default is the whole answer without a host: not enabled, no node id, a null address and
  // zero connections. Status therefore succeeds where the other network requests are refused.
  msg::NetStatusReply reply{false, std::nullopt, nullptr, 0};
  if (const auto& host = broker.net()) reply = {true, host->node_id(), host->addr_json(), host->conn_count()};
  send_envelope(*conn, msg::envelope(msg::kind::kNetStatusReply, reply));
  return Handled::done();
}

Handled handle_net_dial(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = read<msg::NetDialReq>(request, msg::kind::kNetDial);
  if (!req) return req.error();
  const auto& host = broker.net();
  if (!host) return no_host();
  // Parsed ahead of the journal call, so a malformed address does not use up the op_id.
  auto addr = endpoint_addr::from_json(req->addr);
  if (!addr) return Handled::fail(fmt::format("bad net-dial addr: {}", addr.error().message()));

  if (!req->op_id) {
    auto dialed = host->dial(*addr);
    if (!dialed) return Handled::fail(dialed.error().message());
    send_envelope(*conn, msg::net_dialed_reply(dialed->conn_id, dialed->remote_id_hex, std::nullopt, true,
                                               host->remote_addr(dialed->conn_id)));
    return Handled::done();
  }
  const uint64_t op_id = *req->op_id;
  // The result tells whether the op_id had been applied before. A first request yields false and
  // is answered with applied_now true; a repeat yields true, dials nothing and is answered with
  // applied_now false.
  auto already = broker.effects().run(0, op_id, effect::EffectKind::NetDial,
                                      [&] { return net_dial_effect(*host, op_id, *addr); });
  if (!already) return Handled::fail(fmt::format("net-dial failed: {}", already.error().message()));
  // Both outcomes read the id from the host, because on a repeat the callback did not run and no
  // fresh dial result exists.
  auto conn_id = host->dialed_by_op(op_id);
  if (!conn_id) return Handled::fail(std::string(kDialGone));
  auto remote = host->conn_info(*conn_id);
  if (!remote) return Handled::fail("dialed connection missing from the conn table");
  send_envelope(*conn,
                msg::net_dialed_reply(*conn_id, *remote, op_id, !*already, host->remote_addr(*conn_id)));
  return Handled::done();
}

Handled handle_net_dial_loopback(Broker& broker, frame::Envelope, const ConnWriterPtr& conn) {
  const auto& host = broker.net();
  if (!host) return no_host();
  // Carries no op_id, so a repeated request dials again. The reply has a null remote address.
  auto dialed = host->dial_loopback();
  send_envelope(*conn,
                msg::net_dialed_reply(dialed.conn_id, dialed.remote_id_hex, std::nullopt, true, nullptr));
  return Handled::done();
}

// The pairing code is a secret for the length of one ceremony: both copies of it this handler holds
// (the decoded request and the envelope's payload) are wiped when it returns, on every path.
namespace {
// Uses sodium_memzero because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe_text(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}
}  // namespace

Handled handle_pair_join(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = read<msg::PairJoinReq>(request, msg::kind::kPairJoin);
  // Declared after req, so it is destroyed first, while both strings it refers to still exist. It
  // must stay above the first return to cover the failure paths too.
  struct WipeCode {
    frame::Envelope& request;
    tl::expected<msg::PairJoinReq, Handled>& req;
    ~WipeCode() {
      if (req) wipe_text(req->code);
      // Decoding may have failed on a payload of another shape, so the type is checked before the
      // lookup.
      if (request.payload.is_object()) {
        auto it = request.payload.find("code");
        // get_ref reaches the string inside the JSON value; a plain get would return a copy and
        // leave the original in memory.
        if (it != request.payload.end() && it->is_string()) wipe_text(it->get_ref<std::string&>());
      }
    }
  } wipe{request, req};
  if (!req) return req.error();
  const auto& host = broker.net();
  if (!host) return no_host();
  // Stays empty when the client names no responder, and is passed to the host that way.
  std::optional<endpoint_addr::EndpointAddr> responder;
  if (req->responder_addr) {
    auto addr = endpoint_addr::from_json(*req->responder_addr);
    if (!addr) return Handled::fail(fmt::format("bad pair-join responder_addr: {}", addr.error().message()));
    responder = std::move(*addr);
  }
  auto joined = host->pair_join(req->subnet, req->code, responder);
  // A failed pairing is an answer with its class, not an error envelope.
  auto reply = joined ? msg::PairJoinReply{true, std::nullopt, std::nullopt, std::move(*joined)}
                      : msg::PairJoinReply::failed(joined.error());
  send_envelope(*conn, msg::envelope(msg::kind::kPairJoined, reply));
  return Handled::done();
}

Handled handle_net_stream_open(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = read<msg::NetStreamOpenReq>(request, msg::kind::kNetStreamOpen);
  if (!req) return req.error();
  const auto& host = broker.net();
  if (!host) return disabled();

  if (!req->op_id) {
    auto stream = host->open_stream(req->conn_id);
    if (!stream) return Handled::fail(stream.error().message());
    send_envelope(*conn, net_stream_opened_reply(*stream, req->conn_id, std::nullopt, true));
    return Handled::done();
  }
  const uint64_t op_id = *req->op_id;
  // Journalled with scope 0 and kind NetSend, the same as a stream send, so an open and a later
  // send need different op_ids.
  auto already = broker.effects().run(0, op_id, effect::EffectKind::NetSend,
                                      [&] { return net_stream_open_effect(*host, req->conn_id, op_id); });
  if (!already) return Handled::fail(fmt::format("net-stream-open failed: {}", already.error().message()));
  auto stream = host->opened_by_op(op_id);
  if (!stream) return Handled::fail(std::string(kOpenGone));
  send_envelope(*conn, net_stream_opened_reply(*stream, req->conn_id, op_id, !*already));
  return Handled::done();
}

Handled handle_net_stream_send(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = read<msg::NetStreamSendReq>(request, msg::kind::kNetStreamSend);
  if (!req) return req.error();
  // Decoded before the host check and the journal, so bad base64 is reported even without a host
  // and leaves the op_id unused.
  auto bytes = base64::decode(req->data_b64);
  if (!bytes) return Handled::fail(fmt::format("bad net-stream-send base64: {}", bytes.error().message()));
  const auto& host = broker.net();
  if (!host) return disabled();

  // On this path a successful send writes no envelope here; only a send with an op_id is answered
  // with kNetSent.
  if (!req->op_id) {
    if (auto sent = host->send(req->stream_id, *bytes, req->finish); !sent) {
      return Handled::fail(sent.error().message());
    }
    return Handled::done();
  }
  auto already = broker.effects().run(0, *req->op_id, effect::EffectKind::NetSend, [&] {
    return net_stream_send_effect(*host, req->stream_id, *bytes, req->finish);
  });
  if (!already) return Handled::fail(fmt::format("net-stream-send failed: {}", already.error().message()));
  send_envelope(*conn,
                msg::envelope(msg::kind::kNetSent, msg::NetSent{req->stream_id, *req->op_id, !*already}));
  return Handled::done();
}

Handled handle_net_streams(Broker& broker, frame::Envelope, const ConnWriterPtr& conn) {
  const auto& host = broker.net();
  if (!host) return disabled();
  send_envelope(*conn,
                msg::envelope(msg::kind::kNetStreamsReply, msg::NetStreamsReply{host->list_streams()}));
  return Handled::done();
}

Handled handle_net_stream_subscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = read<msg::NetStreamSubscribeReq>(request, msg::kind::kNetStreamSubscribe);
  if (!req) return req.error();
  const auto& host = broker.net();
  if (!host) return disabled();

  IoResult<void> subscribed;
  if (wedge_trace_enabled()) {
    const auto entered = std::chrono::steady_clock::now();
    // flush_output adds one to this counter per batch while tracing is on, whatever the session.
    // Readings of 5000 on entry and 5012 on exit mean 12 output batches were appended while the
    // subscription was being made.
    const uint64_t enter_appends = counters().drain_appends.load();
    subscribed = host->subscribe_stream(req->stream_id, conn, req->from_seq);
    const uint64_t exit_appends = counters().drain_appends.load();
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - entered);
    diag::line(
        fmt::format("WEDGE_TRACE net_stream_subscribe stream={} enter_appends={} exit_appends={} "
                    "subscribe_stream_us={} ok={}",
                    req->stream_id, enter_appends, exit_appends, took.count(), subscribed.has_value()));
  } else {
    subscribed = host->subscribe_stream(req->stream_id, conn, req->from_seq);
  }
  if (!subscribed) return Handled::fail(subscribed.error().message());
  // Hands the stream id to the caller; drop_net_subscriptions needs such ids when the connection
  // closes.
  return Handled::stream(req->stream_id);
}

Handled handle_net_presence_subscribe(Broker& broker, frame::Envelope request, const ConnWriterPtr& conn) {
  auto req = read<msg::NetPresenceSubscribeReq>(request, msg::kind::kNetPresenceSubscribe);
  if (!req) return req.error();
  const auto& host = broker.net();
  if (!host) return disabled();
  host->subscribe_presence(conn, req->from_seq);
  return Handled::presence();
}

Handled handle_brain_restart(Broker& broker, frame::Envelope, const ConnWriterPtr& conn) {
  bool honored = false;
  // The flag is raised before the reply goes out, so a client that reads honored true knows the
  // restart was already signalled. With no flag installed the answer is honored false, not a
  // failure.
  if (auto flag = broker.restart_signal()) {
    flag->store(true, std::memory_order_seq_cst);
    honored = true;
  }
  send_envelope(*conn, msg::envelope(msg::kind::kBrainRestarted, msg::BrainRestarted{honored}));
  return Handled::done();
}

void drop_net_subscriptions(Broker& broker, const ConnWriterPtr& conn, const std::vector<uint64_t>& streams,
                            bool presence) {
  const auto& host = broker.net();
  // Without a host the subscribe handlers refuse, so there is nothing to remove.
  if (!host) return;
  for (uint64_t stream_id : streams) (void)host->drop_stream_subscriber(stream_id, *conn);
  if (presence) host->drop_presence_subscriber(*conn);
}

}  // namespace zor::broker

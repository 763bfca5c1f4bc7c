// Payload records, base64 and the text rules from arbitrary bytes. Every record that reads must
// write a value that reads back and writes the same text again; base64 that decodes must be the
// one canonical encoding of its bytes; the text functions must not fail on any input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/ipc/msg.hpp"
#include "proto/base64.hpp"
#include "proto/endpoint_id.hpp"
#include "proto/envelope.hpp"

namespace {

using zor::fields::Json;

template <class R>
void round_trip(const Json& v) {
  auto r = zor::fields::from_json<R>(v);
  if (!r) return;
  std::string once = zor::fields::dump(zor::fields::to_json(*r));
  auto again = zor::fields::from_text<R>(once);
  if (!again) __builtin_trap();
  if (zor::fields::dump(zor::fields::to_json(*again)) != once) __builtin_trap();
}

template <class... R>
void round_trip_all(const Json& v) {
  (round_trip<R>(v), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace m = zor::msg;
  if (auto v = zor::fields::parse(text)) {
    round_trip_all<m::SpawnReq, m::Spawned, m::InputReq, m::AppliedEvent, m::ResizeReq, m::SizeEvent,
                   m::KillReq, m::SubscribeReq, m::SubscribedReply, m::UnsubscribeReq, m::OutputEvent,
                   m::ExitEvent, m::DisplacedEvent, m::ViewerEvictedEvent, m::ErrorEvent, m::SessionsReply,
                   m::SessionInfo, m::EndpointInputReq, m::NetStatusReply, m::NetDialReq, m::NetDialed,
                   m::NetStreamOpenReq, m::NetStreamOpened, m::NetStreamSendReq, m::NetSent,
                   m::NetStreamsReply, m::NetStreamInfo, m::NetStreamData, m::NetStreamEof,
                   m::NetStreamSubscribeReq, m::NetPresenceSubscribeReq, m::NetPresenceEvent, m::PairJoinReq,
                   m::PairJoinReply, m::DriveClearReq>(*v);
    (void)zor::fields::dump_pretty(*v);
  }
  (void)zor::fields::from_text_unique<m::SessionsReply>(text);
  if (auto bytes = zor::base64::decode(text)) {
    if (zor::base64::encode(*bytes) != text) __builtin_trap();
  }
  (void)zor::endpoint_id::validate(text);
  auto blocks = zor::envelope::split_context_blocks(text);
  if (!blocks.live && !blocks.project) __builtin_trap();
  // Line breaks in a body become "<br>"; type and attribute values keep theirs (only & < > " are
  // entities there), so only the body is held to one line.
  (void)zor::envelope::render_event(text, {{"from", std::string(text)}}, text);
  std::string block = zor::envelope::render_event("t", {}, text);
  if (block.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  return 0;
}

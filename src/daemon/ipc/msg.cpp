/*
 * Maps the socket's request, reply and event records to JSON and builds envelopes that carry them.
 * Each record has a table tying wire keys to members, and the records layer works from that table,
 * so a member left out of it never reaches the wire. The envelope builders near the end put a
 * record under its kind, and the result still has to be framed by the codec. output_frame is the
 * exception: it writes header, envelope and payload straight into one buffer, so it must stay in
 * step with the tables.
 */
#include "daemon/ipc/msg.hpp"

#include <fmt/format.h>

#include "daemon/ipc/codec.hpp"
#include "proto/base64.hpp"

namespace zor::msg {

using fields::field;
using fields::Need;
using fields::Table;
using fields::Write;

// Field rules in the tables below: a plain member without Need::Default is required; an optional
// member reads a missing key or null as absent and is written as null (Write::Always) or left out
// (Write::OmitEmpty); Need::Default keeps the member's initial value when the key is missing.

const Table<SpawnReq>& SpawnReq::table() {
  // Each table in this namespace is made this way: a function-local static is initialized once
  // even when threads race to the first call, and the object is never deleted, so no exit-time
  // destructor can pull it from under a late reader. The smallest request that decodes has
  // program, rows and cols; args and endpoint are still written when they hold their initial
  // values, while the last three keys are left out when empty.
  static const auto& t = *new Table<SpawnReq>(
      "SpawnReq",
      {
          field("program", &SpawnReq::program),
          field("args", &SpawnReq::args, Need::Default),
          field("rows", &SpawnReq::rows),
          field("cols", &SpawnReq::cols),
          field("endpoint", &SpawnReq::endpoint, Need::Default),
          field("cwd", &SpawnReq::cwd, Need::Default, Write::OmitEmpty),
          field("env", &SpawnReq::env, Need::Default, Write::OmitEmpty),
          field("translation_binary", &SpawnReq::translation_binary, Need::Default, Write::OmitEmpty),
      });
  return t;
}

// Both keys are plain required fields with no Need::Default, so a reply lacking either one is not
// filled in with an initial value.
const Table<Spawned>& Spawned::table() {
  static const auto& t = *new Table<Spawned>("Spawned", {
                                               field("session_id", &Spawned::session_id),
                                               field("pid", &Spawned::pid),
                                           });
  return t;
}

// The input travels as base64 because a JSON string holds Unicode text and could not carry
// arbitrary bytes. Without op_id or ack the request still decodes: op_id is then absent and ack
// keeps its initial value.
const Table<InputReq>& InputReq::table() {
  static const auto& t = *new Table<InputReq>("InputReq",
                                 {
                                     field("session_id", &InputReq::session_id),
                                     field("data_b64", &InputReq::data_b64),
                                     field("op_id", &InputReq::op_id, Need::Default, Write::OmitEmpty),
                                     field("ack", &InputReq::ack, Need::Default),
                                 });
  return t;
}

// op_id has no Need::Default here, although InputReq may leave its own out. applied_now may be
// missing when read, but it is written whether true or false.
const Table<AppliedEvent>& AppliedEvent::table() {
  static const auto& t = *new Table<AppliedEvent>("AppliedEvent",
                                     {
                                         field("session_id", &AppliedEvent::session_id),
                                         field("op_id", &AppliedEvent::op_id),
                                         field("applied_now", &AppliedEvent::applied_now, Need::Default),
                                     });
  return t;
}

// Carries the same three keys as SizeEvent, so the payloads look alike and only the envelope's
// kind tells a request to resize from a report of the size.
const Table<ResizeReq>& ResizeReq::table() {
  static const auto& t = *new Table<ResizeReq>("ResizeReq", {
                                                   field("session_id", &ResizeReq::session_id),
                                                   field("rows", &ResizeReq::rows),
                                                   field("cols", &ResizeReq::cols),
                                               });
  return t;
}

// A change to these keys does not carry over to ResizeReq; the two tables are independent even
// though they list the same names.
const Table<SizeEvent>& SizeEvent::table() {
  static const auto& t = *new Table<SizeEvent>("SizeEvent", {
                                                   field("session_id", &SizeEvent::session_id),
                                                   field("rows", &SizeEvent::rows),
                                                   field("cols", &SizeEvent::cols),
                                               });
  return t;
}

// The payload is a lone session_id, the same shape as UnsubscribeReq and ViewerEvictedEvent.
// Reading it under the wrong kind would therefore succeed, so dispatch must go by the envelope's
// kind.
const Table<KillReq>& KillReq::table() {
  static const auto& t = *new Table<KillReq>("KillReq", {field("session_id", &KillReq::session_id)});
  return t;
}

// The starting point has to be stated: from_seq has no default. A payload of session_id 7 and
// from_seq 0 is enough, with intent keeping its initial value; by is left out on writing when
// empty.
const Table<SubscribeReq>& SubscribeReq::table() {
  static const auto& t = *new Table<SubscribeReq>("SubscribeReq",
                                     {
                                         field("session_id", &SubscribeReq::session_id),
                                         field("from_seq", &SubscribeReq::from_seq),
                                         field("intent", &SubscribeReq::intent, Need::Default),
                                         field("by", &SubscribeReq::by, Need::Default, Write::OmitEmpty),
                                     });
  return t;
}

namespace outcome {

// An outcome without data has an empty table, as its tag alone identifies it. The text "variant
// SubscribeOutcome::Controller" is the table's own name and not a key on the wire.
const Table<Controller>& Controller::table() {
  static const auto& t = *new Table<Controller>("variant SubscribeOutcome::Controller", {});
  return t;
}
const Table<Viewer>& Viewer::table() {
  static const auto& t = *new Table<Viewer>("variant SubscribeOutcome::Viewer", {});
  return t;
}
// The one outcome here that carries data. Since SubscribedReply flattens its outcome, this by key
// ends up at the top level of the reply's payload.
const Table<BusyControlled>& BusyControlled::table() {
  static const auto& t = *new Table<BusyControlled>("variant SubscribeOutcome::BusyControlled",
                                       {field("by", &BusyControlled::by)});
  return t;
}
const Table<TookControl>& TookControl::table() {
  static const auto& t = *new Table<TookControl>("variant SubscribeOutcome::TookControl", {});
  return t;
}

}  // namespace outcome

// flatten puts the outcome's keys beside session_id instead of under a key of their own. A
// BusyControlled reply thus has session_id, role and by in one object, where role is the tag named
// in the SubscribeOutcome codec at the end. An outcome field must not be called session_id or
// role, or it would clash with those keys.
const Table<SubscribedReply>& SubscribedReply::table() {
  static const auto& t = *new Table<SubscribedReply>("SubscribedReply",
                                        {
                                            field("session_id", &SubscribedReply::session_id),
                                            fields::flatten(&SubscribedReply::outcome),
                                        },
                                        /*positional=*/false);
  return t;
}

const Table<UnsubscribeReq>& UnsubscribeReq::table() {
  static const auto& t = *new Table<UnsubscribeReq>("UnsubscribeReq", {field("session_id", &UnsubscribeReq::session_id)});
  return t;
}

// output_frame spells out these three keys by hand in this order. Adding, renaming or moving a
// field here needs the same change there, or the two ways of building an output event will produce
// different bytes.
const Table<OutputEvent>& OutputEvent::table() {
  static const auto& t = *new Table<OutputEvent>("OutputEvent", {
                                                       field("session_id", &OutputEvent::session_id),
                                                       field("seq", &OutputEvent::seq),
                                                       field("data_b64", &OutputEvent::data_b64),
                                                   });
  return t;
}

// code has no Write::OmitEmpty, so its key is present in each event written from this table.
const Table<ExitEvent>& ExitEvent::table() {
  static const auto& t = *new Table<ExitEvent>("ExitEvent", {
                                                   field("session_id", &ExitEvent::session_id),
                                                   field("code", &ExitEvent::code),
                                               });
  return t;
}

// by is listed without Write::OmitEmpty, unlike in SubscribeReq, so the key goes out even when the
// name is an empty string.
const Table<DisplacedEvent>& DisplacedEvent::table() {
  static const auto& t = *new Table<DisplacedEvent>("DisplacedEvent", {
                                                             field("session_id", &DisplacedEvent::session_id),
                                                             field("by", &DisplacedEvent::by),
                                                         });
  return t;
}

// Names only the session; unlike DisplacedEvent it has no by key, so a receiver can't learn from
// it who caused the eviction.
const Table<ViewerEvictedEvent>& ViewerEvictedEvent::table() {
  static const auto& t = *new Table<ViewerEvictedEvent>("ViewerEvictedEvent",
                                           {field("session_id", &ViewerEvictedEvent::session_id)});
  return t;
}

const Table<ErrorEvent>& ErrorEvent::table() {
  static const auto& t = *new Table<ErrorEvent>("ErrorEvent", {field("message", &ErrorEvent::message)});
  return t;
}

// A record lacking endpoint or resume_seq still decodes, with both keeping their initial values.
// controller_by has neither Need::Default nor Write::OmitEmpty, so its key is written for each
// session.
const Table<SessionInfo>& SessionInfo::table() {
  static const auto& t = *new Table<SessionInfo>("SessionInfo",
                                    {
                                        field("session_id", &SessionInfo::session_id),
                                        field("endpoint", &SessionInfo::endpoint, Need::Default),
                                        field("resume_seq", &SessionInfo::resume_seq, Need::Default),
                                        field("controller_by", &SessionInfo::controller_by),
                                    });
  return t;
}

// A reply without the key is accepted, and an empty result is still written with its key, because
// the field has Need::Default but no Write::OmitEmpty.
const Table<SessionsReply>& SessionsReply::table() {
  static const auto& t = *new Table<SessionsReply>("SessionsReply",
                                      {field("sessions", &SessionsReply::sessions, Need::Default)});
  return t;
}

// Addresses its target by endpoint where InputReq uses session_id, and has no op_id or ack, so a
// sender can't tag this input the way it can tag an InputReq.
const Table<EndpointInputReq>& EndpointInputReq::table() {
  static const auto& t = *new Table<EndpointInputReq>("EndpointInputReq",
                                         {
                                             field("endpoint", &EndpointInputReq::endpoint),
                                             field("data_b64", &EndpointInputReq::data_b64),
                                         });
  return t;
}

// delivered is required, so a missing key is an error and can't pass for false. The applied_now
// fields elsewhere are more lenient and fall back to their initial value.
const Table<EndpointInjected>& EndpointInjected::table() {
  static const auto& t = *new Table<EndpointInjected>("EndpointInjected",
                                         {
                                             field("endpoint", &EndpointInjected::endpoint),
                                             field("delivered", &EndpointInjected::delivered),
                                         });
  return t;
}

// honored is required for the same reason as delivered above: a reply that doesn't state the
// result must not decode as one that does.
const Table<BrainRestarted>& BrainRestarted::table() {
  static const auto& t = *new Table<BrainRestarted>("BrainRestarted", {field("honored", &BrainRestarted::honored)});
  return t;
}

// Only enabled is required, so a payload with nothing but enabled set to false is a complete
// reply. On writing, node_id_hex disappears when empty, while addr and conn_count are always
// written.
const Table<NetStatusReply>& NetStatusReply::table() {
  static const auto& t = *new Table<NetStatusReply>(
      "NetStatusReply",
      {
          field("enabled", &NetStatusReply::enabled),
          field("node_id_hex", &NetStatusReply::node_id_hex, Need::Default, Write::OmitEmpty),
          field("addr", &NetStatusReply::addr, Need::Default),
          field("conn_count", &NetStatusReply::conn_count, Need::Default),
      });
  return t;
}

// addr is required here, though the addr of NetStatusReply may be missing: a status can lack an
// address, but a dial request has to name one.
const Table<NetDialReq>& NetDialReq::table() {
  static const auto& t = *new Table<NetDialReq>("NetDialReq",
                                   {
                                       field("addr", &NetDialReq::addr),
                                       field("op_id", &NetDialReq::op_id, Need::Default, Write::OmitEmpty),
                                   });
  return t;
}

// op_id is optional and left out when the caller passes none, so a reader must be ready for a
// reply without it. remote_addr may be missing too and then keeps its initial value.
const Table<NetDialed>& NetDialed::table() {
  static const auto& t = *new Table<NetDialed>("NetDialed",
                                  {
                                      field("conn_id", &NetDialed::conn_id),
                                      field("remote_id_hex", &NetDialed::remote_id_hex),
                                      field("op_id", &NetDialed::op_id, Need::Default, Write::OmitEmpty),
                                      field("applied_now", &NetDialed::applied_now, Need::Default),
                                      field("remote_addr", &NetDialed::remote_addr, Need::Default),
                                  });
  return t;
}

// Only conn_id is needed to decode; op_id is absent from the written payload when unset, not sent
// as null.
const Table<NetStreamOpenReq>& NetStreamOpenReq::table() {
  static const auto& t = *new Table<NetStreamOpenReq>(
      "NetStreamOpenReq", {
                              field("conn_id", &NetStreamOpenReq::conn_id),
                              field("op_id", &NetStreamOpenReq::op_id, Need::Default, Write::OmitEmpty),
                          });
  return t;
}

// Returns both ids: stream_id is what NetStreamSendReq and NetStreamSubscribeReq take, while
// conn_id repeats the key that NetStreamOpenReq used.
const Table<NetStreamOpened>& NetStreamOpened::table() {
  static const auto& t = *new Table<NetStreamOpened>(
      "NetStreamOpened", {
                             field("stream_id", &NetStreamOpened::stream_id),
                             field("conn_id", &NetStreamOpened::conn_id),
                             field("op_id", &NetStreamOpened::op_id, Need::Default, Write::OmitEmpty),
                             field("applied_now", &NetStreamOpened::applied_now, Need::Default),
                         });
  return t;
}

// data_b64 stays required even when finish is set, so a request that sends no bytes must still
// include the key. A missing finish keeps its initial value.
const Table<NetStreamSendReq>& NetStreamSendReq::table() {
  static const auto& t = *new Table<NetStreamSendReq>(
      "NetStreamSendReq", {
                              field("stream_id", &NetStreamSendReq::stream_id),
                              field("data_b64", &NetStreamSendReq::data_b64),
                              field("op_id", &NetStreamSendReq::op_id, Need::Default, Write::OmitEmpty),
                              field("finish", &NetStreamSendReq::finish, Need::Default),
                          });
  return t;
}

// op_id is not omitted here as it is in NetDialed and NetStreamOpened, so code that writes this
// record always emits the key, even though NetStreamSendReq may come without one.
const Table<NetSent>& NetSent::table() {
  static const auto& t = *new Table<NetSent>("NetSent", {
                                               field("stream_id", &NetSent::stream_id),
                                               field("op_id", &NetSent::op_id),
                                               field("applied_now", &NetSent::applied_now, Need::Default),
                                           });
  return t;
}

// The ids and next_seq must be present; the two flags may be missing and then keep their initial
// values, but are written either way.
const Table<NetStreamInfo>& NetStreamInfo::table() {
  static const auto& t = *new Table<NetStreamInfo>(
      "NetStreamInfo", {
                           field("stream_id", &NetStreamInfo::stream_id),
                           field("conn_id", &NetStreamInfo::conn_id),
                           field("remote_id_hex", &NetStreamInfo::remote_id_hex),
                           field("next_seq", &NetStreamInfo::next_seq),
                           field("finished", &NetStreamInfo::finished, Need::Default),
                           field("initiated_locally", &NetStreamInfo::initiated_locally, Need::Default),
                       });
  return t;
}

// Follows the SessionsReply rule: a missing streams key is accepted on reading, and an empty
// result is still written with its key.
const Table<NetStreamsReply>& NetStreamsReply::table() {
  static const auto& t = *new Table<NetStreamsReply>("NetStreamsReply",
                                        {field("streams", &NetStreamsReply::streams, Need::Default)});
  return t;
}

// Has the shape of OutputEvent with stream_id in place of session_id, so a payload of one kind
// fails to decode as the other on the missing id.
const Table<NetStreamData>& NetStreamData::table() {
  static const auto& t = *new Table<NetStreamData>("NetStreamData", {
                                                           field("stream_id", &NetStreamData::stream_id),
                                                           field("seq", &NetStreamData::seq),
                                                           field("data_b64", &NetStreamData::data_b64),
                                                       });
  return t;
}

// The key is next_seq, not the seq of NetStreamData, so an end marker can't decode as a data event
// even if the kinds were mixed up.
const Table<NetStreamEof>& NetStreamEof::table() {
  static const auto& t = *new Table<NetStreamEof>("NetStreamEof", {
                                                         field("stream_id", &NetStreamEof::stream_id),
                                                         field("next_seq", &NetStreamEof::next_seq),
                                                     });
  return t;
}

// As with SubscribeReq, from_seq has no default and the subscriber must say where to start.
const Table<NetStreamSubscribeReq>& NetStreamSubscribeReq::table() {
  static const auto& t = *new Table<NetStreamSubscribeReq>("NetStreamSubscribeReq",
                                              {
                                                  field("stream_id", &NetStreamSubscribeReq::stream_id),
                                                  field("from_seq", &NetStreamSubscribeReq::from_seq),
                                              });
  return t;
}

// There is no id to choose by: a position in the presence sequence is the whole request.
const Table<NetPresenceSubscribeReq>& NetPresenceSubscribeReq::table() {
  static const auto& t = *new Table<NetPresenceSubscribeReq>("NetPresenceSubscribeReq",
                                                {field("from_seq", &NetPresenceSubscribeReq::from_seq)});
  return t;
}

// This kind is a payload field and separate from the envelope's kind, which net_presence_event
// sets. The two keys sit at different levels of the JSON, so they don't collide.
const Table<NetPresenceEvent>& NetPresenceEvent::table() {
  static const auto& t = *new Table<NetPresenceEvent>("NetPresenceEvent",
                                         {
                                             field("seq", &NetPresenceEvent::seq),
                                             field("kind", &NetPresenceEvent::kind),
                                             field("conn_id", &NetPresenceEvent::conn_id),
                                             field("remote_id_hex", &NetPresenceEvent::remote_id_hex),
                                         });
  return t;
}

// subnet and code are required; responder_addr is left out when unset, so the receiver sees no key
// instead of an empty address.
const Table<PairJoinReq>& PairJoinReq::table() {
  static const auto& t = *new Table<PairJoinReq>("PairJoinReq", {
                                                       field("subnet", &PairJoinReq::subnet),
                                                       field("code", &PairJoinReq::code),
                                                       field("responder_addr", &PairJoinReq::responder_addr,
                                                             Need::Default, Write::OmitEmpty),
                                                   });
  return t;
}

// These strings go out under the class key of PairJoinReply, so changing one changes what peers
// receive. The switch has no default case, which lets the compiler warn when a new Kind is not
// handled.
std::string_view PairJoinError::class_name() const {
  switch (kind_) {
    case Kind::NoSeedHolder:
      return "no-seed-holder";
    case Kind::WrongCode:
      return "wrong-code";
    case Kind::RateLimited:
      return "rate-limited";
    case Kind::UnknownSubnet:
      return "unknown-subnet";
    case Kind::ClockSkew:
      return "clock-skew";
    case Kind::Other:
      return "other";
  }
  // Reached only if kind_ holds a value outside the enumerators; it keeps the function from
  // running off its end without a return.
  return "other";
}

// text_ changes meaning with the kind: a detail for NoSeedHolder, the subnet's name for
// UnknownSubnet and the whole message for Other. WrongCode and ClockSkew use fixed text and ignore
// it.
std::string PairJoinError::message() const {
  switch (kind_) {
    case Kind::NoSeedHolder:
      return fmt::format("no seed-holder found: {}", text_);
    case Kind::WrongCode:
      return "pairing confirmation failed (wrong code?)";
    case Kind::RateLimited:
      // The test is for presence, not size: 30 gives "retry in 30s" and a stored 0 still gives
      // "retry in 0s". Without a value the same kind reports a busy responder, so the rate-limited
      // class covers both cases.
      if (retry_after_secs_) return fmt::format("rate-limited \u2014 retry in {}s", *retry_after_secs_);
      return "responder busy with another ceremony";
    case Kind::UnknownSubnet:
      return fmt::format("responder holds no subnet '{}'", text_);
    case Kind::ClockSkew:
      return "TOTP step rejected \u2014 check this machine's clock";
    case Kind::Other:
      return text_;
  }
  return text_;
}

// The two empty optionals are dropped on writing, so joining "home" sends just ok as true and
// detail as "joined subnet 'home'".
PairJoinReply PairJoinReply::joined(std::string_view subnet) {
  return PairJoinReply{true, std::nullopt, std::nullopt, fmt::format("joined subnet '{}'", subnet)};
}

// Sends the failure twice, as a fixed class for programs to test and as readable detail. The retry
// delay is copied over separately, so a client need not parse it out of the text.
PairJoinReply PairJoinReply::failed(const PairJoinError& e) {
  return PairJoinReply{false, std::string(e.class_name()), e.retry_after_secs(), e.message()};
}

// The member is class_ because class is a C++ keyword, while the wire key stays "class". Only ok
// is required on reading, and a failure without a retry delay simply lacks that key.
const Table<PairJoinReply>& PairJoinReply::table() {
  static const auto& t = *new Table<PairJoinReply>(
      "PairJoinReply",
      {
          field("ok", &PairJoinReply::ok),
          field("class", &PairJoinReply::class_, Need::Default, Write::OmitEmpty),
          field("retry_after_secs", &PairJoinReply::retry_after_secs, Need::Default, Write::OmitEmpty),
          field("detail", &PairJoinReply::detail, Need::Default),
      });
  return t;
}

// The callers fill this record by position, owner first and then shell_id. Both are strings, so
// swapping the members would still compile but would send each value under the other's key.
const Table<DriveClearReq>& DriveClearReq::table() {
  static const auto& t = *new Table<DriveClearReq>("DriveClearReq", {
                                                           field("owner", &DriveClearReq::owner),
                                                           field("shell_id", &DriveClearReq::shell_id),
                                                       });
  return t;
}

// Must keep the same keys and order as DriveClearReq: hubclient::clear relies on the two payloads
// being identical apart from the envelope's kind.
const Table<TunnelClearReq>& TunnelClearReq::table() {
  static const auto& t = *new Table<TunnelClearReq>("TunnelClearReq", {
                                                             field("owner", &TunnelClearReq::owner),
                                                             field("shell_id", &TunnelClearReq::shell_id),
                                                         });
  return t;
}

// Rows come before cols, as in the record. Both are uint16_t, so arguments passed the wrong way
// round are not caught by the compiler.
frame::Envelope size_event(uint64_t session_id, uint16_t rows, uint16_t cols) {
  return envelope(kind::kSize, SizeEvent{session_id, rows, cols});
}

// Base64 turns 3 bytes into 4 symbols, so a body at the 16,777,216-byte limit holds fewer than
// 12,582,912 raw bytes once the surrounding JSON is counted.
frame::Envelope output_event(uint64_t session_id, uint64_t seq, std::string_view bytes) {
  return envelope(kind::kOutput, OutputEvent{session_id, seq, base64::encode(bytes)});
}

// Gives in one buffer what encode_frame would give for output_event with the same arguments,
// without building a Json value, a base64 string and a separate body on the way. Unlike the other
// builders it returns a finished frame, header included, so the result must not be framed again.
std::string output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes) {
  // The records layer writes this envelope's fields in this order with no white space; the numbers
  // are plain decimals and neither the kind nor base64 symbols need escaping.
  const std::string head =
      fmt::format(R"({{"protocol_version":{},"kind":"{}","payload":{{"session_id":{},"seq":{},"data_b64":")",
                  frame::kProtocolVersion, kind::kOutput, session_id, seq);
  // The head ends with the opening quote of data_b64; this closes that string, then the payload
  // object, then the envelope.
  constexpr std::string_view kTail = R"("}})";
  // The length stands in front of the body, so it has to be known before encoding. Three input
  // bytes, for example, take 4 symbols and make the body head.size() + 4 + 3 bytes long.
  const size_t b64 = base64::encoded_size(bytes.size());
  const size_t body = head.size() + b64 + kTail.size();
  std::string out(codec::kHeaderSize + body, '\0');
  codec::put_header(out.data(), static_cast<uint32_t>(body));
  char* at = out.data() + codec::kHeaderSize;
  // std::copy returns the position after the last byte written, which is where the base64 text
  // begins.
  at = std::copy(head.begin(), head.end(), at);
  base64::encode_into(bytes, at);
  // at has not moved during the encoding, so the tail goes b64 bytes further on. This needs
  // encode_into to fill exactly the encoded_size computed above.
  std::copy(kTail.begin(), kTail.end(), at + b64);
  return out;
}

// Takes op_id as a plain number, so a caller holding an optional one must check that it is set
// before calling.
frame::Envelope applied_event(uint64_t session_id, uint64_t op_id, bool applied_now) {
  return envelope(kind::kApplied, AppliedEvent{session_id, op_id, applied_now});
}

frame::Envelope viewer_evicted_event(uint64_t session_id) {
  return envelope(kind::kViewerEvicted, ViewerEvictedEvent{session_id});
}

frame::Envelope displaced_event(uint64_t session_id, std::string_view by) {
  return envelope(kind::kDisplaced, DisplacedEvent{session_id, std::string(by)});
}

// remote_addr is passed on as ready-made JSON and moved into the record; its shape is not checked
// here. An op_id of std::nullopt leaves the key out of the payload.
frame::Envelope net_dialed_reply(uint64_t conn_id, std::string_view remote_id_hex,
                                 std::optional<uint64_t> op_id, bool applied_now, Json remote_addr) {
  return envelope(kind::kNetDialed,
                  NetDialed{conn_id, std::string(remote_id_hex), op_id, applied_now, std::move(remote_addr)});
}

// The outcome is taken by value and moved, so a BusyControlled name need not be copied again.
// Whichever alternative it holds decides the role tag and the extra keys.
frame::Envelope subscribed_reply(uint64_t session_id, SubscribeOutcome outcome) {
  return envelope(kind::kSubscribed, SubscribedReply{session_id, std::move(outcome)});
}

frame::Envelope net_stream_eof_event(uint64_t stream_id, uint64_t next_seq) {
  return envelope(kind::kNetStreamEof, NetStreamEof{stream_id, next_seq});
}

// Takes raw bytes and encodes them here; passing text that is already base64 would encode it
// twice.
frame::Envelope net_stream_data_event(uint64_t stream_id, uint64_t seq, std::string_view bytes) {
  return envelope(kind::kNetStreamData, NetStreamData{stream_id, seq, base64::encode(bytes)});
}

frame::Envelope endpoint_injected_event(std::string_view endpoint, bool delivered) {
  return envelope(kind::kEndpointInjected, EndpointInjected{std::string(endpoint), delivered});
}

// Takes the finished record, since the event has a kind of its own that the caller must set; the
// envelope's kind is fixed here.
frame::Envelope net_presence_event(const NetPresenceEvent& event) {
  return envelope(kind::kNetPresenceEvent, event);
}

}  // namespace zor::msg

namespace zor::fields {

// The role key carries the name of the alternative held. The names come from
// msg::kSubscribeOutcomeNames, so the strings on the wire are changed there and not in the outcome
// tables above.
const TaggedTable<msg::SubscribeOutcome>& Codec<msg::SubscribeOutcome>::table() {
  static const auto& t = *new TaggedTable<msg::SubscribeOutcome>(
      "SubscribeOutcome", "role", {msg::kSubscribeOutcomeNames.begin(), msg::kSubscribeOutcomeNames.end()});
  return t;
}

}  // namespace zor::fields

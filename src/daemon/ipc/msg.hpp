// The payload records of every kind on the local sockets, the kind strings, and the event builders
// that wrap a reply or event record into an Envelope. Records are plain values, read and written
// through their field tables; any thread may use them. Converting one of these records to JSON
// cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "daemon/ipc/frame.hpp"
#include "proto/fields.hpp"

namespace zor::msg {

using Json = fields::Json;

// ---- kinds -------------------------------------------------------------------------------------

namespace kind {
// Sent first on a connection: send_hello writes this kind and accept_hello refuses a first frame
// of any other. Both spell "hello" as a literal in transport.cpp, so a change here must be made
// there too.
inline constexpr std::string_view kHello = "hello";
// Requests on the broker socket.
inline constexpr std::string_view kSpawn = "spawn";
inline constexpr std::string_view kSubscribe = "subscribe";
inline constexpr std::string_view kUnsubscribe = "unsubscribe";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kResize = "resize";
inline constexpr std::string_view kKill = "kill";
inline constexpr std::string_view kNetStatus = "net-status";
inline constexpr std::string_view kNetDial = "net-dial";
inline constexpr std::string_view kNetDialLoopback = "net-dial-loopback";
inline constexpr std::string_view kPairJoin = "pair-join";
inline constexpr std::string_view kNetStreamOpen = "net-stream-open";
inline constexpr std::string_view kNetStreamSend = "net-stream-send";
inline constexpr std::string_view kNetStreams = "net-streams";
inline constexpr std::string_view kSessions = "sessions";
inline constexpr std::string_view kEndpointInput = "endpoint-input";
inline constexpr std::string_view kNetStreamSubscribe = "net-stream-subscribe";
inline constexpr std::string_view kNetPresenceSubscribe = "net-presence-subscribe";
inline constexpr std::string_view kBrainRestart = "brain-restart";
// Replies and events from the broker.
inline constexpr std::string_view kSpawned = "spawned";
inline constexpr std::string_view kSubscribed = "subscribed";
inline constexpr std::string_view kSessionsReply = "sessions-reply";
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kSize = "size";
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kExit = "exit";
inline constexpr std::string_view kDisplaced = "displaced";
// Spelled with an underscore, as are drive_clear and tunnel_clear, while the other compound kinds
// use hyphens. The string is what travels in the envelope, so both ends must agree on it exactly.
inline constexpr std::string_view kViewerEvicted = "viewer_evicted";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kNetStatusReply = "net-status-reply";
inline constexpr std::string_view kNetDialed = "net-dialed";
inline constexpr std::string_view kNetStreamOpened = "net-stream-opened";
inline constexpr std::string_view kNetSent = "net-sent";
inline constexpr std::string_view kNetStreamsReply = "net-streams-reply";
inline constexpr std::string_view kNetStreamData = "net-stream-data";
inline constexpr std::string_view kNetStreamEof = "net-stream-eof";
inline constexpr std::string_view kNetPresenceEvent = "net-presence-event";
inline constexpr std::string_view kPairJoined = "pair-joined";
// Absent from kBrainEvents, as is kBrainRestarted, so the brain client takes the pass-through path
// for both.
inline constexpr std::string_view kEndpointInjected = "endpoint-injected";
inline constexpr std::string_view kBrainRestarted = "brain-restarted";
// The seed socket and the hub sockets.
inline constexpr std::string_view kPing = "ping";
// The seed probe accepts no other answer to "ping". It compares against its own literal in
// seedmap.cpp, so the two spellings must stay equal.
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kDriveClear = "drive_clear";
inline constexpr std::string_view kTunnelClear = "tunnel_clear";

// The order in which the broker tests a request's kind.
inline constexpr std::array<std::string_view, 18> kBrokerRequests = {
    kSpawn,
    kSubscribe,
    kUnsubscribe,
    kInput,
    kResize,
    kKill,
    kNetStatus,
    kNetDial,
    kNetDialLoopback,
    kPairJoin,
    kNetStreamOpen,
    kNetStreamSend,
    kNetStreams,
    kSessions,
    kEndpointInput,
    kNetStreamSubscribe,
    kNetPresenceSubscribe,
    kBrainRestart,
};
// The order in which the brain client tests a received kind; any other kind is passed on as is.
inline constexpr std::array<std::string_view, 19> kBrainEvents = {
    kOutput,
    kSpawned,
    kExit,
    kSubscribed,
    kSize,
    kDisplaced,
    kViewerEvicted,
    kApplied,
    kNetStatusReply,
    kNetDialed,
    kNetStreamOpened,
    kNetSent,
    kNetStreamsReply,
    kSessionsReply,
    kPairJoined,
    kNetStreamData,
    kNetStreamEof,
    kNetPresenceEvent,
    kError,
};
}  // namespace kind

// The broker's answers to net requests when it was bound without a network host.
inline constexpr std::string_view kNetDisabledNoHost =
    "net disabled: this broker was bound without a network host";
// Also the opening words of kNetDisabledNoHost, so a test for this text as a prefix matches both
// answers, while a test for equality tells them apart.
inline constexpr std::string_view kNetDisabled = "net disabled";

// ---- session records ---------------------------------------------------------------------------

enum class AttachIntent { Viewer, Control, Take };
// Must follow the enumerator order: Viewer is 0 and the first name is "viewer", Take is 2 and the
// third is "take". The AttachIntent codec at the end of this header gets only the enum and this
// array, so nothing else ties a name to its value.
inline constexpr std::array<std::string_view, 3> kAttachIntentNames = {"viewer", "control", "take"};

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string endpoint;
  // Optional so that no directory given stays distinct from an empty path.
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> translation_binary;
  static const fields::Table<SpawnReq>& table();
};

struct Spawned {
  uint64_t session_id = 0;
  std::optional<uint32_t> pid;
  static const fields::Table<Spawned>& table();
};

struct InputReq {
  uint64_t session_id = 0;
  std::string data_b64;
  // Without a value the request names no operation, which is not the same as operation 0.
  // AppliedEvent holds a plain op_id, so there is an id to put in that event only when the request
  // brought one.
  std::optional<uint64_t> op_id;
  // The one flag in these records that starts out true: a request built in code asks for the
  // acknowledgement unless the sender clears it.
  bool ack = true;
  static const fields::Table<InputReq>& table();
};

struct AppliedEvent {
  uint64_t session_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  static const fields::Table<AppliedEvent>& table();
};

struct ResizeReq {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  static const fields::Table<ResizeReq>& table();
};

struct SizeEvent {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;
  static const fields::Table<SizeEvent>& table();
};

struct KillReq {
  uint64_t session_id = 0;
  static const fields::Table<KillReq>& table();
};

struct SubscribeReq {
  uint64_t session_id = 0;
  uint64_t from_seq = 0;
  // A request built without naming an intent asks for Control, not for Viewer, although Viewer is
  // the enum's zero value. A caller that only wants to watch must set it.
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;
  static const fields::Table<SubscribeReq>& table();
};

namespace outcome {
struct Controller {
  static const fields::Table<Controller>& table();
  // The alternatives without fields compare equal to themselves, so two SubscribeOutcome values
  // differ by which alternative they hold, and for BusyControlled also by its name. std::variant's
  // own == needs this operator on each alternative.
  friend bool operator==(const Controller&, const Controller&) = default;
};
struct Viewer {
  static const fields::Table<Viewer>& table();
  friend bool operator==(const Viewer&, const Viewer&) = default;
};
struct BusyControlled {
  std::string by;
  static const fields::Table<BusyControlled>& table();
  friend bool operator==(const BusyControlled&, const BusyControlled&) = default;
};
struct TookControl {
  static const fields::Table<TookControl>& table();
  friend bool operator==(const TookControl&, const TookControl&) = default;
};
}  // namespace outcome

// How a subscription was settled, tagged by "role" inside the SubscribedReply object.
using SubscribeOutcome =
    std::variant<outcome::Controller, outcome::Viewer, outcome::BusyControlled, outcome::TookControl>;
// In the order of the variant's alternatives, so that index() picks the name: BusyControlled is
// index 2 and the third entry is "busy_controlled". A new alternative needs its name at the same
// position.
inline constexpr std::array<std::string_view, 4> kSubscribeOutcomeNames = {"controller", "viewer",
                                                                           "busy_controlled", "took_control"};

struct SubscribedReply {
  uint64_t session_id = 0;
  // Starts as Controller, the variant's first alternative. A reply whose outcome was never set
  // therefore claims that control was granted, so fill it in on each path.
  SubscribeOutcome outcome;
  static const fields::Table<SubscribedReply>& table();
};

struct UnsubscribeReq {
  uint64_t session_id = 0;
  static const fields::Table<UnsubscribeReq>& table();
};

struct OutputEvent {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string data_b64;
  static const fields::Table<OutputEvent>& table();
};

struct ExitEvent {
  uint64_t session_id = 0;
  // Empty means that no exit code is known. It must not be read as 0, which is a code of its own.
  std::optional<int32_t> code;
  static const fields::Table<ExitEvent>& table();
};

struct DisplacedEvent {
  uint64_t session_id = 0;
  std::string by;
  static const fields::Table<DisplacedEvent>& table();
};

struct ViewerEvictedEvent {
  uint64_t session_id = 0;
  static const fields::Table<ViewerEvictedEvent>& table();
};

struct ErrorEvent {
  std::string message;
  static const fields::Table<ErrorEvent>& table();
};

struct SessionInfo {
  uint64_t session_id = 0;
  std::string endpoint;
  uint64_t resume_seq = 0;
  // Empty when no controller is named, as opposed to a controller whose name is the empty string.
  std::optional<std::string> controller_by;
  static const fields::Table<SessionInfo>& table();
};

struct SessionsReply {
  std::vector<SessionInfo> sessions;
  static const fields::Table<SessionsReply>& table();
};

struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
  static const fields::Table<EndpointInputReq>& table();
};

struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
  static const fields::Table<EndpointInjected>& table();
};

struct BrainRestarted {
  bool honored = false;
  static const fields::Table<BrainRestarted>& table();
};

// ---- peer network and pairing records ----------------------------------------------------------
// Fields of type Json hold endpoint address values as the peer endpoint library renders them;
// nothing here looks inside.

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  Json addr;
  uint64_t conn_count = 0;
  static const fields::Table<NetStatusReply>& table();
};

struct NetDialReq {
  Json addr;
  // Optional here and in NetDialed, so a dial without an id can be answered without inventing one.
  // NetSent differs: its op_id is a plain number and has no way to say that none was given.
  std::optional<uint64_t> op_id;
  static const fields::Table<NetDialReq>& table();
};

struct NetDialed {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;
  static const fields::Table<NetDialed>& table();
};

struct NetStreamOpenReq {
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  static const fields::Table<NetStreamOpenReq>& table();
};

struct NetStreamOpened {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  static const fields::Table<NetStreamOpened>& table();
};

struct NetStreamSendReq {
  uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool finish = false;
  static const fields::Table<NetStreamSendReq>& table();
};

struct NetSent {
  uint64_t stream_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;
  static const fields::Table<NetSent>& table();
};

struct NetStreamInfo {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
  static const fields::Table<NetStreamInfo>& table();
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
  static const fields::Table<NetStreamsReply>& table();
};

struct NetStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  // Base64 text, not raw bytes, and therefore longer than the chunk: 1000 bytes become 1336
  // characters, four for each started group of three.
  std::string data_b64;
  static const fields::Table<NetStreamData>& table();
};

struct NetStreamEof {
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;
  static const fields::Table<NetStreamEof>& table();
};

struct NetStreamSubscribeReq {
  uint64_t stream_id = 0;
  // The first seq wanted, not the last one seen. A client whose feed wrote the event with seq 4
  // goes on from 5, which is the next_seq that Feed::offer_data records for that event.
  uint64_t from_seq = 0;
  static const fields::Table<NetStreamSubscribeReq>& table();
};

struct NetPresenceSubscribeReq {
  uint64_t from_seq = 0;
  static const fields::Table<NetPresenceSubscribeReq>& table();
};

struct NetPresenceEvent {
  uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  static const fields::Table<NetPresenceEvent>& table();
};

struct PairJoinReq {
  std::string subnet;
  std::string code;
  // Two levels of absence: an empty optional means no address was given, while a Json value, even
  // a null one, counts as given.
  std::optional<Json> responder_addr;
  static const fields::Table<PairJoinReq>& table();
};

// How a join failed, as the pairing host reports it.
class PairJoinError {
 public:
  // The kind decides what the stored text means and whether a delay can be present, so objects are
  // made through the factories below, which keep the three in step.
  enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

  static PairJoinError no_seed_holder(std::string cause) { return {Kind::NoSeedHolder, std::move(cause)}; }
  static PairJoinError wrong_code() { return {Kind::WrongCode, {}}; }
  // Without seconds: the responder is busy with another ceremony.
  static PairJoinError rate_limited(std::optional<uint64_t> retry_after_secs) {
    // Built in two steps because the constructor takes only kind and text. This is the one factory
    // that sets a delay; for the other kinds it stays empty.
    PairJoinError e(Kind::RateLimited, {});
    e.retry_after_secs_ = retry_after_secs;
    return e;
  }
  static PairJoinError unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet)}; }
  static PairJoinError clock_skew() { return {Kind::ClockSkew, {}}; }
  static PairJoinError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // Empty for two different reasons: the error is of another kind, or it is RateLimited with no
  // known delay. Look at kind() first to tell them apart.
  std::optional<uint64_t> retry_after_secs() const { return retry_after_secs_; }
  // The class name carried in a PairJoinReply: "no-seed-holder", "wrong-code", ...
  std::string_view class_name() const;
  std::string message() const;

 private:
  // Left non-explicit on purpose of the factories: their braced returns convert through it and
  // would not compile if it were explicit. Being private, it keeps outside callers from pairing a
  // kind with the wrong text.
  PairJoinError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  // The cause for NoSeedHolder, the subnet for UnknownSubnet, the whole text for Other, and empty
  // for WrongCode, RateLimited and ClockSkew.
  std::string text_;
  std::optional<uint64_t> retry_after_secs_;
};

struct PairJoinReply {
  bool ok = false;
  // The trailing underscore only avoids the C++ keyword; unlike the members of PairJoinError, this
  // field is public.
  std::optional<std::string> class_;  // key "class"
  std::optional<uint64_t> retry_after_secs;
  std::string detail;

  static PairJoinReply joined(std::string_view subnet);
  static PairJoinReply failed(const PairJoinError& e);
  static const fields::Table<PairJoinReply>& table();
};

struct DriveClearReq {
  std::string owner;
  std::string shell_id;
  static const fields::Table<DriveClearReq>& table();
};

struct TunnelClearReq {
  std::string owner;
  std::string shell_id;
  static const fields::Table<TunnelClearReq>& table();
};

// ---- envelopes and event builders --------------------------------------------------------------

// The record as the payload of an envelope of this kind (protocol version 1).
template <class R>
frame::Envelope envelope(std::string_view kind, const R& record) {
  // Nothing ties the kind to R, so the caller must pair them correctly: SizeEvent and ResizeReq
  // have the same fields, and either would compile under either kind. The kind is copied into a
  // string, so the view need not outlive the call.
  return frame::Envelope::make(std::string(kind), fields::to_json(record));
}

// Reads an envelope's payload as R; the failure text is the reader's.
template <class R>
fields::ReadResult<R> read_payload(const frame::Envelope& env) {
  // The envelope's kind is not looked at, so test it before choosing R. A payload of another kind
  // with matching fields could otherwise be read without an error.
  return fields::from_json<R>(env.payload);
}

frame::Envelope size_event(uint64_t session_id, uint16_t rows, uint16_t cols);
// The chunk's bytes are written into data_b64 as padded standard base64.
frame::Envelope output_event(uint64_t session_id, uint64_t seq, std::string_view bytes);
// The whole frame (header and body) of output_event(session_id, seq, bytes), byte for byte what the
// codec writes for it, built without the records layer: the output path frames each chunk once.
std::string output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes);
frame::Envelope applied_event(uint64_t session_id, uint64_t op_id, bool applied_now);
frame::Envelope viewer_evicted_event(uint64_t session_id);
frame::Envelope displaced_event(uint64_t session_id, std::string_view by);
frame::Envelope net_dialed_reply(uint64_t conn_id, std::string_view remote_id_hex,
                                 std::optional<uint64_t> op_id, bool applied_now, Json remote_addr);
frame::Envelope subscribed_reply(uint64_t session_id, SubscribeOutcome outcome);
frame::Envelope net_stream_eof_event(uint64_t stream_id, uint64_t next_seq);
// Feed's sender calls this only when it is about to write, so its queue holds shared raw chunks
// and not base64 copies. Until then the feed counts an event by event_bytes: a 1000-byte chunk
// counts 128 + 334 * 4 = 1464 bytes.
frame::Envelope net_stream_data_event(uint64_t stream_id, uint64_t seq, std::string_view bytes);
frame::Envelope endpoint_injected_event(std::string_view endpoint, bool delivered);
// Takes the finished record, where the other builders take separate values; the caller fills in
// seq and the kind text itself. That inner kind is a payload field, distinct from the envelope's
// kind.
frame::Envelope net_presence_event(const NetPresenceEvent& event);

}  // namespace zor::msg

// Like the one below, this specialization has to be visible before anything instantiates the codec
// for its type, so it belongs in this header, next to the types, and not in a source file.
template <>
struct zor::fields::Codec<zor::msg::AttachIntent>
    : NameCodec<zor::msg::AttachIntent, zor::msg::kAttachIntentNames> {};

template <>
struct zor::fields::Codec<zor::msg::SubscribeOutcome> {
  // Reading, writing and naming all go through this one table, so the tag and the alternative
  // names cannot differ between the two directions.
  static const TaggedTable<zor::msg::SubscribeOutcome>& table();
  static std::string_view name() { return table().name(); }
  static ReadResult<zor::msg::SubscribeOutcome> read(const Json& v) { return table().read(v); }
  static Json write(const zor::msg::SubscribeOutcome& o) { return table().write(o); }
};

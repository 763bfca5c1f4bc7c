// The brain: the controlling client of the session broker. One Brain is one connection to the
// broker; it spawns, attaches to, writes into, kills and lists sessions, and decodes the broker's
// frames into BrainEvent values while it checks the sequence numbers of output, stream data and
// presence events. Sessions belong to the broker, so a brain may end at any time; its successor
// continues from a BrainSnapshot through Brain::handoff, and the broker replays what the old one
// never read.
//
// A Brain is owned and used by one thread at a time, holds no locks and starts no threads; every
// call blocks on the connection. Dropping it closes the connection, which for the broker only
// detaches it from its sessions. Events read while a request waits for its reply are held and
// handed out, in order, by the next reads; a failed frame read breaks the connection for reading.
// A wait for output takes the attached session's output and exit, and holds the events of other
// sessions the same way.
//
// One brain may drive several sessions: it follows each session it spawns, attaches or subscribes
// to with an output cursor of its own, since the broker numbers every session's output from 0. A
// snapshot, and so a handoff, carries on only the attached session; a successor attaches any other
// from the sequence number after the last output of it that was handed out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/ipc/frame.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/ipc/transport.hpp"
#include "platform/ioerror.hpp"

namespace zor::brain {

// The alternatives of a BrainEvent, named after the event they stand for.
namespace event {

// "output", its data decoded.
struct Output {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string data;
};
// "net-stream-data", its data decoded.
struct NetStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string data;
};
// A frame of any kind the brain does not know, as received.
struct Other {
  frame::Envelope envelope;
};

using Spawned = msg::Spawned;
using Exit = msg::ExitEvent;
using Subscribed = msg::SubscribedReply;
using Size = msg::SizeEvent;
using Displaced = msg::DisplacedEvent;
using ViewerEvicted = msg::ViewerEvictedEvent;
using Applied = msg::AppliedEvent;
using NetStatusReply = msg::NetStatusReply;
using NetDialed = msg::NetDialed;
using NetStreamOpened = msg::NetStreamOpened;
using NetSent = msg::NetSent;
using NetStreamsReply = msg::NetStreamsReply;
using SessionsReply = msg::SessionsReply;
using PairJoined = msg::PairJoinReply;
using NetStreamEof = msg::NetStreamEof;
using NetPresenceEvent = msg::NetPresenceEvent;
using Error = msg::ErrorEvent;

}  // namespace event

// One decoded broker frame. The alternatives follow msg::kind::kBrainEvents, then Other.
using BrainEvent =
    std::variant<event::Output, event::Spawned, event::Exit, event::Subscribed, event::Size, event::Displaced,
                 event::ViewerEvicted, event::Applied, event::NetStatusReply, event::NetDialed,
                 event::NetStreamOpened, event::NetSent, event::NetStreamsReply, event::SessionsReply,
                 event::PairJoined, event::NetStreamData, event::NetStreamEof, event::NetPresenceEvent,
                 event::Error, event::Other>;

// What a successor needs to continue a brain's session. gen_start only tells when the old
// generation began; the handoff stamps its own.
struct BrainSnapshot {
  uint64_t session_id = 0;
  uint64_t generation = 0;
  uint64_t next_output_seq = 0;
  uint64_t gen_start = 0;  // Unix epoch ms

  friend bool operator==(const BrainSnapshot&, const BrainSnapshot&) = default;
};

class Brain {
 public:
  // Connects and sends the hello as a brain; generation 0, no session, no cursors. Each session's
  // cursor starts at 0 (or where attach or subscribe puts it); a jump past it is a gap. The caller
  // passes the time (production callers pass now_ms()). No retry.
  static IoResult<Brain> cold_start(std::string_view endpoint, uint64_t now);
  // Connects, sends the hello, takes generation snapshot.generation + 1 and re-subscribes to the
  // snapshot's session as controller from its next_output_seq, without waiting for "subscribed".
  // From then on duplicates are dropped and jumps are accepted; a session first seen starts its
  // cursor at its first output.
  // A snapshot whose generation is the largest 64-bit value is refused (InvalidInput).
  static IoResult<Brain> handoff(std::string_view endpoint, const BrainSnapshot& snapshot, uint64_t now);

  Brain(Brain&&) noexcept = default;
  Brain& operator=(Brain&&) noexcept = default;

  // Stops the process with "snapshot before a session exists" when no session is attached. Its
  // next_output_seq stops before any held output, so a successor is replayed what is held.
  BrainSnapshot snapshot() const;
  uint64_t generation() const { return generation_; }
  uint64_t gen_start() const { return gen_start_; }
  // NotFound "no active session" when none is attached.
  IoResult<uint64_t> current_session() const;

  // ---- requests: each writes one frame; only spawn and sessions wait for a reply ----

  IoResult<void> send(std::string_view kind, fields::Json payload);
  // Writes "spawn" and reads until "spawned" (the session becomes the attached one, followed from
  // its output 0; the broker already made this connection its controller) or "error" (Other, its
  // message). Every other event read meanwhile is held for the next reads.
  IoResult<msg::Spawned> spawn_and_attach(const msg::SpawnReq& req);
  IoResult<uint64_t> spawn(const msg::SpawnReq& req);
  // The session's cursor moves to from_seq, where the broker's replay starts.
  IoResult<void> subscribe(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent,
                           std::optional<std::string> by);
  // subscribe as controller, no "by".
  IoResult<void> resubscribe(uint64_t session_id, uint64_t from_seq);
  // Makes the session the attached one with its output cursor at from_seq, then resubscribes.
  IoResult<void> attach(uint64_t session_id, uint64_t from_seq);
  // Input into the attached session; NotFound "no active session", writing nothing, without one.
  IoResult<void> inject(std::string_view bytes);
  IoResult<void> send_input(uint64_t op_id, std::string_view bytes, bool ack);
  // send_input with an acknowledgement; the caller reads the "applied" event.
  IoResult<void> input_acked(uint64_t op_id, std::string_view bytes);
  IoResult<void> kill();
  // Writes "sessions" and reads until "sessions-reply" or "error", holding everything else.
  IoResult<std::vector<msg::SessionInfo>> sessions();

  // ---- reading ----

  // The next frame from the connection (held events are not seen here), waiting for it at most
  // `deadline` from now (without one, until it comes): a wait that ends first is TimedOut
  // kDeadlineElapsed, and what part of a frame had come is kept for the next call, so the
  // connection goes on. A frame-layer error (end of stream, oversized or undecodable frame, socket
  // error) is returned as it came, the end of the stream as UnexpectedEof kClosedByBroker, and
  // breaks the connection: every later call returns that error again without reading, since the
  // stream no longer stands at a frame boundary.
  IoResult<frame::Envelope> recv_envelope(std::optional<std::chrono::milliseconds> deadline);
  // The oldest held event, else the next event read that is not a dropped duplicate, within the
  // deadline as recv_envelope (duplicates read meanwhile count against it). Sequence gaps, payloads
  // that do not fit their kind and undecodable data are InvalidData; cursors stay as they were,
  // except that a sequence number whose data failed to decode is consumed.
  IoResult<BrainEvent> read_event(std::optional<std::chrono::milliseconds> deadline);
  IoResult<BrainEvent> next_event();
  // Appends the attached session's output (any session's while none is attached) to the caller's
  // accumulator until it contains marker; answers the sequence number of the last chunk handed out
  // (the snapshot's next_output_seq - 1, or 0). A marker already present returns at once. That
  // session's "exit" is UnexpectedEof, an "error" Other with its message; its other events are
  // dropped. Every event of another session, or of no session, is held for the next reads, up to
  // kHeldEvents events or kHeldBytes bytes of data: past that the wait stops with WouldBlock, and
  // the caller reads the held events before it waits again with the same accumulator.
  IoResult<uint64_t> wait_for_output(std::string_view marker, std::string& accumulator);

  static constexpr const char* kClosedByBroker =
      "the broker closed the connection: it closes a client's connection once the client has taken "
      "nothing of what it writes for 5 s, and every connection when it shuts down";
  static constexpr const char* kDeadlineElapsed = "brain IPC read deadline elapsed";
  static constexpr size_t kHeldEvents = 4096;            // events held while a wait reads
  static constexpr size_t kHeldBytes = size_t{4} << 20;  // their output and stream data

 private:
  Brain(transport::Stream stream, uint64_t generation, uint64_t gen_start)
      : stream_(std::move(stream)), generation_(generation), gen_start_(gen_start) {}

  IoResult<void> write(std::string_view kind, fields::Json payload);
  // Reads from the connection until the reply that `take` accepts (it answers true); every other
  // event read meanwhile is held. A read error or an "error" event (Other, its message) ends it.
  template <class Take>
  IoResult<void> await_reply(Take&& take);
  using Until = std::optional<std::chrono::steady_clock::time_point>;
  static Until until(std::optional<std::chrono::milliseconds> deadline);
  // recv_envelope with the deadline as a time.
  IoResult<frame::Envelope> recv_until(Until until);
  // read_event without the held events: the next event from the connection.
  IoResult<BrainEvent> read_fresh(Until until);
  // The next output or exit of the followed session (held first), or an "error"; that session's
  // other events are dropped, everything else is held.
  IoResult<BrainEvent> read_followed();
  // The session a wait for output follows: the attached one, else every one.
  bool followed(uint64_t session_id) const { return !session_id_ || *session_id_ == session_id; }
  void hold(BrainEvent ev);
  BrainEvent unhold(std::map<uint64_t, BrainEvent>::iterator at);
  // The key of the oldest held event that accept takes among the outputs and exits of the session
  // a wait follows (of every session while none is attached).
  template <class Accept>
  std::optional<uint64_t> first_held_end(Accept&& accept) const;
  // The output cursor as the caller has seen it: the seq of the first held output of the attached
  // session (of any session while none is attached), else next_output_seq_.
  uint64_t handed_out_seq() const;
  // Advances the output cursor for the event; false when it is a duplicate to drop.
  IoResult<bool> take_output_seq(uint64_t session_id, uint64_t seq);

  transport::Stream stream_;
  // Bytes read from the connection and not yet handed out as frames (a frame's first part, when a
  // deadline passed before the rest came), from inbox_at_ on.
  std::string inbox_;
  size_t inbox_at_ = 0;
  std::optional<uint64_t> session_id_;
  uint64_t generation_ = 0;
  uint64_t gen_start_ = 0;
  // The attached session's entry of session_next_seq_ (while none is attached, that of the session
  // whose output came last), so a later snapshot resumes after the output already read.
  uint64_t next_output_seq_ = 0;
  std::map<uint64_t, uint64_t> session_next_seq_;  // session id -> next output seq
  bool handed_off_ = false;                        // output may jump ahead: no gap is reported
  std::map<uint64_t, uint64_t> stream_next_seq_;   // stream id -> next data seq
  std::optional<uint64_t> presence_next_seq_;
  // Read while waiting for a reply or output, not yet handed out, by the order they came in.
  std::map<uint64_t, BrainEvent> held_;
  uint64_t next_held_ = 0;  // the key of the next event held
  // The keys of the held output and exit events by session, oldest first: what a wait takes from
  // the held events without looking at those of other sessions.
  std::map<uint64_t, std::deque<uint64_t>> held_ends_;
  size_t held_bytes_ = 0;          // the output and stream data in held_
  std::optional<IoError> broken_;  // the frame-layer error that ended reading
};

// Milliseconds since the Unix epoch by the wall clock; 0 before the epoch.
uint64_t now_ms();
// True when marker is empty or occurs in haystack as one contiguous run of bytes.
bool output_contains(std::string_view haystack, std::string_view marker);

}  // namespace zor::brain

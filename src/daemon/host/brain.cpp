/*
 * Speaks the client side of the broker's framed protocol over one stream: requests go out through
 * write, and events come back through recv_until, which cuts frames out of inbox_, and read_fresh,
 * which decodes them and checks their sequence numbers. Reading an event moves its cursor, so a
 * reader that meets one meant for someone else puts it in held_, and read_event hands held events
 * out before fresh ones. Calls that act on the current session need spawn_and_attach, attach or
 * handoff to have set session_id_ first. Once the stream fails, broken_ makes later reads fail the
 * same way.
 */
#include "daemon/host/brain.hpp"

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <limits>

#include "daemon/ipc/codec.hpp"
#include "platform/fatal.hpp"
#include "proto/base64.hpp"

namespace zor::brain {

namespace {

IoError no_session() {
  return IoError(IoKind::NotFound, "no active session");
}

// Reports a payload that does not fit the record as invalid data, so callers see one error type
// for both decoding and stream failures.
template <class R>
IoResult<R> payload_of(const frame::Envelope& env) {
  auto rec = msg::read_payload<R>(env);
  if (!rec) return io_fail(IoError::invalid_data(rec.error().text));
  return std::move(*rec);
}

IoResult<std::string> decode_data(const std::string& data_b64) {
  auto bytes = base64::decode(data_b64);
  if (!bytes) return io_fail(IoError::invalid_data(bytes.error().message()));
  return std::move(*bytes);
}

// The kinds whose events carry their record as it is and pass without a sequence check.
template <class R>
IoResult<BrainEvent> plain(const frame::Envelope& env) {
  auto rec = payload_of<R>(env);
  if (!rec) return io_fail(rec.error());
  return BrainEvent(std::in_place_type<R>, std::move(*rec));
}

using PlainDecoder = IoResult<BrainEvent> (*)(const frame::Envelope&);

// Pairs a kind with the instantiation of plain that decodes it; read_fresh scans the table and
// calls the match.
struct PlainKind {
  std::string_view kind;
  PlainDecoder decode;
};

// In the order of msg::kind::kBrainEvents; output, stream data and presence are handled apart.
constexpr PlainKind kPlainKinds[] = {
    {msg::kind::kSpawned, plain<event::Spawned>},
    {msg::kind::kExit, plain<event::Exit>},
    {msg::kind::kSubscribed, plain<event::Subscribed>},
    {msg::kind::kSize, plain<event::Size>},
    {msg::kind::kDisplaced, plain<event::Displaced>},
    {msg::kind::kViewerEvicted, plain<event::ViewerEvicted>},
    {msg::kind::kApplied, plain<event::Applied>},
    {msg::kind::kNetStatusReply, plain<event::NetStatusReply>},
    {msg::kind::kNetDialed, plain<event::NetDialed>},
    {msg::kind::kNetStreamOpened, plain<event::NetStreamOpened>},
    {msg::kind::kNetSent, plain<event::NetSent>},
    {msg::kind::kNetStreamsReply, plain<event::NetStreamsReply>},
    {msg::kind::kSessionsReply, plain<event::SessionsReply>},
    {msg::kind::kPairJoined, plain<event::PairJoined>},
    {msg::kind::kNetStreamEof, plain<event::NetStreamEof>},
    {msg::kind::kError, plain<event::Error>},
};

// The session an event is about; nullopt for the net, presence and error events and other kinds.
std::optional<uint64_t> session_of(const BrainEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::optional<uint64_t> {
        // Decided per event type at compile time. The braces refuse a narrowing conversion, so
        // only a session_id that fits uint64_t as it is counts.
        if constexpr (requires { uint64_t{e.session_id}; }) {
          return e.session_id;
        } else {
          return std::nullopt;
        }
      },
      ev);
}

// What a held event weighs against kHeldBytes: the data a session or a stream sent.
size_t data_bytes(const BrainEvent& ev) {
  if (const auto* o = std::get_if<event::Output>(&ev)) return o->data.size();
  if (const auto* d = std::get_if<event::NetStreamData>(&ev)) return d->data.size();
  // Other events weigh nothing here; only the limit on the number of held events bounds them.
  return 0;
}

// What a wait for output takes of its session's events: they end the wait or feed it.
bool ends_wait(const BrainEvent& ev) {
  return std::holds_alternative<event::Output>(ev) || std::holds_alternative<event::Exit>(ev);
}

}  // namespace

// Starts at generation 0 with no session chosen and handed_off_ unset, so gaps in output are
// errors.
IoResult<Brain> Brain::cold_start(std::string_view endpoint, uint64_t now) {
  auto stream = transport::connect_as_brain(endpoint);
  if (!stream) return io_fail(stream.error());
  return Brain(std::move(*stream), 0, now);
}

// Takes over from a predecessor: a snapshot of generation 3 gives 4, and output is asked for again
// from the first sequence number the predecessor had not handed out. handed_off_ is set before
// anything is read, since it changes how take_output_seq treats gaps. The reply to the
// subscription is not awaited; it arrives as an ordinary event.
IoResult<Brain> Brain::handoff(std::string_view endpoint, const BrainSnapshot& snapshot, uint64_t now) {
  // A successor's generation must be larger than every one before it; there is none past the top.
  if (snapshot.generation == std::numeric_limits<uint64_t>::max()) {
    return io_fail(IoError(IoKind::InvalidInput, "brain generation exhausted"));
  }
  auto stream = transport::connect_as_brain(endpoint);
  if (!stream) return io_fail(stream.error());
  Brain b(std::move(*stream), snapshot.generation + 1, now);
  b.handed_off_ = true;
  b.session_next_seq_.emplace(snapshot.session_id, snapshot.next_output_seq);
  b.session_id_ = snapshot.session_id;
  b.next_output_seq_ = snapshot.next_output_seq;
  if (auto ok = b.resubscribe(snapshot.session_id, snapshot.next_output_seq); !ok) return io_fail(ok.error());
  return b;
}

// Ends the process when no session is set, so call it only after a spawn, attach or handoff.
BrainSnapshot Brain::snapshot() const {
  if (!session_id_) fatal("snapshot before a session exists");
  return BrainSnapshot{*session_id_, generation_, handed_out_seq(), gen_start_};
}

// Finds the smallest held key among outputs and exits that accept takes, within the current
// session or, when none is set, across all sessions. Keys in a deque ascend, so each session's
// first match is its oldest. With 4 and 9 held for one session and 6 for another, the answer is 4;
// if accept refuses 4, it is 6.
template <class Accept>
std::optional<uint64_t> Brain::first_held_end(Accept&& accept) const {
  std::optional<uint64_t> first;
  auto look = [&](const std::deque<uint64_t>& keys) {
    for (uint64_t key : keys) {
      if (!accept(held_.at(key))) continue;
      if (!first || key < *first) first = key;
      return;
    }
  };
  if (!session_id_) {
    for (const auto& [sid, keys] : held_ends_) look(keys);
  } else if (auto it = held_ends_.find(*session_id_); it != held_ends_.end()) {
    look(it->second);
  }
  return first;
}

// With outputs 5 and 6 held and next_output_seq_ at 7, this gives 5; with no output held it gives
// 7.
uint64_t Brain::handed_out_seq() const {
  // Held output was read but not yet handed out: a successor must be replayed it.
  const auto key = first_held_end([](const BrainEvent& ev) { return std::holds_alternative<event::Output>(ev); });
  return key ? std::get<event::Output>(held_.at(*key)).seq : next_output_seq_;
}

IoResult<uint64_t> Brain::current_session() const {
  if (!session_id_) return io_fail(no_session());
  return *session_id_;
}

IoResult<void> Brain::write(std::string_view kind, fields::Json payload) {
  return codec::write_frame(stream_, frame::Envelope::make(std::string(kind), std::move(payload)));
}

IoResult<void> Brain::send(std::string_view kind, fields::Json payload) {
  return write(kind, std::move(payload));
}

// Reads only fresh events, since the reply to a request just written cannot already be held. An
// error event ends the wait whichever request caused it, and there is no deadline.
template <class Take>
IoResult<void> Brain::await_reply(Take&& take) {
  for (;;) {
    auto ev = read_fresh(std::nullopt);
    if (!ev) return io_fail(ev.error());
    if (take(*ev)) return {};
    if (auto* e = std::get_if<event::Error>(&*ev)) return io_fail(IoError(IoKind::Other, e->message));
    // Its cursor has already moved past it: dropping it here would lose it for good.
    hold(std::move(*ev));
  }
}

// Makes the new session current only once the broker has confirmed it. If outputs 0 and 1 came in
// before the reply, the session's cursor is already 2 and is kept; resetting it to 0 would make
// the next output look like a gap.
IoResult<msg::Spawned> Brain::spawn_and_attach(const msg::SpawnReq& req) {
  if (auto ok = write(msg::kind::kSpawn, fields::to_json(req)); !ok) return io_fail(ok.error());
  std::optional<msg::Spawned> spawned;
  auto ok = await_reply([&](BrainEvent& ev) {
    auto* s = std::get_if<event::Spawned>(&ev);
    if (s) spawned = *s;
    return s != nullptr;
  });
  if (!ok) return io_fail(ok.error());
  session_id_ = spawned->session_id;
  // Output of the new session held while waiting for the reply has already moved its cursor.
  next_output_seq_ = session_next_seq_.try_emplace(spawned->session_id, 0).first->second;
  return *spawned;
}

IoResult<uint64_t> Brain::spawn(const msg::SpawnReq& req) {
  auto s = spawn_and_attach(req);
  if (!s) return io_fail(s.error());
  return s->session_id;
}

IoResult<void> Brain::subscribe(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent,
                                std::optional<std::string> by) {
  // Overwrites the cursor, so a subscription can go back: with the cursor at 10 and from_seq 4,
  // outputs 4 to 9 would otherwise be dropped as already seen. It is set before the request goes
  // out, ready for the replay.
  session_next_seq_[session_id] = from_seq;
  if (session_id_ == session_id) next_output_seq_ = from_seq;
  msg::SubscribeReq req{session_id, from_seq, intent, std::move(by)};
  return write(msg::kind::kSubscribe, fields::to_json(req));
}

IoResult<void> Brain::resubscribe(uint64_t session_id, uint64_t from_seq) {
  return subscribe(session_id, from_seq, msg::AttachIntent::Control, std::nullopt);
}

IoResult<void> Brain::attach(uint64_t session_id, uint64_t from_seq) {
  // Set before subscribing, because subscribe moves next_output_seq_ only for the current session.
  session_id_ = session_id;
  return resubscribe(session_id, from_seq);
}

IoResult<void> Brain::inject(std::string_view bytes) {
  if (!session_id_) return io_fail(no_session());
  msg::InputReq req{*session_id_, base64::encode(bytes), std::nullopt, true};
  return write(msg::kind::kInput, fields::to_json(req));
}

// Returns once the frame is written, without waiting for an answer even when ack is set.
IoResult<void> Brain::send_input(uint64_t op_id, std::string_view bytes, bool ack) {
  if (!session_id_) return io_fail(no_session());
  msg::InputReq req{*session_id_, base64::encode(bytes), op_id, ack};
  return write(msg::kind::kInput, fields::to_json(req));
}

IoResult<void> Brain::input_acked(uint64_t op_id, std::string_view bytes) {
  return send_input(op_id, bytes, true);
}

// Leaves session_id_ set, so the session's last output and its exit can still be waited for.
IoResult<void> Brain::kill() {
  if (!session_id_) return io_fail(no_session());
  return write(msg::kind::kKill, fields::to_json(msg::KillReq{*session_id_}));
}

IoResult<std::vector<msg::SessionInfo>> Brain::sessions() {
  if (auto ok = write(msg::kind::kSessions, nullptr); !ok) return io_fail(ok.error());
  std::vector<msg::SessionInfo> list;
  auto ok = await_reply([&](BrainEvent& ev) {
    auto* r = std::get_if<event::SessionsReply>(&ev);
    if (r) list = std::move(r->sessions);
    return r != nullptr;
  });
  if (!ok) return io_fail(ok.error());
  return list;
}

// Turns a duration into a fixed point in time, so the several reads one call may need share a
// single deadline. Without a deadline the wait is unbounded.
Brain::Until Brain::until(std::optional<std::chrono::milliseconds> deadline) {
  if (!deadline) return std::nullopt;
  return std::chrono::steady_clock::now() + *deadline;
}

IoResult<frame::Envelope> Brain::recv_envelope(std::optional<std::chrono::milliseconds> deadline) {
  return recv_until(until(deadline));
}

// Returns the next whole frame, from inbox_ if one is already there, even past the deadline.
// Otherwise it reads more and tries again. A timeout leaves broken_ unset and any partial frame in
// inbox_, so the next call carries on where this one stopped.
IoResult<frame::Envelope> Brain::recv_until(Until until) {
  if (broken_) return io_fail(*broken_);
  // After an oversized header the body is still in the stream; its bytes are no frame.
  auto broken = [&](IoError e) -> IoResult<frame::Envelope> {
    broken_ = e;
    return io_fail(std::move(e));
  };
  constexpr size_t kReadStep = 64 * 1024;  // bytes asked of the socket per read at most
  for (;;) {
    const size_t have = inbox_.size() - inbox_at_;
    if (have >= codec::kHeaderSize) {
      auto length = codec::body_length(reinterpret_cast<const std::byte*>(inbox_.data() + inbox_at_));
      if (!length) return broken(length.error());
      if (have >= codec::kHeaderSize + *length) {
        // The body is decoded in place, so this has to come before inbox_ is cleared.
        auto env = codec::decode_envelope(std::string_view(inbox_).substr(inbox_at_ + codec::kHeaderSize, *length));
        inbox_at_ += codec::kHeaderSize + *length;
        if (inbox_at_ == inbox_.size()) {
          inbox_.clear();
          inbox_at_ = 0;
          // What a large frame needed is let go with it.
          if (inbox_.capacity() > 4 * kReadStep) inbox_.shrink_to_fit();
        }
        if (!env) return broken(env.error());
        return env;
      }
    }
    if (until) {
      // Rounded up so a fraction of a millisecond still waits, and held at zero or more so an
      // expired deadline polls once and still takes bytes that are ready.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      pollfd p{stream_.fd(), POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
      if (rc < 0 && errno != EINTR) return broken(IoError::from_errno(errno));
      if (rc == 0) return io_fail(IoError(IoKind::TimedOut, kDeadlineElapsed));
      if (rc < 0) continue;
    }
    // Moves the unread rest to the front before a read, not after each frame, so used bytes do not
    // pile up and a run of small frames costs one move.
    if (inbox_at_ > 0) {
      inbox_.erase(0, inbox_at_);
      inbox_at_ = 0;
    }
    const size_t at = inbox_.size();
    inbox_.resize(at + kReadStep);
    auto n = stream_.read(std::as_writable_bytes(std::span(inbox_).subspan(at)));
    // Cut back to what arrived, or to the old size on an error; the zero bytes the resize added
    // would otherwise be parsed as a frame.
    inbox_.resize(at + (n ? *n : 0));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return broken(n.error());
    }
    // Only the broker ends the stream, and a client is told why it may have.
    if (*n == 0) return broken(IoError(IoKind::UnexpectedEof, kClosedByBroker));
  }
}

// Returns false for output already seen, true when it is to be handed out, and an error for a gap.
// With the cursor at 5, seq 4 is skipped and 5 moves it to 6; seq 8 is an error after a cold start
// but is accepted after a handoff, moving it to 9.
IoResult<bool> Brain::take_output_seq(uint64_t session_id, uint64_t seq) {
  // A cold-started brain has read nothing of a session it meets unasked, which the broker numbers
  // from 0; after a handoff such a session's output is taken from where it comes in.
  auto it = session_next_seq_.try_emplace(session_id, handed_off_ ? seq : 0).first;
  if (seq < it->second) return false;
  if (seq > it->second && !handed_off_) {
    return io_fail(IoError::invalid_data(fmt::format("output gap: got seq {} want {}", seq, it->second)));
  }
  it->second = seq + 1;
  // While no session is current, output of any session moves this.
  if (!session_id_ || *session_id_ == session_id) next_output_seq_ = it->second;
  return true;
}

// Keys only grow, so the order of held_ is the order of arrival. Outputs and exits are also listed
// by session in held_ends_, which lets a wait find them without scanning the rest; held_bytes_
// must change along with both.
void Brain::hold(BrainEvent ev) {
  const uint64_t key = next_held_++;
  if (const auto sid = session_of(ev); sid && ends_wait(ev)) held_ends_[*sid].push_back(key);
  held_bytes_ += data_bytes(ev);
  held_.emplace_hint(held_.end(), key, std::move(ev));
}

// Undoes what hold did in all three places. The iterator must point at the oldest event of all or
// the oldest output or exit of its session, as only the front of the deque is removed.
BrainEvent Brain::unhold(std::map<uint64_t, BrainEvent>::iterator at) {
  // Whether taken as the oldest of all or of its session, a held event is its session's oldest.
  if (const auto sid = session_of(at->second); sid && ends_wait(at->second)) {
    auto ends = held_ends_.find(*sid);
    assert(ends != held_ends_.end() && ends->second.front() == at->first);
    ends->second.pop_front();
    if (ends->second.empty()) held_ends_.erase(ends);
  }
  BrainEvent ev = std::move(at->second);
  held_.erase(at);
  held_bytes_ -= data_bytes(ev);
  return ev;
}

IoResult<BrainEvent> Brain::read_event(std::optional<std::chrono::milliseconds> deadline) {
  // Held events go out oldest first, without a look at the socket or the deadline.
  if (!held_.empty()) return unhold(held_.begin());
  return read_fresh(until(deadline));
}

// Never looks at held_. Repeated events are skipped inside the loop, so they do not extend the
// caller's deadline.
IoResult<BrainEvent> Brain::read_fresh(Until until) {
  for (;;) {
    auto env = recv_until(until);
    if (!env) return io_fail(env.error());

    if (env->kind == msg::kind::kOutput) {
      auto ev = payload_of<msg::OutputEvent>(*env);
      if (!ev) return io_fail(ev.error());
      auto take = take_output_seq(ev->session_id, ev->seq);
      if (!take) return io_fail(take.error());
      if (!*take) continue;
      auto data = decode_data(ev->data_b64);
      if (!data) return io_fail(data.error());
      return BrainEvent(event::Output{ev->session_id, ev->seq, std::move(*data)});
    }

    if (env->kind == msg::kind::kNetStreamData) {
      auto ev = payload_of<msg::NetStreamData>(*env);
      if (!ev) return io_fail(ev.error());
      // The first event of a stream sets where its numbering starts. After that a gap is an error
      // even after a handoff, unlike session output: having seen 7, the reader skips 7 and refuses
      // 9.
      auto it = stream_next_seq_.try_emplace(ev->stream_id, ev->seq).first;
      if (ev->seq < it->second) continue;
      if (ev->seq > it->second) {
        return io_fail(IoError::invalid_data(
            fmt::format("stream {} gap: got seq {} want {}", ev->stream_id, ev->seq, it->second)));
      }
      it->second = ev->seq + 1;
      auto data = decode_data(ev->data_b64);
      if (!data) return io_fail(data.error());
      return BrainEvent(event::NetStreamData{ev->stream_id, ev->seq, std::move(*data)});
    }

    if (env->kind == msg::kind::kNetPresenceEvent) {
      auto ev = payload_of<msg::NetPresenceEvent>(*env);
      if (!ev) return io_fail(ev.error());
      // Presence has one cursor for the whole connection, also started by the first event seen.
      if (!presence_next_seq_) presence_next_seq_ = ev->seq;
      const uint64_t want = *presence_next_seq_;
      if (ev->seq < want) continue;
      if (ev->seq > want) {
        return io_fail(IoError::invalid_data(fmt::format("presence gap: got seq {} want {}", ev->seq, want)));
      }
      presence_next_seq_ = ev->seq + 1;
      return BrainEvent(std::move(*ev));
    }

    for (const auto& k : kPlainKinds) {
      if (env->kind == k.kind) return k.decode(*env);
    }
    // A kind not known here is passed on whole instead of failing the read.
    return BrainEvent(event::Other{std::move(*env)});
  }
}

IoResult<BrainEvent> Brain::next_event() {
  return read_event(std::nullopt);
}

// Waits for output or exit of a followed session, or for an error. Held events come first, so
// output is handed out in the order it was read.
IoResult<BrainEvent> Brain::read_followed() {
  auto wanted = [&](const BrainEvent& ev) {
    const auto sid = session_of(ev);
    return ends_wait(ev) && sid && followed(*sid);
  };
  if (const auto key = first_held_end([](const BrainEvent&) { return true; })) return unhold(held_.find(*key));
  for (;;) {
    auto ev = read_fresh(std::nullopt);
    if (!ev || wanted(*ev) || std::holds_alternative<event::Error>(*ev)) return ev;
    // Other events of a followed session are dropped here, not held.
    if (const auto sid = session_of(*ev); sid && followed(*sid)) continue;
    hold(std::move(*ev));
    // Checked after holding, so the event that crosses the limit is not lost. The caller can drain
    // held events through read_event and then wait again.
    if (held_.size() > kHeldEvents || held_bytes_ > kHeldBytes) {
      return io_fail(IoError(IoKind::WouldBlock,
                             fmt::format("{} held events ({} bytes of data) wait for other readers, past the "
                                         "limit of {} events or {} bytes: read them before waiting again",
                                         held_.size(), held_bytes_, kHeldEvents, kHeldBytes)));
    }
  }
}

// Adds output to the accumulator until the marker shows up and returns the sequence number of the
// last output handed out, or 0 if there was none. On an error the accumulator keeps what came in.
IoResult<uint64_t> Brain::wait_for_output(std::string_view marker, std::string& accumulator) {
  // The accumulator as it came may hold the marker anywhere; once it did not, the marker can only
  // end in the bytes an event added, so those and the marker's length less one before them are
  // searched.
  size_t from = 0;
  for (;;) {
    if (output_contains(std::string_view(accumulator).substr(from), marker)) {
      const uint64_t next = handed_out_seq();
      return next == 0 ? 0 : next - 1;
    }
    auto ev = read_followed();
    if (!ev) return io_fail(ev.error());
    if (auto* out = std::get_if<event::Output>(&*ev)) {
      // Computed before the append: with 10 bytes collected and a marker of 4, the next search
      // starts at 7, which covers a marker split across two events. An empty marker has already
      // matched, so the subtraction cannot wrap.
      from = accumulator.size() - std::min(accumulator.size(), marker.size() - 1);
      accumulator += out->data;
    } else if (std::holds_alternative<event::Exit>(*ev)) {
      return io_fail(IoError(IoKind::UnexpectedEof, "session exited before the expected output arrived"));
    } else if (auto* e = std::get_if<event::Error>(&*ev)) {
      return io_fail(IoError(IoKind::Other, e->message));
    }
  }
}

// Wall-clock time, unlike the steady clock used for deadlines; a clock set before 1970 gives 0.
uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// An empty marker counts as found in any text, even an empty one; wait_for_output relies on this.
bool output_contains(std::string_view haystack, std::string_view marker) {
  return marker.empty() || haystack.find(marker) != std::string_view::npos;
}

}  // namespace zor::brain

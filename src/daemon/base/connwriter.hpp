// ConnWriter: the write half of one broker connection behind one lock, shared by everything that
// writes to that client (its connection thread, the session sender threads, the network host's
// subscriptions). Whole frames are written per lock hold, so frames never interleave; the lock is a
// leaf, and it is taken in turn: writers that wait for it get it in the order they came, so no
// session's output to a client is held back by another's. Frames built once for many clients
// (session output) are passed as shared immutable bytes, and a batch of them goes out in one write
// under one hold of the lock. A client is identified by its ConnWriter object, never by equal
// contents.
//
// Every write to a socket is bounded by what the client takes: it fails once the client has taken
// nothing for the send timeout, and once it takes less than kFloorBytes in kFloorTime while its
// output waits for room (from the first write that waits until it has read all it was sent; a
// client that trickles would otherwise hold its sessions for ever).
// What it took is counted by the byte (see read): cheaply, by the kernel's count of what the socket
// holds, and where that shows nothing new by the far end's own count (see peerunread), so a client
// that reads a few bytes at a time, however slowly, keeps the write going. It goes out in sends of
// at most kWritePiece bytes, each one unit of the kernel's buffer, so a client that reads slowly
// frees room at every kWritePiece it reads rather than once per socket-full (the kernel wakes a
// blocked writer only once three quarters of its buffer are free); a write waiting for room looks
// again every kRoomLook. A frame that can fit in the socket's buffer is begun only once it has room
// for all of it (and all that goes before it in the same send), by the kernel's count, which
// charges each send its own overhead, so a client that stops reading has whole frames in its socket
// when the writer gives up on it: with the kernel's default buffer of 208 KiB, every frame of up to
// 160 KiB. A write that fails breaks the writer: the socket is shut down in both directions (so the
// connection thread's read ends and its clean-up runs) and every later send does nothing, so a torn
// frame is never followed by another.
//
// A frame may also be written at once, without waiting (try_send_now), by a thread that must never
// be held up by this client (the session output reader). Its lock is then only tried. When the
// socket takes only part of the frame, the rest is owed: the next write of any kind writes it
// first, so no other frame can come between its parts.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/ipc/frame.hpp"
#include "platform/fd.hpp"
#include "platform/peerunread.hpp"

namespace zor::broker {

// A client that takes nothing for this long loses its place: a write to it fails at this bound and
// its connection is shut down, a viewer's as any other, and a controller whose queue is full while
// it takes nothing this long is dropped and its connection closed.
inline constexpr std::chrono::milliseconds kClientStale{5000};

// The floor under the slowest reader: a client whose output waits for room in its socket and that
// takes less than kFloorBytes in kFloorTime of that wait is let go as an idle one is. It keeps one
// that reads 256 bytes a second, or 1 KiB every 3 s, and lets one that takes a byte every 4 s go.
inline constexpr size_t kFloorBytes = 1024;
inline constexpr std::chrono::milliseconds kFloorTime{10000};

inline constexpr size_t kWritePiece = 16384;  // bytes a socket is handed per send at most
inline constexpr std::chrono::milliseconds kRoomLook{20};  // between looks of a write waiting for room
// The far end's own count is asked for at most this often per client while the cheap count shows
// nothing new; a rule that is about to find the client idle asks at once.
inline constexpr std::chrono::milliseconds kExactLookEvery{1000};
// A rule that wants the far end's count while looks at it fail waits this long from the first
// failed look for one to succeed before it judges on the cheap count alone; a look that failed is
// made again kRetryLookEvery later.
inline constexpr std::chrono::milliseconds kLookRetryFor{500};
inline constexpr std::chrono::milliseconds kRetryLookEvery{100};

using SteadyClock = std::chrono::steady_clock;
// A monotonic clock that a time rule is measured by; tests inject their own.
using Clock = std::function<SteadyClock::time_point()>;

// One whole frame (header and body), shared read-only by every queue that carries it.
using FrameBytes = std::shared_ptr<const std::string>;

// A look at the far end's own count of what it has not read; a test replaces it.
using PeerLook = std::function<peerunread::Answer()>;

// A lock taken in turn: whoever asks first gets it first (a plain mutex goes to whichever thread
// happens to ask when it is let go, which can keep one waiter out for as long as others keep
// asking). Any thread may take it; a leaf below every other lock but its own inner mutex.
class TurnLock {
 public:
  void lock();
  void unlock();
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();

 private:
  std::mutex mu_;  // guards the counters; held only to take or hand on a turn
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the turn the next caller of lock gets
  uint64_t serving_ = 0;  // the turn that holds the lock, or may take it
};

class ConnWriter {
 public:
  // A writer over its own handle of a connected socket, whose writes fail once the client has taken
  // nothing for send_timeout by the clock (the steady clock when none is given).
  // The far end's count is looked at through peer_look when one is given.
  static IoResult<std::shared_ptr<ConnWriter>> over_socket(const FdStream& socket,
                                                           std::chrono::milliseconds send_timeout,
                                                           Clock clock = {}, PeerLook peer_look = {});
  // A writer over any byte sink, written piece by piece without a bound of its own; on_break runs
  // once when a write fails.
  ConnWriter(std::unique_ptr<ByteWriter> out, std::function<void()> on_break);

  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  // Writes one frame (frame_for_client's); false when the writer is broken or this write broke it.
  bool send(const frame::Envelope& env);
  // Writes one frame already encoded (header and body); false when the writer is broken or this
  // write broke it.
  bool send_frame(std::string_view frame);
  // Writes the frames, in order, in one gathered write; false when the writer is broken or this
  // write broke it.
  bool send_frames(std::span<const FrameBytes> frames);
  // As send_frames, but only when still_wanted() answers true with the writer's lock held. A null
  // entry writes nothing of its own: it stands for the owed rest of a frame, which every write
  // finishes first.
  bool send_frames_if(std::span<const FrameBytes> frames, const std::function<bool()>& still_wanted);

  // What try_send_now wrote: the first `whole` frames went out; when `part`, the next one went out
  // in part and its rest is owed, to go first in the next write. Nothing is written when the lock
  // is taken, a rest is owed, the socket is full, the writer is broken or has no socket: those
  // frames must go by an ordinary write.
  struct Now {
    size_t whole = 0;
    bool part = false;
  };
  // Writes the frames, in order, in one gathered write now, only when the lock is free and the
  // socket takes bytes without waiting. Whoever gets `part` must make sure a write follows soon (an
  // empty send_frames will do).
  Now try_send_now(std::span<const FrameBytes> frames);
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  // What the client has read at least, in bytes, by two counts, each no more than what it really
  // read and never going down: `cheap`, the bytes its socket took less the kernel's count of what
  // the socket holds (which drops only as whole sends are read, and counts each send's overhead
  // too), looked at every time; and `exact`, the bytes its socket took less the far end's own count
  // of what it has not read, by the byte (0 until a look at it succeeded). The two are never
  // compared with each other, so a failed look is no news. `counted` once a look at the far end's
  // count has succeeded, `fresh` when `exact` is from this look; `sure` is false when the far end's
  // count was wanted and looks at it have failed for less than kLookRetryFor (a later one may
  // make them good); `coarse` once the far end's count is out of reach for good, so that the
  // cheap count is all there will ever be.
  struct Read {
    uint64_t cheap = 0;
    uint64_t exact = 0;
    bool counted = false;
    bool fresh = false;
    bool sure = true;
    bool coarse = false;
  };
  // When the far end is asked: kIfQuiet only when the cheap count shows nothing new, at most once
  // per kExactLookEvery of the writer's clock; kJudging the same, but at once (a rule is about to
  // find the client idle); kNow whatever the cheap count shows (a rule measures what was read over
  // a time). After a look that failed, the next is made kRetryLookEvery later, whatever is asked.
  enum class Ask { kIfQuiet, kJudging, kNow };
  // Any thread may look, but none with a session's lock held: the first look that finds the far
  // end's count out of reach says so on stderr.
  Read read(Ask ask = Ask::kIfQuiet);
  // The last answer of read, without looking.
  Read known_read() const;
  // Ends the connection after what was written: the client reads it all, then the end of its
  // stream, and the connection thread's read ends too. Every later send does nothing.
  void close();

 private:
  // Where a write is in its pieces: the first not yet wholly sent, and how much of it was.
  struct Cursor {
    size_t at = 0;
    size_t into = 0;
  };

  ConnWriter(std::unique_ptr<ByteWriter> out, std::function<void()> on_break, int socket_fd,
             std::chrono::milliseconds send_timeout, Clock clock, PeerLook peer_look);
  bool write_locked(std::span<const std::string_view> pieces);
  void break_locked();
  IoResult<void> gather(std::span<const std::string_view> pieces);
  // One send without waiting of what follows the cursor, which it moves on: the rest of the piece
  // it is inside, then whole pieces while the socket has room for each, kWritePiece bytes at most.
  // Answers the bytes sent, 0 when the socket has no room for the next piece, or the errno.
  Expected<size_t, int> send_some(std::span<const std::string_view> pieces, Cursor& c);
  // Whether the socket has room for `cost` more bytes of its kernel's count, looking at it again
  // when what was last seen does not say so; `alone` when nothing goes before it in the send, so
  // that a piece too large for the whole buffer may go as the socket takes it. When it has not,
  // room_wanted_ is cost.
  bool has_room(size_t cost, bool alone);
  // The floor's rule, judged on r (read's answer at now) while a write waits for room: false once
  // the client took less than kFloorBytes in kFloorTime of the wait, by the far end's count at both
  // ends of that time, or by the cheap one once the far end's is out of reach for good. While looks
  // at the far end's count fail, the judgement waits for one that succeeds: the cheap count moves
  // only once per whole send read, which an honest slow reader takes longer than kFloorTime to do
  // (one that takes nothing at all meanwhile is let go by the send bound).
  bool above_floor(SteadyClock::time_point now, const Read& r);
  // Whether the floor's time has passed, so that the next look is one for its judgement.
  bool floor_due(SteadyClock::time_point now) const;
  // A client that has read everything it was sent has nothing waiting: the floor starts over.
  void floor_clear_if_caught_up();

  TurnLock mu_;  // guards everything below up to look_mu_, but the atomics
  std::unique_ptr<ByteWriter> out_;
  std::function<void()> on_break_;
  int socket_fd_ = -1;  // owned by out_; -1 for a sink that is not a socket
  size_t socket_buffer_ = 0;  // the socket's send buffer, by the kernel's count
  size_t room_ = 0;           // what of it was free at the last look, less what was sent since
  size_t room_wanted_ = 0;    // the room the last send without room waited for; 0 when the socket was full
  std::chrono::milliseconds send_timeout_{0};
  Clock clock_;
  std::vector<iovec> iov_;
  FrameBytes owed_;     // a frame try_send_now began
  size_t owed_at_ = 0;  // bytes of owed_ already written
  // The floor's window, while a write waits for room: since when, and what was read by then.
  bool floor_on_ = false;
  SteadyClock::time_point floor_from_;
  Read floor_read_;

  std::mutex look_mu_;  // guards everything below; a leaf, also below mu_
  PeerLook peer_look_;  // empty once the far end's count is out of reach for good
  bool looked_ = false;                // the far end's count was looked at
  SteadyClock::time_point exact_at_;  // the last look at it, by clock_
  bool exact_failed_ = false;         // that look failed, and a later one may succeed
  SteadyClock::time_point failing_since_;  // the first of the looks that have failed since one succeeded

  std::atomic<uint64_t> sent_{0};  // bytes the sink took
  // read's last answer; written under look_mu_
  std::atomic<uint64_t> cheap_read_{0};
  std::atomic<uint64_t> exact_read_{0};
  std::atomic<bool> exact_counted_{false};
  std::atomic<bool> coarse_{false};  // peer_look_ was let go for good
  std::atomic<bool> broken_{false};
};

using ConnWriterPtr = std::shared_ptr<ConnWriter>;

// When a client last took bytes, by a rule's clock, as looks at its writer show: a time rule that
// counts from there (the write bound, the controller drop rule) asks it whether its bound passed.
struct LastTaken {
  SteadyClock::time_point at;
  uint64_t cheap = 0, exact = 0;  // what the writer's counts said at the last look (see Read)
  // Looks at the connection: when it read bytes since the last look, by either count compared with
  // its own last figure, `at` becomes now. True when `bound` has passed since `at` with nothing
  // read, by a look made for that judgement (by the cheap count alone once looks at the far end's
  // count have failed for kLookRetryFor).
  bool idle_for(ConnWriter& writer, SteadyClock::time_point now, SteadyClock::duration bound);
  // idle_for in two steps, for a caller whose one look serves another rule too: what to ask the
  // writer's read for, and the judgement on its answer.
  ConnWriter::Ask ask(SteadyClock::time_point now, SteadyClock::duration bound) const;
  bool idle_after(const ConnWriter::Read& r, SteadyClock::time_point now, SteadyClock::duration bound);
};

// The read half of a broker connection, for its connection thread alone. It reads ahead, so a
// request's header and body cost one read, and waits for input in poll, which (unlike a read
// blocked on the socket) is not woken each time the client takes bytes the broker sent it. Its own
// buffer is small, since every idle connection holds one: a read at least that large, with nothing
// read ahead, goes straight into the caller's buffer, so a large frame is read into its own body,
// which is let go with it.
class ConnReader : public ByteReader {
 public:
  static constexpr size_t kReadAhead = 4096;  // bytes: a keystroke request and far more
  explicit ConnReader(FdStream& stream) : stream_(stream) {}
  IoResult<size_t> read(std::span<std::byte> buf) override;

 private:
  FdStream& stream_;
  std::vector<std::byte> buf_;  // kReadAhead bytes once the first read needs them
  size_t at_ = 0, end_ = 0;  // the unread bytes of buf_
};

// The whole frame of an envelope for a client. Every reply and event goes through here: one too
// large for a frame becomes an "error" in its place that names the limit, so a client that waits
// for it is told, and no empty or torn frame is ever sent.
std::string frame_for_client(const frame::Envelope& env);
// The frame of an "error" envelope whose ErrorEvent carries the text, cut (at a character, with
// an ellipsis) to what one frame holds.
std::string error_frame(std::string_view message);
// The bytes valid UTF-8 text takes inside a JSON string as the records layer writes it.
size_t json_text_size(std::string_view text);

// Tells a client without waiting that it will not be served: an "error" frame with the text, when
// its socket takes all of it at once, then the end of its stream (the socket is shut for writing),
// and reads off what the client already sent, so that closing the socket afterwards does not
// reset the client's stream.
void turn_away(int fd, std::string_view message);
// Reads off, without waiting, what the client sent and nobody read (up to 64 KiB): a socket closed
// with such bytes unread resets its client's stream.
void read_off(int fd);

// Writes one envelope to a client (frame_for_client's frame); a failure is not reported.
void send_envelope(ConnWriter& writer, const frame::Envelope& env);
// Writes an "error" envelope whose ErrorEvent carries the text (error_frame's frame).
void send_error(ConnWriter& writer, std::string_view message);

}  // namespace zor::broker

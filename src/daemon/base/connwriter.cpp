#include "daemon/base/connwriter.hpp"

#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "platform/diag.hpp"
#include "proto/unicode.hpp"

namespace zor::broker {

namespace {

// Owns a second handle of the socket: writes go through it, a break shuts the socket down for
// every handle, so the connection thread's blocked read returns.
class SocketSink : public ByteWriter {
 public:
  explicit SocketSink(FdStream s) : s_(std::move(s)) {}
  IoResult<size_t> write(std::span<const std::byte> buf) override { return s_.write(buf); }
  void shutdown() { s_.shutdown(); }
  int fd() const { return s_.fd(); }

 private:
  FdStream s_;
};

// The bytes a character of an error text takes once written as a JSON string by the records layer.
size_t escaped_size(unsigned char c) {
  if (c == '"' || c == '\\') return 2;
  if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
  if (c < 0x20) return 6;
  return 1;
}

// What a socket holds that its client has not read, by the kernel's count (data and overhead).
size_t unread_in(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// Says once per process, for each reason, that a client's reads are counted by whole sends.
void say_coarse(const peerunread::Answer& a) {
  static std::mutex mu;  // guards said; a leaf lock
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(a.why).second) return;
  }
  diag::line(a.lasting
                 ? fmt::format("BROKER_COARSE_COUNT: {}: such a client's reads are counted by whole sends of up "
                               "to {} bytes, so it must take one within every {} ms",
                               a.why, kWritePiece, kClientStale.count())
                 : fmt::format("BROKER_COARSE_COUNT: {}: until a look succeeds, a client's reads are counted "
                               "by whole sends of up to {} bytes; the look is made again later",
                               a.why, kWritePiece));
}

// The kernel counts a send's bytes and up to a page of its own per send (its buffer's unit).
constexpr size_t kSendOverhead = 4096;
// What a piece of len bytes costs the socket's buffer at most, in sends of at most kWritePiece that
// may begin anywhere in it.
size_t buffer_cost(size_t len) { return len + (len / kWritePiece + 2) * kSendOverhead; }

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

IoResult<std::shared_ptr<ConnWriter>> ConnWriter::over_socket(const FdStream& socket,
                                                             std::chrono::milliseconds send_timeout, Clock clock,
                                                             PeerLook peer_look) {
  auto clone = socket.try_clone();
  if (!clone) return io_fail(clone.error());
  auto sink = std::make_unique<SocketSink>(std::move(*clone));
  SocketSink* raw = sink.get();
  const int fd = raw->fd();
  if (!clock) clock = [] { return SteadyClock::now(); };
  if (!peer_look) {
    peerunread::open_early();
    peer_look = [peer = peerunread::PeerUnread::of(fd)]() mutable { return peer.unread(); };
  }
  return std::shared_ptr<ConnWriter>(new ConnWriter(std::move(sink), [raw] { raw->shutdown(); }, fd, send_timeout,
                                                    std::move(clock), std::move(peer_look)));
}

ConnWriter::ConnWriter(std::unique_ptr<ByteWriter> out, std::function<void()> on_break)
    : out_(std::move(out)), on_break_(std::move(on_break)) {}

ConnWriter::ConnWriter(std::unique_ptr<ByteWriter> out, std::function<void()> on_break, int socket_fd,
                       std::chrono::milliseconds send_timeout, Clock clock, PeerLook peer_look)
    : out_(std::move(out)),
      on_break_(std::move(on_break)),
      socket_fd_(socket_fd),
      send_timeout_(send_timeout),
      clock_(std::move(clock)),
      peer_look_(std::move(peer_look)) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(socket_fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0) {
    socket_buffer_ = static_cast<size_t>(size);
  }
}

void TurnLock::lock() {
  std::unique_lock lock(mu_);
  const uint64_t mine = next_++;
  turn_.wait(lock, [&] { return serving_ == mine; });
}

void TurnLock::unlock() {
  std::lock_guard lock(mu_);
  ++serving_;
  if (next_ != serving_) turn_.notify_all();
}

bool TurnLock::try_lock() {
  std::lock_guard lock(mu_);
  if (next_ != serving_) return false;
  ++next_;
  return true;
}

ConnWriter::Ask LastTaken::ask(SteadyClock::time_point now, SteadyClock::duration bound) const {
  return now - at >= bound ? ConnWriter::Ask::kJudging : ConnWriter::Ask::kIfQuiet;
}

bool LastTaken::idle_after(const ConnWriter::Read& r, SteadyClock::time_point now, SteadyClock::duration bound) {
  if (r.cheap > cheap || r.exact > exact) {
    cheap = std::max(cheap, r.cheap);
    exact = std::max(exact, r.exact);
    at = now;
    return false;
  }
  return now - at >= bound && r.sure;
}

bool LastTaken::idle_for(ConnWriter& writer, SteadyClock::time_point now, SteadyClock::duration bound) {
  return idle_after(writer.read(ask(now, bound)), now, bound);
}

ConnWriter::Read ConnWriter::known_read() const {
  Read r{cheap_read_.load(std::memory_order_relaxed), exact_read_.load(std::memory_order_relaxed),
         exact_counted_.load(std::memory_order_relaxed)};
  r.coarse = coarse_.load(std::memory_order_relaxed);
  return r;
}

ConnWriter::Read ConnWriter::read(Ask ask) {
  if (socket_fd_ < 0) {
    // A sink that is not a socket holds nothing back: what it took is read.
    const uint64_t sent = sent_.load(std::memory_order_acquire);
    return Read{sent, sent, true, true, true};
  }
  std::lock_guard lock(look_mu_);
  // What was sent is read before what is unread: a send between the two looks only makes the
  // difference smaller, never larger than what the client read.
  const uint64_t sent = sent_.load(std::memory_order_acquire);
  auto raise = [&](std::atomic<uint64_t>& count, uint64_t unread) {
    if (unread >= sent || sent - unread <= count.load(std::memory_order_relaxed)) return false;
    count.store(sent - unread, std::memory_order_relaxed);
    return true;
  };
  // The kernel's count of what the socket holds is never less than what the client has not read.
  const bool cheap_news = raise(cheap_read_, unread_in(socket_fd_));
  if (!peer_look_ || (cheap_news && ask != Ask::kNow)) return known_read();
  // By the clock the rules go by: a rule whose clock jumps (a test's) sees every read in time.
  const auto now = clock_();
  // A count that was wanted is still to be had while looks at it have failed for less than
  // kLookRetryFor: a rule waits for it rather than judge on the cheap count alone.
  auto sure = [&] { return ask == Ask::kIfQuiet || !exact_failed_ || now - failing_since_ >= kLookRetryFor; };
  const bool at_once = !looked_ || (exact_failed_ ? now - exact_at_ >= kRetryLookEvery : ask != Ask::kIfQuiet);
  if (!at_once && now - exact_at_ < kExactLookEvery) {
    Read r = known_read();
    r.sure = sure();
    return r;
  }
  exact_at_ = now;
  looked_ = true;
  const peerunread::Answer a = peer_look_();
  const bool failed = !a.unread && !a.lasting;
  if (failed && !exact_failed_) failing_since_ = now;
  exact_failed_ = failed;
  if (a.unread) {
    raise(exact_read_, *a.unread);
    exact_counted_.store(true, std::memory_order_relaxed);
    Read r = known_read();
    r.fresh = true;
    return r;
  }
  if (!a.gone) say_coarse(a);
  // Out of reach for good: the cheap count is all there is from here on, and it is sure.
  if (a.lasting) {
    peer_look_ = nullptr;
    coarse_.store(true, std::memory_order_relaxed);
  }
  Read r = known_read();
  r.sure = a.lasting || sure();
  return r;
}

bool ConnWriter::floor_due(SteadyClock::time_point now) const { return floor_on_ && now - floor_from_ >= kFloorTime; }

bool ConnWriter::above_floor(SteadyClock::time_point now, const Read& r) {
  if (!floor_on_) {
    floor_on_ = true;
    floor_from_ = now;
    floor_read_ = r;
    return true;
  }
  if (now - floor_from_ < kFloorTime) return true;
  uint64_t taken;
  if (r.fresh && !floor_read_.counted) {
    // Nothing to measure the far end's count from yet (the cheap count always showed news): the
    // time starts over from this look.
    floor_from_ = now;
    floor_read_ = r;
    return true;
  } else if (r.fresh) {
    // Like with like: the cheap count counts the overhead of every send read whole, which for
    // small sends is more than their bytes. A figure from before the time began counts in the
    // client's favour.
    taken = r.exact - floor_read_.exact;
  } else if (!r.coarse) {
    // No news: the look is made again (kRetryLookEvery after one that failed), and the judgement
    // waits for it. The cheap count judges alone only where it is all there is.
    return true;
  } else {
    taken = r.cheap - floor_read_.cheap;
  }
  if (taken < kFloorBytes) return false;
  floor_from_ = now;
  floor_read_ = r;
  return true;
}

void ConnWriter::floor_clear_if_caught_up() {
  if (floor_on_ && unread_in(socket_fd_) == 0) floor_on_ = false;
}

bool ConnWriter::has_room(size_t cost, bool alone) {
  if (cost <= room_) return true;
  // A piece that could never find room for all of it goes as the socket takes it, by itself.
  if (alone && cost > socket_buffer_) return true;
  const size_t unread = unread_in(socket_fd_);
  room_ = unread < socket_buffer_ ? socket_buffer_ - unread : 0;
  if (cost <= room_) return true;
  room_wanted_ = cost;
  return false;
}

Expected<size_t, int> ConnWriter::send_some(std::span<const std::string_view> pieces, Cursor& c) {
  iov_.clear();
  room_wanted_ = 0;
  // through: the bytes from the cursor to the end of the last piece in this send, all of which
  // must find room in the socket before the piece is begun.
  size_t len = 0, through = 0;
  for (size_t i = c.at; i < pieces.size() && len < kWritePiece && iov_.size() < IOV_MAX; ++i) {
    const size_t skip = i == c.at ? c.into : 0;
    const size_t rest = pieces[i].size() - skip;
    if (skip == 0 && !has_room(buffer_cost(through + rest), len == 0)) break;
    const size_t take = std::min(rest, kWritePiece - len);
    iov_.push_back(iovec{const_cast<char*>(pieces[i].data()) + skip, take});
    len += take;
    through += rest;
  }
  if (len == 0) return size_t{0};
  msghdr m{};
  m.msg_iov = iov_.data();
  m.msg_iovlen = iov_.size();
  ssize_t n;
  do {
    n = ::sendmsg(socket_fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    room_ = 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return tl::unexpected(errno);
  }
  const auto sent = static_cast<size_t>(n);
  room_ = sent < len ? 0 : room_ - std::min(room_, buffer_cost(sent));
  sent_.fetch_add(sent, std::memory_order_release);
  size_t left = sent;
  while (c.at < pieces.size() && left >= pieces[c.at].size() - c.into) {
    left -= pieces[c.at].size() - c.into;
    c.into = 0;
    ++c.at;
  }
  c.into += left;
  return sent;
}

IoResult<void> ConnWriter::gather(std::span<const std::string_view> pieces) {
  if (socket_fd_ < 0) {
    for (auto piece : pieces) {
      if (auto ok = write_all(*out_, std::as_bytes(std::span(piece))); !ok) return ok;
      sent_.fetch_add(piece.size(), std::memory_order_release);
    }
    return out_->flush();
  }
  floor_clear_if_caught_up();
  Cursor c;
  // The write bound counts from the last send of this write, or the last byte the client was seen
  // to read, whichever came later.
  const Read known = known_read();
  LastTaken took{clock_(), known.cheap, known.exact};
  for (;;) {
    while (c.at < pieces.size() && c.into == pieces[c.at].size()) {
      c.into = 0;
      ++c.at;
    }
    if (c.at == pieces.size()) return {};
    auto sent = send_some(pieces, c);
    if (!sent) return errno_fail(sent.error());
    if (*sent > 0) {
      took.at = clock_();
      continue;
    }
    // No room: the client has to read first. One look serves both rules.
    const auto now = clock_();
    const Read r = read(floor_due(now) ? Ask::kNow : took.ask(now, send_timeout_));
    if (took.idle_after(r, now, send_timeout_)) {
      return io_fail(IoError(IoKind::TimedOut, "the client took nothing within the send bound"));
    }
    if (!above_floor(now, r)) {
      return io_fail(IoError(IoKind::TimedOut, "the client took less than the floor while its output waited"));
    }
    // A socket says it takes bytes once a quarter of its buffer is in use at most: a wait for
    // more room than that looks again after kRoomLook instead.
    const bool writable_is_room = room_wanted_ <= socket_buffer_ / 4 * 3;
    pollfd p{socket_fd_, static_cast<short>(writable_is_room ? POLLOUT : 0), 0};
    if (::poll(&p, 1, static_cast<int>(kRoomLook.count())) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
      return errno_fail(EPIPE);
    }
  }
}

void ConnWriter::break_locked() {
  owed_.reset();
  broken_.store(true, std::memory_order_release);
  if (on_break_) on_break_();
}

bool ConnWriter::write_locked(std::span<const std::string_view> pieces) {
  if (broken_.load(std::memory_order_relaxed)) return false;
  if (owed_) {
    // The rest of a frame begun without waiting goes before anything else.
    std::vector<std::string_view> all;
    all.reserve(pieces.size() + 1);
    all.push_back(std::string_view(*owed_).substr(owed_at_));
    all.insert(all.end(), pieces.begin(), pieces.end());
    if (!gather(all)) {
      break_locked();
      return false;
    }
    owed_.reset();
    return true;
  }
  if (gather(pieces)) return true;
  break_locked();
  return false;
}

ConnWriter::Now ConnWriter::try_send_now(std::span<const FrameBytes> frames) {
  if (socket_fd_ < 0 || frames.empty()) return {};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || owed_ || broken_.load(std::memory_order_relaxed)) return {};
  floor_clear_if_caught_up();
  std::vector<std::string_view> pieces;
  pieces.reserve(frames.size());
  for (const auto& f : frames) pieces.emplace_back(*f);
  Cursor c;
  while (c.at < pieces.size()) {
    auto sent = send_some(pieces, c);
    if (!sent) {
      // The frames not sent go to their queue, whose write finds the writer broken.
      break_locked();
      return Now{c.at, false};
    }
    if (*sent == 0) break;
  }
  Now r{c.at, false};
  if (c.at < pieces.size() && c.into > 0) {
    owed_ = frames[c.at];
    owed_at_ = c.into;
    r.part = true;
  }
  return r;
}

bool ConnWriter::send(const frame::Envelope& env) { return send_frame(frame_for_client(env)); }

void ConnWriter::close() {
  std::lock_guard lock(mu_);
  if (broken_.load(std::memory_order_relaxed)) return;
  // A frame begun without waiting is finished first: the client's stream ends between frames.
  if (owed_ && !write_locked({})) return;
  break_locked();
}

bool ConnWriter::send_frame(std::string_view frame) {
  std::lock_guard lock(mu_);
  return write_locked(std::span(&frame, 1));
}

bool ConnWriter::send_frames(std::span<const FrameBytes> frames) {
  return send_frames_if(frames, [] { return true; });
}

bool ConnWriter::send_frames_if(std::span<const FrameBytes> frames,
                                const std::function<bool()>& still_wanted) {
  std::vector<std::string_view> pieces;
  pieces.reserve(frames.size());
  for (const auto& f : frames) {
    if (f) pieces.emplace_back(*f);
  }
  std::lock_guard lock(mu_);
  if (!still_wanted()) return false;
  return write_locked(pieces);
}

IoResult<size_t> ConnReader::read(std::span<std::byte> buf) {
  if (buf.empty()) return size_t{0};
  while (at_ == end_) {
    pollfd p{stream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_fail(errno);
    }
    const bool direct = buf.size() >= kReadAhead;
    if (!direct && buf_.empty()) buf_.resize(kReadAhead);
    auto n = stream_.read(direct ? buf : std::span<std::byte>(buf_));
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted || n.error().kind() == IoKind::WouldBlock) continue;
      return n;
    }
    if (*n == 0 || direct) return *n;
    at_ = 0;
    end_ = *n;
  }
  const size_t n = std::min(buf.size(), end_ - at_);
  std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(at_), n, buf.begin());
  at_ += n;
  return n;
}

std::string frame_for_client(const frame::Envelope& env) {
  auto bytes = codec::encode_frame(env);
  if (bytes) return std::move(*bytes);
  return error_frame(
      fmt::format("{} not sent: {} (the limit is {} bytes)", env.kind, bytes.error().message(), frame::kMaxFrame));
}

std::string error_frame(std::string_view message) {
  auto whole = codec::encode_frame(msg::envelope(msg::kind::kError, msg::ErrorEvent{std::string(message)}));
  if (whole) return std::move(*whole);
  // A failure text quotes what it found; quoting a huge request can make the answer too large for
  // one frame. Then (and only then) the text is cut, at a character boundary, to what the frame
  // still holds: sending nothing would leave the client waiting for an answer.
  const std::string text = unicode::lossy_utf8(message);
  constexpr std::string_view kEllipsis = "…";
  const size_t frame_overhead =
      codec::encode_frame(msg::envelope(msg::kind::kError, msg::ErrorEvent{std::string(kEllipsis)}))->size() -
      codec::kHeaderSize;
  const size_t budget = frame::kMaxFrame - frame_overhead;
  size_t cut = 0, used = 0;
  while (cut < text.size()) {
    const auto lead = static_cast<unsigned char>(text[cut]);
    const size_t len = std::min(utf8_length(lead), text.size() - cut);
    const size_t cost = len == 1 ? escaped_size(lead) : len;
    if (used + cost > budget) break;
    used += cost;
    cut += len;
  }
  auto cut_frame =
      codec::encode_frame(msg::envelope(msg::kind::kError, msg::ErrorEvent{text.substr(0, cut) + std::string(kEllipsis)}));
  if (cut_frame) return std::move(*cut_frame);
  return *codec::encode_frame(msg::envelope(msg::kind::kError, msg::ErrorEvent{std::string(kEllipsis)}));
}

size_t json_text_size(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    n += b < 0x80 ? escaped_size(b) : 1;
  }
  return n;
}

void turn_away(int fd, std::string_view message) {
  const std::string frame = error_frame(message);
  ssize_t n;
  do {
    n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  (void)::shutdown(fd, SHUT_WR);
  read_off(fd);
}

void read_off(int fd) {
  char scratch[4096];
  ssize_t n;
  for (size_t drained = 0; drained < kWritePiece * 4; drained += static_cast<size_t>(n)) {
    do {
      n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
  }
}

void send_envelope(ConnWriter& writer, const frame::Envelope& env) { (void)writer.send(env); }

void send_error(ConnWriter& writer, std::string_view message) { (void)writer.send_frame(error_frame(message)); }

}  // namespace zor::broker

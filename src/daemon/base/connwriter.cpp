#include "daemon/base/connwriter.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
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

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

}  // namespace

IoResult<std::shared_ptr<ConnWriter>> ConnWriter::over_socket(const FdStream& socket,
                                                             std::chrono::milliseconds send_timeout) {
  auto clone = socket.try_clone();
  if (!clone) return io_fail(clone.error());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(send_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000);
  if (::setsockopt(clone->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return errno_fail(errno, "set send timeout");
  }
  auto sink = std::make_unique<SocketSink>(std::move(*clone));
  SocketSink* raw = sink.get();
  const int fd = raw->fd();
  return std::make_shared<ConnWriter>(
      std::move(sink), [raw] { raw->shutdown(); }, fd);
}

ConnWriter::ConnWriter(std::unique_ptr<ByteWriter> out, std::function<void()> on_break, int gather_fd)
    : out_(std::move(out)), on_break_(std::move(on_break)), gather_fd_(gather_fd) {}

IoResult<void> ConnWriter::gather(std::span<const std::string_view> pieces) {
  if (gather_fd_ < 0) {
    for (auto piece : pieces) {
      if (auto ok = write_all(*out_, std::as_bytes(std::span(piece))); !ok) return ok;
    }
    return out_->flush();
  }
  // A short write leaves the rest of a piece; each call takes as many pieces as one call may.
  size_t at = 0;    // the first piece not yet wholly written
  size_t into = 0;  // bytes of it already written
  std::vector<iovec> iov;
  while (at < pieces.size()) {
    iov.clear();
    for (size_t i = at; i < pieces.size() && iov.size() < IOV_MAX; ++i) {
      const size_t skip = i == at ? into : 0;
      iov.push_back(iovec{const_cast<char*>(pieces[i].data()) + skip, pieces[i].size() - skip});
    }
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    ssize_t n = ::sendmsg(gather_fd_, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN here is the send timeout: the client took no byte within the bound.
      return errno_fail(errno);
    }
    auto left = static_cast<size_t>(n);
    while (at < pieces.size() && left >= pieces[at].size() - into) {
      left -= pieces[at].size() - into;
      into = 0;
      ++at;
    }
    into += left;
  }
  return {};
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
  if (gather_fd_ < 0 || frames.empty()) return {};
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || owed_ || broken_.load(std::memory_order_relaxed)) return {};
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(frames.size(), IOV_MAX));
  for (size_t i = 0; i < frames.size() && iov.size() < IOV_MAX; ++i) {
    iov.push_back(iovec{const_cast<char*>(frames[i]->data()), frames[i]->size()});
  }
  msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  ssize_t n;
  do {
    n = ::sendmsg(gather_fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A failure other than a full socket breaks the writer; the frames then go to their queue,
    // whose write finds the writer broken.
    if (errno != EAGAIN && errno != EWOULDBLOCK) break_locked();
    return {};
  }
  Now r;
  auto left = static_cast<size_t>(n);
  while (r.whole < iov.size() && left >= frames[r.whole]->size()) left -= frames[r.whole++]->size();
  if (left > 0) {
    owed_ = frames[r.whole];
    owed_at_ = left;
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

void send_envelope(ConnWriter& writer, const frame::Envelope& env) { (void)writer.send(env); }

void send_error(ConnWriter& writer, std::string_view message) { (void)writer.send_frame(error_frame(message)); }

}  // namespace zor::broker

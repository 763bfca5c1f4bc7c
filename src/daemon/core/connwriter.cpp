#include "daemon/core/connwriter.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string>

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"

namespace zor::broker {

namespace {

// Owns a second handle of the socket: writes go through it, a break shuts the socket down for
// every handle, so the connection thread's blocked read returns.
class SocketSink : public ByteWriter {
 public:
  explicit SocketSink(FdStream s) : s_(std::move(s)) {}
  IoResult<size_t> write(std::span<const std::byte> buf) override { return s_.write(buf); }
  void shutdown() { s_.shutdown(); }

 private:
  FdStream s_;
};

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
  return std::make_shared<ConnWriter>(std::move(sink), [raw] { raw->shutdown(); });
}

ConnWriter::ConnWriter(std::unique_ptr<ByteWriter> out, std::function<void()> on_break)
    : out_(std::move(out)), on_break_(std::move(on_break)) {}

bool ConnWriter::write_locked(const frame::Envelope& env) {
  if (broken_.load(std::memory_order_relaxed)) return false;
  auto wrote = codec::write_frame(*out_, env);
  if (wrote) return true;
  // An envelope too large to frame is refused before any byte is written; the stream is intact.
  if (wrote.error().kind() == IoKind::InvalidData) return false;
  broken_.store(true, std::memory_order_release);
  if (on_break_) on_break_();
  return false;
}

bool ConnWriter::send(const frame::Envelope& env) {
  std::lock_guard lock(mu_);
  return write_locked(env);
}

bool ConnWriter::send_if(const frame::Envelope& env, const std::function<bool()>& still_wanted) {
  std::lock_guard lock(mu_);
  if (!still_wanted()) return false;
  return write_locked(env);
}

void send_envelope(ConnWriter& writer, const frame::Envelope& env) { (void)writer.send(env); }

void send_error(ConnWriter& writer, std::string_view message) {
  // A failure text quotes what it found; quoting a huge request could make an answer too large to
  // send at all, so the text is cut (at a character boundary) well below the frame limit.
  constexpr size_t kMaxErrorText = 64 * 1024;
  std::string text(message);
  if (text.size() > kMaxErrorText) {
    size_t cut = kMaxErrorText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "…";
  }
  send_envelope(writer, msg::envelope(msg::kind::kError, msg::ErrorEvent{std::move(text)}));
}

}  // namespace zor::broker

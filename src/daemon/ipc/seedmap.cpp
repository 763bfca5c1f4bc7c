#include "daemon/ipc/seedmap.hpp"

#include "daemon/ipc/codec.hpp"

namespace zor::seedmap {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds{0},
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A bounded read or write that ran out says WouldBlock; to the caller it is a timeout.
IoError timed(IoError e) {
  if (e.kind() == IoKind::WouldBlock) return IoError(IoKind::TimedOut, "seed probe timed out");
  return e;
}

IoResult<transport::Stream> connect_by(std::string_view name, Clock::time_point deadline) {
  auto dir = localsock::run_dir();
  if (!dir) return io_fail(dir.error());
  auto stream = localsock::connect_path(*dir / std::string(name), left(deadline));
  if (!stream) return io_fail(stream.error());
  if (auto ok = localsock::set_io_timeout(*stream, left(deadline)); !ok) return io_fail(ok.error());
  if (auto ok = transport::send_hello(*stream, frame::Role::Brain); !ok) return io_fail(timed(ok.error()));
  return std::move(*stream);
}

// Reads with what is left of one deadline: a reply that trickles in cannot stretch the probe, since
// each read gets only the time that remains.
struct DeadlineReader : ByteReader {
  DeadlineReader(transport::Stream& s, Clock::time_point d) : stream(s), deadline(d) {}
  IoResult<size_t> read(std::span<std::byte> buf) override {
    const auto remaining = left(deadline);
    if (remaining.count() == 0) return io_fail(IoError(IoKind::TimedOut, "seed probe timed out"));
    if (auto ok = localsock::set_io_timeout(stream, remaining); !ok) return io_fail(ok.error());
    return stream.read(buf);
  }
  transport::Stream& stream;
  Clock::time_point deadline;
};

}  // namespace

IoResult<transport::Stream> connect(std::string_view name, std::chrono::milliseconds timeout) {
  return connect_by(name, Clock::now() + timeout);
}

IoResult<void> seedmap_ping(std::string_view name, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto stream = connect_by(name, deadline);
  if (!stream) return io_fail(stream.error());
  if (auto ok = codec::write_frame(*stream, frame::Envelope::make("ping", nullptr)); !ok) {
    return io_fail(timed(ok.error()));
  }
  DeadlineReader in{*stream, deadline};
  auto reply = codec::read_frame(in);
  if (!reply) return io_fail(timed(reply.error()));
  if (reply->kind != "pong") return io_fail(IoError::invalid_data("expected pong"));
  return {};
}

}  // namespace zor::seedmap

/*
 * Opens local connections in two layers: localsock binds and connects, and the hello travels on
 * top as one codec frame. connect_as_brain joins both for a client, and a failed hello discards
 * its stream. A server must call accept_hello before any other read, since it consumes the first
 * frame.
 */
#include "daemon/ipc/transport.hpp"

#include <fmt/format.h>

#include "daemon/ipc/codec.hpp"

namespace zor::transport {

IoResult<Listener> bind(std::string_view name) { return localsock::bind(name); }

IoResult<Stream> connect(std::string_view name) { return localsock::connect(name); }

IoResult<frame::Hello> accept_hello(ByteReader& stream, frame::Role expected) {
  auto env = codec::read_frame(stream);
  if (!env) return io_fail(env.error());
  // Tested before the payload is read, so a wrong kind is named in the error and not reported as a
  // malformed hello.
  if (env->kind != "hello") {
    return io_fail(IoError::invalid_data(fmt::format("expected hello frame, got kind {}", env->kind)));
  }
  auto hello = frame::Hello::table().read(env->payload);
  if (!hello) return io_fail(IoError::invalid_data(hello.error().text));
  if (auto ok = frame::check(*hello, expected); !ok) return io_fail(IoError::invalid_data(ok.error().message()));
  return *hello;
}

IoResult<void> send_hello(ByteWriter& stream, frame::Role own) {
  auto payload = frame::Hello::table().write(frame::Hello::make(own));
  return codec::write_frame(stream, frame::Envelope::make("hello", std::move(payload)));
}

IoResult<Stream> connect_as_brain(std::string_view name) {
  auto stream = connect(name);
  if (!stream) return io_fail(stream.error());
  if (auto ok = send_hello(*stream, frame::Role::Brain); !ok) return io_fail(ok.error());
  return std::move(*stream);
}

}  // namespace zor::transport

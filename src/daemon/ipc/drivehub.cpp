/*
 * Sends the drive hub one clear request over a fresh connection. A failed connect returns before a
 * request is built, and success means only that the frame was written and flushed.
 */
#include "daemon/ipc/drivehub.hpp"

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"

namespace zor::drivehub {

IoResult<transport::Stream> connect(std::string_view name) { return transport::connect_as_brain(name); }

IoResult<void> clear(std::string_view name, std::string_view owner, std::string_view shell_id) {
  auto stream = connect(name);
  if (!stream) return io_fail(stream.error());
  msg::DriveClearReq req{std::string(owner), std::string(shell_id)};
  return codec::write_frame(*stream, msg::envelope(msg::kind::kDriveClear, req));
}

}  // namespace zor::drivehub

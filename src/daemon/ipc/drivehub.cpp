#include "daemon/ipc/drivehub.hpp"

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"

namespace zor::drivehub {

IoResult<transport::Stream> connect(std::string_view name) {
  auto stream = transport::connect(name);
  if (!stream) return io_fail(stream.error());
  if (auto ok = transport::send_hello(*stream, frame::Role::Brain); !ok) return io_fail(ok.error());
  return std::move(*stream);
}

IoResult<void> clear(std::string_view name, std::string_view owner, std::string_view shell_id) {
  auto stream = connect(name);
  if (!stream) return io_fail(stream.error());
  msg::DriveClearReq req{std::string(owner), std::string(shell_id)};
  return codec::write_frame(*stream, msg::envelope(msg::kind::kDriveClear, req));
}

}  // namespace zor::drivehub

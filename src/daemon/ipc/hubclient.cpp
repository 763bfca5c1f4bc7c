/*
 * Sends a clear request to either hub by the same steps: connect yields a stream whose hello has
 * already gone out, then the request follows as one frame. Success means the frame was written and
 * flushed, not that the hub has acted on it.
 */
#include "daemon/ipc/hubclient.hpp"

#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"

namespace zor::hubclient {

namespace {

// clear picks its record by the same test on hub, so the kind and the record agree.
std::string_view clear_kind(Hub hub) {
  return hub == Hub::Drive ? msg::kind::kDriveClear : msg::kind::kTunnelClear;
}

}  // namespace

IoResult<transport::Stream> connect(std::string_view name) { return transport::connect_as_brain(name); }

IoResult<void> clear(Hub hub, std::string_view name, std::string_view owner, std::string_view shell_id) {
  auto stream = connect(name);
  if (!stream) return io_fail(stream.error());
  // Both records are (owner, shell_id), so both hubs read the same payload bytes.
  auto request =
      hub == Hub::Drive
          ? msg::envelope(clear_kind(hub), msg::DriveClearReq{std::string(owner), std::string(shell_id)})
          : msg::envelope(clear_kind(hub), msg::TunnelClearReq{std::string(owner), std::string(shell_id)});
  return codec::write_frame(*stream, request);
}

}  // namespace zor::hubclient

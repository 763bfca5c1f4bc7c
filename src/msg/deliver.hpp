// Direct delivery of one text message to one agent on this machine: written live as one frame on a
// fresh TCP connection to the loopback address the agent registered in `.registry`, else put into
// the agent's `spool.db`. Synchronous on the caller's thread, no state between calls; blocks at
// most 2 s in the connect and 2 s in writing the whole frame. Never prints. Every problem of the
// live road only changes the road taken; a delivery fails only when the spool cannot take the
// message either.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "msg/tcp.hpp"

namespace zor::msg {

namespace fs = std::filesystem;

enum class DeliverOutcome : uint8_t {
  Live = 0,       // the whole frame was written to the registered address
  Spooled = 1,    // stored in the agent's spool
  NoAgent = 2,    // neither ready and online nor known by an info.json; nothing written
  EmptyBody = 3,  // nothing left after trimming; nothing written
};

// A message that reached neither the agent nor its spool: "spool: {}" with the store's text, or
// the perch's text for an agent name that is not one path component.
class DeliverError {
 public:
  explicit DeliverError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

template <class T>
using DeliverResult = tl::expected<T, DeliverError>;

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// An agent that accepts the connection but stops reading holds the caller no longer than this for
// the whole frame; the message is then spooled.
inline constexpr std::chrono::milliseconds kWriteTimeout{2000};

// Trims the body, then delivers it live or spools it; registry_dir holds `.registry`.
DeliverResult<DeliverOutcome> deliver(std::string_view agent, std::string_view from, std::string_view body,
                                      const fs::path& registry_dir);

// The agent's `ready` marker exists and its perch counts as online (info.json is not read without
// the marker).
bool agent_ready_online(std::string_view agent);
// The agent's info.json exists.
bool agent_dir_exists(std::string_view agent);

// Live, else spool; true when spooled, an error when the spool write failed.
DeliverResult<bool> deliver_or_spool(std::string_view agent, std::string_view from, std::string_view body,
                                     const fs::path& registry_dir);
// True only when the whole frame was written. A refused connection of an agent whose registered
// process has ended removes its stale registry row.
bool deliver_live(std::string_view agent, std::string_view from, std::string_view body,
                  const fs::path& registry_dir);

// The registered address to dial: only a loopback address (127.0.0.0/8, ::1, or ::ffff:127.x.y.z),
// since the agent is one on this machine; anything else is not dialed and the message spools.
std::optional<tcp::SocketAddr> dial_target(std::string_view registered);

}  // namespace zor::msg

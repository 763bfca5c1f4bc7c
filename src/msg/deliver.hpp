// Direct delivery of one text message to one agent on this machine: written live as one frame on a
// fresh TCP connection to the address the agent registered in `.registry`, else put into the
// agent's `spool.db`. Synchronous on the caller's thread, no state between calls; blocks at most
// 2 s in the connect and 2 s per stalled write. Never prints and never fails: every problem only
// changes the road taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zor::msg {

namespace fs = std::filesystem;

enum class DeliverOutcome : uint8_t {
  Live = 0,       // the whole frame was written to the registered address
  Spooled = 1,    // handed to the spool (also when the spool write failed)
  NoAgent = 2,    // neither ready and online nor known by an info.json; nothing written
  EmptyBody = 3,  // nothing left after trimming; nothing written
};

inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// An agent that accepts the connection but stops reading holds the caller no longer than this per
// stalled write; the message is then spooled.
inline constexpr std::chrono::milliseconds kWriteTimeout{2000};

// Trims the body, then delivers it live or spools it; registry_dir holds `.registry`.
DeliverOutcome deliver(std::string_view agent, std::string_view from, std::string_view body,
                       const fs::path& registry_dir);

// The agent's `ready` marker exists and its perch counts as online (info.json is not read without
// the marker).
bool agent_ready_online(std::string_view agent);
// The agent's info.json exists.
bool agent_dir_exists(std::string_view agent);

// Live, else spool; true when spooled.
bool deliver_or_spool(std::string_view agent, std::string_view from, std::string_view body,
                      const fs::path& registry_dir);
// True only when the whole frame was written. A refused connection of an agent whose registered
// process has ended removes its stale registry row.
bool deliver_live(std::string_view agent, std::string_view from, std::string_view body,
                  const fs::path& registry_dir);

}  // namespace zor::msg

// The net host's presence table: the kept "connected" and "disconnected" events, oldest first,
// and the one subscriber that receives them through its Feed. Used under NetShared::presence_mu.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/ipc/msg.hpp"
#include "daemon/peer/feed.hpp"

namespace zor::nethost {

inline constexpr size_t kDefaultPresenceCapacity = 1024;  // events

struct PresenceLog {
  std::deque<msg::NetPresenceEvent> events;  // oldest first
  uint64_t next_seq = 0;
  size_t capacity = kDefaultPresenceCapacity;
  std::optional<Feed> subscriber;
};

// Appends a presence event and offers it to the subscriber; the caller holds presence_mu. An event
// whose seq would be the maximum is refused, with a note.
void push_presence(PresenceLog& log, std::string_view kind, uint64_t conn_id,
                   const std::string& remote_id_hex, Notes& notes);

}  // namespace zor::nethost

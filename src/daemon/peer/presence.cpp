/*
 * Numbers each presence event, keeps the newest ones up to the capacity and offers each to the
 * subscriber, if there is one. The number is taken first, so a refused event is neither kept nor
 * offered.
 */
#include "daemon/peer/presence.hpp"

#include <fmt/format.h>

namespace zor::nethost {

void push_presence(PresenceLog& log, std::string_view kind, uint64_t conn_id,
                   const std::string& remote_id_hex, Notes& notes) {
  auto seq = take_seq(log.next_seq);
  if (!seq) {
    notes.push_back(fmt::format(
        "NET_HOST: presence event {} of conn {} refused: the presence seq is at its maximum", kind, conn_id));
    return;
  }
  log.events.push_back({*seq, std::string(kind), conn_id, remote_id_hex});
  while (log.events.size() > log.capacity) log.events.pop_front();
  if (!log.subscriber) return;
  if (log.subscriber->offer(msg::net_presence_event(log.events.back()), *seq + 1)) return;
  // Written before the reset, which destroys the feed whose queue length it reports.
  notes.push_back(fmt::format("NET_HOST: presence subscriber fell behind ({} events queued); dropped",
                              log.subscriber->queued()));
  log.subscriber.reset();
}

}  // namespace zor::nethost

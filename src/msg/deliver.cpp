#include "msg/deliver.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <system_error>

#include "msg/tcp.hpp"
#include "msg/wire.hpp"
#include "proto/unicode.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "store/registry.hpp"
#include "store/spool.hpp"

namespace zor::msg {

namespace {

// A file exists when its metadata can be read; an unreadable path counts as absent.
bool exists(const perch::PerchResult<fs::path>& path) {
  if (!path) return false;
  std::error_code ec;
  return fs::exists(*path, ec);
}

void bound_writes(const FdStream& stream) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(kWriteTimeout).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  (void)::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

DeliverOutcome deliver(std::string_view agent, std::string_view from, std::string_view body,
                       const fs::path& registry_dir) {
  std::string_view trimmed = unicode::trim(body);
  if (trimmed.empty()) return DeliverOutcome::EmptyBody;
  if (!agent_ready_online(agent) && !agent_dir_exists(agent)) return DeliverOutcome::NoAgent;
  return deliver_or_spool(agent, from, trimmed, registry_dir) ? DeliverOutcome::Spooled
                                                              : DeliverOutcome::Live;
}

bool agent_ready_online(std::string_view agent) {
  if (!exists(perch::ready_path(agent))) return false;
  auto dir = perch::perch_dir(agent);
  return dir && info::is_online(*dir);
}

bool agent_dir_exists(std::string_view agent) {
  return exists(perch::info_path(agent));
}

bool deliver_or_spool(std::string_view agent, std::string_view from, std::string_view body,
                      const fs::path& registry_dir) {
  if (deliver_live(agent, from, body, registry_dir)) return false;
  // A failed enqueue loses the message; the caller still learns it took the spool road.
  if (auto dir = perch::perch_dir(agent)) (void)spool::enqueue(*dir, from, body);
  return true;
}

bool deliver_live(std::string_view agent, std::string_view from, std::string_view body,
                  const fs::path& registry_dir) {
  auto address = store::registry::address_of(agent, registry_dir);
  if (!address) return false;
  auto addr = tcp::parse_socket_addr(*address);
  if (!addr) return false;
  auto stream = tcp::connect(*addr, kConnectTimeout);
  if (!stream) {
    auto pid = store::registry::pid_of(agent, registry_dir);
    if (pid && !info::pid_alive(*pid)) (void)store::registry::remove(agent, registry_dir);
    return false;
  }
  bound_writes(*stream);
  return wire::write_message(*stream, from, body).has_value();
}

}  // namespace zor::msg

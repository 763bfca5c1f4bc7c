/*
 * Brings one message to an agent over loopback TCP or, failing that, into its spool. deliver trims
 * the body and checks that the agent is known, then deliver_or_spool tries deliver_live and treats
 * a false from it as the signal to enqueue. The helpers below deliver do not repeat its checks, so
 * a direct caller must trim the body and test for the agent itself.
 */
#include "msg/deliver.hpp"

#include <fmt/format.h>

#include <system_error>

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

}  // namespace

DeliverResult<DeliverOutcome> deliver(std::string_view agent, std::string_view from, std::string_view body,
                                      const fs::path& registry_dir) {
  std::string_view trimmed = unicode::trim(body);
  if (trimmed.empty()) return DeliverOutcome::EmptyBody;
  if (!agent_ready_online(agent) && !agent_dir_exists(agent)) return DeliverOutcome::NoAgent;
  auto spooled = deliver_or_spool(agent, from, trimmed, registry_dir);
  if (!spooled) return tl::unexpected(std::move(spooled.error()));
  return *spooled ? DeliverOutcome::Spooled : DeliverOutcome::Live;
}

bool agent_ready_online(std::string_view agent) {
  if (!exists(perch::ready_path(agent))) return false;
  auto dir = perch::perch_dir(agent);
  return dir && info::is_online(*dir);
}

bool agent_dir_exists(std::string_view agent) {
  return exists(perch::info_path(agent));
}

DeliverResult<bool> deliver_or_spool(std::string_view agent, std::string_view from, std::string_view body,
                                     const fs::path& registry_dir) {
  // A frame that was cut off midway also counts as not delivered, and the whole message then goes
  // to the spool.
  if (deliver_live(agent, from, body, registry_dir)) return false;
  // The spool is the last road: a message it cannot take is lost unless the caller learns it.
  auto dir = perch::perch_dir(agent);
  if (!dir) return tl::unexpected(DeliverError(dir.error().message()));
  if (auto queued = spool::enqueue(*dir, from, body); !queued) {
    return tl::unexpected(DeliverError(fmt::format("spool: {}", queued.error().message())));
  }
  return true;
}

bool deliver_live(std::string_view agent, std::string_view from, std::string_view body,
                  const fs::path& registry_dir) {
  auto address = store::registry::address_of(agent, registry_dir);
  if (!address) return false;
  auto addr = dial_target(*address);
  if (!addr) return false;
  auto stream = tcp::connect(*addr, kConnectTimeout);
  if (!stream) {
    auto pid = store::registry::pid_of(agent, registry_dir);
    // A failed connect alone does not drop the row: an agent that is alive but slow keeps its
    // registration. The result of the removal is ignored because the message goes to the spool
    // either way.
    if (pid && !info::pid_alive(*pid)) (void)store::registry::remove(agent, registry_dir);
    return false;
  }
  // The write deadline is taken after the connect, so time spent connecting does not shorten it.
  // One writer carries both parts of the frame under that single deadline.
  tcp::DeadlineWriter writer(*stream, std::chrono::steady_clock::now() + kWriteTimeout);
  // Success means the socket took all the bytes; the frame has no reply, so it does not show that
  // the agent has read them.
  return wire::write_message(writer, from, body).has_value();
}

std::optional<tcp::SocketAddr> dial_target(std::string_view registered) {
  auto addr = tcp::parse_socket_addr(registered);
  if (!addr || !tcp::is_loopback(*addr)) return std::nullopt;
  return addr;
}

}  // namespace zor::msg

// The rendezvous meet of a joining machine: find the subnet's responder under the meeting
// identities of the windows w - 1, w and w + 1, ask each meeting endpoint for the responder's
// pairing address (the meet probe on "zor-core/pair-meet/0"), and connect there under
// "zor-core/pair/0". Only the joiner's side lives here.
//
// Threads: meet blocks its caller. Its three probes run at once, each on a thread of its own in the
// caller's task group, holding a copy of the endpoint; the first probe to return an address wins,
// and the others are cancelled (their connections closed) rather than awaited, so a probe still
// dialing may run on for the rest of its limit (7 seconds) after meet has returned, until the group
// joins it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>

#include "net/endpoint.hpp"
#include "platform/taskgroup.hpp"

namespace zor::meet {

class MeetError {
 public:
  enum class Kind { Endpoint, Protocol };
  static MeetError endpoint(endpoint::EndpointError e) { return MeetError(std::move(e)); }
  static MeetError protocol(std::string text) { return MeetError(std::move(text)); }

  Kind kind() const { return std::holds_alternative<std::string>(v_) ? Kind::Protocol : Kind::Endpoint; }
  // The held text: the protocol text, or the endpoint error's own message.
  std::string text() const;
  std::string message() const;

 private:
  explicit MeetError(endpoint::EndpointError e) : v_(std::move(e)) {}
  explicit MeetError(std::string t) : v_(std::move(t)) {}
  std::variant<endpoint::EndpointError, std::string> v_;
};

// The whole of one probe, from its dial to the last byte of the answer; tests lengthen it.
inline constexpr std::chrono::milliseconds kProbeLimit{7000};

// A connection to the responder under "zor-core/pair/0", which the caller owns.
tl::expected<quic::Connection, MeetError> meet(const endpoint::NetEndpoint& ep, std::string_view subnet,
                                               uint64_t window, tasks::TaskGroup& probes,
                                               std::chrono::milliseconds probe_limit = kProbeLimit);

// One probe, the whole of it within probe_limit: dial the meeting endpoint by its key alone, send
// 0x01 and finish, read a u32 big-endian length (at most 4096) and that many bytes of peer-address
// JSON, close with code 0 and "met".
tl::expected<endpoint::PeerAddr, MeetError> meet_probe(endpoint::NetEndpoint ep, identity::VerifyingKey peer,
                                                       std::chrono::milliseconds probe_limit = kProbeLimit);

}  // namespace zor::meet

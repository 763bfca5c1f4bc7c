/*
 * Defines the envelope and the hello as records and decides whether a peer's hello is acceptable.
 * The Role codec translates the role's wire name while a Hello is read; check then tests the
 * decoded values, and HandshakeError::message turns a refusal into text.
 */
#include "daemon/ipc/frame.hpp"

#include <array>

#include <fmt/format.h>

namespace zor::frame {

const fields::Table<Envelope>& Envelope::table() {
  // Built on the first call and never freed, so the reference stays valid even while other statics
  // are destroyed at exit.
  static const auto& t = *new fields::Table<Envelope>(
      "Envelope",
      {
          fields::field("protocol_version", &Envelope::protocol_version),
          fields::field("kind", &Envelope::kind),
          fields::field("payload", &Envelope::payload, fields::Need::Default),
      },
      /*positional=*/false);
  return t;
}

const fields::Table<Hello>& Hello::table() {
  static const auto& t = *new fields::Table<Hello>("Hello", {
                                                   fields::field("protocol_version", &Hello::protocol_version),
                                                   fields::field("role", &Hello::role),
                                               });
  return t;
}

std::string_view role_json(Role r) { return r == Role::Broker ? "broker" : "brain"; }
std::string_view role_name(Role r) { return r == Role::Broker ? "Broker" : "Brain"; }

std::string HandshakeError::message() const {
  if (kind_ == Kind::IncompatibleVersion) {
    return fmt::format("peer protocol version {} below minimum supported {}", peer_, min_supported_);
  }
  return fmt::format("expected peer role {}, got {}", role_name(expected_), role_name(got_));
}

tl::expected<void, HandshakeError> check(const Hello& hello, Role expected) {
  // With a minimum of 1 only version 0 is refused; a version above kProtocolVersion passes, as
  // there is no upper limit.
  if (hello.protocol_version < kMinSupportedVersion) {
    return tl::unexpected(HandshakeError::incompatible_version(hello.protocol_version, kMinSupportedVersion));
  }
  if (hello.role != expected) return tl::unexpected(HandshakeError::unexpected_role(expected, hello.role));
  return {};
}

}  // namespace zor::frame

namespace zor::fields {

ReadResult<frame::Role> Codec<frame::Role>::read(const Json& v) {
  // These must match what role_json writes, or a hello written here could not be read back. Case
  // counts: role_name's "Broker" is refused.
  static constexpr std::array<std::string_view, 2> kNames = {"broker", "brain"};
  if (!v.is_string()) return fail(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == kNames[0]) return frame::Role::Broker;
  if (s == kNames[1]) return frame::Role::Brain;
  return fail(unknown_variant(s, kNames));
}

}  // namespace zor::fields

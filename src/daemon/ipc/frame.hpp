// The envelope every local-socket frame holds, and the one-way hello that opens a connection.
// Plain values; safe to copy and share read-only between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/fields.hpp"

namespace zor::frame {

using Json = fields::Json;

inline constexpr uint32_t kProtocolVersion = 1;     // the version this system sends
inline constexpr uint32_t kMinSupportedVersion = 1;  // the lowest version it accepts
inline constexpr uint32_t kMaxFrame = 16'777'216;    // bytes of body, header not counted

struct Envelope {
  uint32_t protocol_version = kProtocolVersion;
  std::string kind;
  Json payload;  // null when the frame carried none

  static Envelope make(std::string kind, Json payload) {
    return Envelope{kProtocolVersion, std::move(kind), std::move(payload)};
  }
  static const fields::Table<Envelope>& table();
};

enum class Role { Broker, Brain };

// "broker" / "brain" on the wire.
std::string_view role_json(Role r);
// "Broker" / "Brain" in messages.
std::string_view role_name(Role r);

struct Hello {
  uint32_t protocol_version = kProtocolVersion;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{kProtocolVersion, role}; }
  static const fields::Table<Hello>& table();
};

class HandshakeError {
 public:
  enum class Kind { IncompatibleVersion, UnexpectedRole };

  static HandshakeError incompatible_version(uint32_t peer, uint32_t min_supported) {
    HandshakeError e(Kind::IncompatibleVersion);
    e.peer_ = peer, e.min_supported_ = min_supported;
    return e;
  }
  static HandshakeError unexpected_role(Role expected, Role got) {
    HandshakeError e(Kind::UnexpectedRole);
    e.expected_ = expected, e.got_ = got;
    return e;
  }

  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  explicit HandshakeError(Kind k) : kind_(k) {}
  Kind kind_;
  uint32_t peer_ = 0, min_supported_ = 0;
  Role expected_ = Role::Brain, got_ = Role::Brain;
};

// Checks a received hello against the role this end expects: version first, then role.
tl::expected<void, HandshakeError> check(const Hello& hello, Role expected);

}  // namespace zor::frame

template <>
struct zor::fields::Codec<zor::frame::Role> {
  static constexpr std::string_view name() { return "Role"; }
  static ReadResult<zor::frame::Role> read(const Json& v);
  static Json write(zor::frame::Role r) { return Json(std::string(zor::frame::role_json(r))); }
};

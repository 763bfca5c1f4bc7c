// The endpoint address record: what one dials to reach a peer endpoint, as its JSON value travels in
// the net requests and replies ({"id": node id, "addrs": [{"Relay": url} | {"Ip": "addr:port"} |
// {"Custom": {"id": u64, "data": [bytes]}}]}). Reading takes the id as 64 hex characters or as the
// key's 52-character base32 form, checks it is a valid Ed25519 key and each transport address is
// well formed; writing gives the canonical form (the id in hex), so a written address reads back
// as the same address. Plain values and pure functions; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "proto/fields.hpp"

namespace zor::endpoint_addr {

struct Relay {
  std::string url;
  friend bool operator==(const Relay&, const Relay&) = default;
};

// An IP socket address in canonical text: "a.b.c.d:port" or "[v6]:port".
struct Ip {
  std::string addr;
  friend bool operator==(const Ip&, const Ip&) = default;
};

struct Custom {
  uint64_t id = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const Custom&, const Custom&) = default;
};

using TransportAddr = std::variant<Relay, Ip, Custom>;

struct EndpointAddr {
  std::string id;  // the peer key as its node id: 64 lower-case hex characters
  std::vector<TransportAddr> addrs;  // a set: no address twice, in the order first given
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// Reads the JSON value (object or positional form), failing with the JSON reader's texts.
fields::ReadResult<EndpointAddr> from_json(const fields::Json& value);
fields::Json to_json(const EndpointAddr& addr);

// The canonical text of an IP socket address, or nothing when the text is not one.
std::optional<std::string> canonical_socket_addr(std::string_view text);

}  // namespace zor::endpoint_addr

/*
 * Converts peer addresses between JSON and EndpointAddr values and brings them to one canonical
 * spelling on the way in. from_json takes the record apart and passes its id and address list to
 * the read helpers, each of which returns either a canonical value or an error that its caller
 * hands up, so the first bad part ends the read. Duplicates are dropped only after each address
 * has been normalised, which lets plain text equality stand for equality of addresses. to_json
 * writes the held values as they are, without checking them again.
 */
#include "net/endpoint_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "proto/identity.hpp"

namespace zor::endpoint_addr {

namespace {

using fields::fail;
using fields::Json;
using fields::ReadResult;

constexpr std::string_view kRecord = "struct EndpointAddr";
constexpr std::string_view kKeyText = "64 hex characters of an Ed25519 public key";
// 51 characters of 5 bits carry only 255 bits, so 256 need 52, which leaves 260 - 256 = 4 spare
// bits.
constexpr size_t kBase32KeyLen = 52;  // characters: 32 bytes in RFC 4648 base32 without padding
// Named in the error for an unknown key; it has to stay in step with the comparisons in
// read_transport and the keys written by to_json.
constexpr std::array<std::string_view, 3> kVariants{"Relay", "Ip", "Custom"};

// The table is built on the first call, which C++ makes thread-safe for a local static. It is
// deliberately never deleted, so it stays usable while other statics are being destroyed at exit.
const fields::Table<Custom>& custom_table() {
  static const auto& t = *new fields::Table<Custom>("CustomAddr", {fields::field("id", &Custom::id), fields::field("data", &Custom::data)});
  return t;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters of either case are 0 to 25 and '2' to '7' are 26 to 31. The characters '0', '1', '8',
// '9' and '=' give -1, so padded text is refused.
int base32_digit(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// On false, bytes may already be partly overwritten, so a caller may use them only after true.
bool read_hex_key(std::string_view s, identity::KeyBytes& bytes) {
  if (s.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The key's base32 form (RFC 4648 alphabet, either case, no padding). The 4 bits left over after
// the 256 must be zero, so each key has one such text.
bool read_base32_key(std::string_view s, identity::KeyBytes& bytes) {
  if (s.size() != kBase32KeyLen) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t out = 0;
  for (char c : s) {
    int d = base32_digit(c);
    if (d < 0) return false;
    acc = (acc << 5) | static_cast<uint32_t>(d);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // The oldest 8 bits go out and the rest wait: after two characters bits is 10, so acc >> 2
      // is the first byte and 2 bits remain.
      bytes[out++] = static_cast<uint8_t>(acc >> bits);
      // Dropping the bits already written keeps acc within 7 + 5 = 12 bits, and leaves only the
      // spare bits for the final zero test.
      acc &= (1u << bits) - 1;
    }
  }
  return out == bytes.size() && acc == 0;
}

ReadResult<std::string> read_id(const Json& v) {
  if (!v.is_string()) return fail(fields::invalid_type(v, kKeyText));
  const std::string& s = v.get_ref<const std::string&>();
  identity::KeyBytes bytes{};
  // The two forms differ in length (64 and 52), so a text can match at most one, and the order of
  // the attempts does not matter.
  if (!read_hex_key(s, bytes) && !read_base32_key(s, bytes)) {
    return fail(fields::invalid_value(fields::unexpected(v), kKeyText));
  }
  // Not every 32-byte string is a public key, so the key parser decides. The id is then written
  // afresh from the key, which gives the hex and base32 spellings of one key the same text.
  auto key = identity::verifying_key_from_bytes(bytes);
  if (!key) return fail(fields::invalid_value(fields::unexpected(v), "an Ed25519 public key"));
  return identity::node_id_hex(*key);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Changes ASCII letters only, whatever the locale; other bytes pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A relay URL: scheme "://" host [path]; scheme and host are compared without case, so they are
// kept in lower case, and an empty path is written "/".
ReadResult<std::string> read_relay(const Json& v) {
  if (!v.is_string()) return fail(fields::invalid_type(v, "a string"));
  std::string_view s = v.get_ref<const std::string&>();
  size_t colon = s.find("://");
  // The order of the tests matters: s[0] is read only once a "://" with at least one character
  // before it has been found. The scheme must start with a letter, though digits, '+', '-' and '.'
  // may follow.
  bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                   ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
                   std::all_of(s.begin(), s.begin() + static_cast<long>(colon), is_scheme_char);
  if (!scheme_ok) return fail(fields::ReadError{"relative URL without a base"});
  std::string_view rest = s.substr(colon + 3);
  // A port stays part of the host here; it is neither split off nor checked.
  size_t host_end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, host_end);
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail(fields::ReadError{"empty host"});
  }
  std::string_view tail = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  std::string out = lower(s.substr(0, colon)) + "://" + lower(host);
  // The tail keeps its case, since only scheme and host ignore it. A tail of "?X=1" becomes
  // "/?X=1", and an empty one becomes "/".
  if (tail.empty() || tail.front() != '/') out += '/';
  out += tail;
  return out;
}

ReadResult<std::string> read_ip(const Json& v) {
  if (!v.is_string()) return fail(fields::invalid_type(v, "a string"));
  auto c = canonical_socket_addr(v.get_ref<const std::string&>());
  if (!c) return fail(fields::ReadError{"invalid socket address syntax"});
  return *c;
}

ReadResult<TransportAddr> read_transport(const Json& v) {
  if (!v.is_object()) return fail(fields::invalid_type(v, "enum TransportAddr"));
  // Exactly one key is required, which also makes the dereference of begin() below valid.
  if (v.size() != 1) return fail(fields::invalid_value("map", "map with a single key"));
  auto only = v.begin();
  const std::string& key = only.key();
  const Json& value = only.value();
  if (key == "Relay") {
    auto r = read_relay(value);
    if (!r) return fail(r.error());
    return Relay{std::move(*r)};
  }
  if (key == "Ip") {
    auto r = read_ip(value);
    if (!r) return fail(r.error());
    return Ip{std::move(*r)};
  }
  if (key == "Custom") {
    auto r = custom_table().read(value);
    if (!r) return fail(r.error());
    return std::move(*r);
  }
  return fail(fields::unknown_variant(key, kVariants));
}

ReadResult<std::vector<TransportAddr>> read_addrs(const Json& v) {
  if (!v.is_array()) return fail(fields::invalid_type(v, "a sequence"));
  std::vector<TransportAddr> out;
  for (const auto& e : v) {
    auto a = read_transport(e);
    if (!a) return fail(a.error());
    // The linear search keeps the order first given. Because *a is already canonical, two
    // spellings of one socket address count as a duplicate; a Relay and an Ip never compare equal,
    // being different alternatives.
    if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(std::move(*a));
  }
  return out;
}

std::optional<uint32_t> read_port(std::string_view s) {
  // Five digits at most keep p at or below 99999, so the sum cannot overflow before the range
  // test. Leading zeros are accepted within that length: "00080" gives 80, while "65536" is
  // refused.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return p;
}

}  // namespace

// Parsing to binary and printing again is what makes the text canonical: "[0:0:0:0:0:0:0:1]:0080"
// comes back as "[::1]:80".
std::optional<std::string> canonical_socket_addr(std::string_view text) {
  // Large enough for either family's text with its terminator.
  char buf[INET6_ADDRSTRLEN];
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" close is 4, so the host is the 3 characters from index 1 and the port starts
    // at index 6.
    std::string host(text.substr(1, close - 1));
    auto port = read_port(text.substr(close + 2));
    in6_addr a{};
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    if (::inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::nullopt;
    return "[" + std::string(buf) + "]:" + std::to_string(*port);
  }
  // Splitting at the last colon leaves any earlier one in the host, where the IPv4 parser refuses
  // it; so IPv6 without brackets, such as "::1:80", yields nothing.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = read_port(text.substr(colon + 1));
  in_addr a{};
  if (!port || ::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  if (::inet_ntop(AF_INET, &a, buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf) + ":" + std::to_string(*port);
}

ReadResult<EndpointAddr> from_json(const Json& v) {
  EndpointAddr out;
  if (v.is_object()) {
    // The flags tell a missing field from an empty one: an empty "addrs" list is valid and
    // describes a peer known by its key alone. Keys other than these two are ignored.
    bool have_id = false, have_addrs = false;
    for (const auto& [key, value] : v.items()) {
      if (key == "id") {
        auto id = read_id(value);
        if (!id) return fail(id.error());
        out.id = std::move(*id);
        have_id = true;
      } else if (key == "addrs") {
        auto addrs = read_addrs(value);
        if (!addrs) return fail(addrs.error());
        out.addrs = std::move(*addrs);
        have_addrs = true;
      }
    }
    if (!have_id) return fail(fields::missing_field("id"));
    if (!have_addrs) return fail(fields::missing_field("addrs"));
    return out;
  }
  // In the positional form the id comes first and the addresses second. Elements are read before
  // the length is fully judged, so a bad id is reported even when the array is also too short or
  // too long.
  if (v.is_array()) {
    const std::string length_text = std::string(kRecord) + " with 2 elements";
    if (v.empty()) return fail(fields::invalid_length(0, length_text));
    auto id = read_id(v[0]);
    if (!id) return fail(id.error());
    out.id = std::move(*id);
    if (v.size() < 2) return fail(fields::invalid_length(1, length_text));
    auto addrs = read_addrs(v[1]);
    if (!addrs) return fail(addrs.error());
    out.addrs = std::move(*addrs);
    if (v.size() > 2) return fail(fields::invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return fail(fields::invalid_type(v, kRecord));
}

Json to_json(const EndpointAddr& addr) {
  Json list = Json::array();
  for (const auto& a : addr.addrs) {
    Json e = Json::object();
    if (const auto* r = std::get_if<Relay>(&a)) {
      e["Relay"] = r->url;
    } else if (const auto* ip = std::get_if<Ip>(&a)) {
      e["Ip"] = ip->addr;
    } else {
      // This branch relies on Custom being the one alternative left; a fourth added to
      // TransportAddr without its own branch would make std::get throw.
      e["Custom"] = custom_table().write(std::get<Custom>(a));
    }
    list.push_back(std::move(e));
  }
  Json out = Json::object();
  out["id"] = addr.id;
  out["addrs"] = std::move(list);
  return out;
}

}  // namespace zor::endpoint_addr

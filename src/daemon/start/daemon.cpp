/*
 * Turns a home path into a byte sequence, hashes it and puts the hash into the socket names.
 * read_prefix recognises a Windows-style prefix at the front and feeds its kind and text;
 * suffix_input then walks the rest, adds the components and closes with a number folded from their
 * lengths. Both write to one Feed, so the order of the calls is the order of the hashed bytes.
 * Programs meet on a socket only if they produce the same bytes, so changing what is fed moves the
 * sockets.
 */
#include "daemon/start/daemon.hpp"

#include <bit>
#include <optional>

#include <fmt/format.h>

#include "platform/siphash.hpp"
#include "store/perch.hpp"

namespace zor::daemon {

namespace {

// Kinds of path prefix, numbered as the hash input records them.
enum PrefixKind : uint8_t { kVerbatim = 0, kVerbatimUnc = 1, kVerbatimDisk = 2, kDevice = 3, kUnc = 4, kDisk = 5 };

struct Prefix {
  PrefixKind kind;
  size_t length;  // bytes of the path the prefix takes
};

class Feed {
 public:
  // Shifting the low byte out first keeps the bytes independent of the host's byte order: 4
  // becomes 04 and seven zero bytes.
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
  // The size goes first so that neighbouring texts cannot run together: server "ab" with share "c"
  // differs from "a" with "bc".
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }
  std::vector<uint8_t> bytes;
};

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view p) {
  return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

uint8_t upper(char c) { return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

// Splits s at the first byte for which stop holds: (before, rest starting at the stop byte).
template <class Stop>
std::pair<std::string_view, std::string_view> split_at(std::string_view s, Stop stop) {
  size_t i = 0;
  while (i < s.size() && !stop(s[i])) ++i;
  return {s.substr(0, i), s.substr(i)};
}

// Reads the path's prefix and feeds it; returns it, or nothing when the path has none.
std::optional<Prefix> read_prefix(std::string_view p, Feed& feed) {
  constexpr std::string_view kMark = "\\\\?\\";
  auto backslash = [](char c) { return c == '\\'; };
  if (p.starts_with(kMark)) {
    std::string_view rest = p.substr(kMark.size());
    if (rest.starts_with("UNC\\")) {
      rest.remove_prefix(4);
      auto [server, after_server] = split_at(rest, backslash);
      std::string_view share;
      if (!after_server.empty()) share = split_at(after_server.substr(1), backslash).first;
      // The 8 covers the mark and "UNC\": \\?\UNC\srv\share gives 8 + 3 + 1 + 5 = 17. Without a
      // share, a backslash after the server is left to the component walk.
      size_t len = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
      feed.u64(kVerbatimUnc);
      feed.text(server);
      feed.text(share);
      return Prefix{kVerbatimUnc, len};
    }
    // A drive counts here only when it ends the path or a separator follows; \\?\C:x is fed as
    // verbatim text instead.
    if (is_drive(rest) && (rest.size() == 2 || is_sep(rest[2]))) {
      feed.u64(kVerbatimDisk);
      feed.bytes.push_back(upper(rest[0]));
      return Prefix{kVerbatimDisk, 6};
    }
    auto [text, after] = split_at(rest, backslash);
    feed.u64(kVerbatim);
    feed.text(text);
    return Prefix{kVerbatim, 4 + text.size()};
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    std::string_view rest = p.substr(2);
    if (rest.size() >= 2 && rest[0] == '.' && is_sep(rest[1])) {
      auto [text, after] = split_at(rest.substr(2), is_sep);
      feed.u64(kDevice);
      feed.text(text);
      return Prefix{kDevice, 4 + text.size()};
    }
    auto [server, after_server] = split_at(rest, is_sep);
    // This check and the one on the share come before anything is fed, so a refused prefix leaves
    // no bytes behind.
    if (server.empty() || after_server.empty()) return std::nullopt;
    auto [share, after_share] = split_at(after_server.substr(1), is_sep);
    if (share.empty()) return std::nullopt;
    feed.u64(kUnc);
    feed.text(server);
    feed.text(share);
    return Prefix{kUnc, 2 + server.size() + 1 + share.size()};
  }
  if (is_drive(p)) {
    feed.u64(kDisk);
    feed.bytes.push_back(upper(p[0]));
    return Prefix{kDisk, 2};
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint8_t> suffix_input(std::string_view path) {
  Feed feed;
  std::optional<Prefix> prefix = read_prefix(path, feed);
  // Relies on the three verbatim kinds having the lowest numbers. After such a prefix only a
  // backslash separates, and "." components are kept.
  bool verbatim = prefix && prefix->kind <= kVerbatimDisk;
  std::string_view r = path.substr(prefix ? prefix->length : 0);
  auto sep = [&](char c) { return verbatim ? c == '\\' : is_sep(c); };

  size_t s = 0;
  uint64_t k = 0;
  // Component bytes are fed without a length, so k carries the boundaries. For /home/ann it goes
  // rotr(0 + 4, 2) = 1, then rotr(1 + 3, 2) = 1. ab/c and a/bc feed the same text but end with
  // different k.
  auto component = [&](size_t end) {
    feed.raw(r.substr(s, end - s));
    k = std::rotr(k + (end - s), 2);
  };
  for (size_t i = 0; i < r.size(); ++i) {
    if (!sep(r[i])) continue;
    if (i > s) component(i);
    s = i + 1;
    if (!verbatim) {
      std::string_view after = r.substr(i + 1);
      // Steps over a "." that is a whole component: in a/./b the next separator is then met with i
      // == s and adds nothing. A "." at the very start follows no separator and is kept.
      if (after == "." || (after.size() >= 2 && after[0] == '.' && sep(after[1]))) s = i + 2;
    }
  }
  if (s < r.size()) component(r.size());
  feed.u64(k);
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(feed.bytes);
}

std::string socket_suffix_of(std::string_view home_path) {
  return fmt::format("{:016x}", siphash::hash13(suffix_input(home_path)));
}

std::string socket_suffix() { return socket_suffix_of(perch::home_dir().native()); }

std::string seed_socket_name() { return fmt::format("zor-daemon-seed-{}.sock", socket_suffix()); }
std::string drive_socket_name() { return fmt::format("zor-daemon-drive-{}.sock", socket_suffix()); }
std::string broker_socket_name() { return fmt::format("zor-daemon-broker-{}.sock", socket_suffix()); }
std::string tunnel_socket_name() { return fmt::format("zor-daemon-tunnel-{}.sock", socket_suffix()); }

}  // namespace zor::daemon

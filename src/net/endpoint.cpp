/*
 * Wraps a QUIC endpoint so that peers are reached by node id, with a book of addresses learned
 * earlier. remember fills the book, and connect turns to it when the caller's address has no IP
 * entry. Both use the id derived from the parsed key as the book's key, so the spelling of the
 * incoming id does not matter. Connects, accepts and the close go through the one wrapped
 * endpoint.
 */
#include "net/endpoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace zor::endpoint {

namespace {

// Reads 64 hex digits of either case, two to a byte: "a3" becomes 10 * 16 + 3 = 163. Well-formed
// hex is still refused when the bytes are not accepted as a verifying key.
std::optional<identity::VerifyingKey> key_of(const std::string& id) {
  if (id.size() != 64) return std::nullopt;
  identity::KeyBytes bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned v = 0;
    for (char c : id.substr(2 * i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    bytes[i] = static_cast<uint8_t>(v);
  }
  auto key = identity::verifying_key_from_bytes(bytes);
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace

std::string EndpointError::message() const {
  return kind_ == Kind::Bind ? fmt::format("endpoint bind failed: {}", text_)
                             : fmt::format("connect failed: {}", text_);
}

// The book lives behind a shared pointer, which lets the const method remember add to it and lets
// NetEndpoint be moved although a mutex cannot be.
struct NetEndpoint::Book {
  std::mutex mu;                                          // guards addrs
  std::map<std::string, std::vector<std::string>> addrs;  // node id -> socket addresses
};

tl::expected<NetEndpoint, EndpointError> NetEndpoint::bind(const identity::SigningKey& key,
                                                           std::string_view socket_addr,
                                                           std::vector<std::string> accept_alpns,
                                                           quic::Limits limits) {
  auto ep = quic::Endpoint::bind(key, socket_addr, std::move(accept_alpns), limits);
  if (!ep) return tl::unexpected(EndpointError::bind(ep.error().message()));
  return NetEndpoint(std::move(*ep), std::make_shared<Book>());
}

std::string NetEndpoint::node_id() const {
  return identity::node_id_hex(public_key());
}

identity::VerifyingKey NetEndpoint::public_key() const {
  return ep_.public_key();
}

PeerAddr NetEndpoint::addr() const {
  PeerAddr out{node_id(), {}};
  for (auto& a : ep_.reachable_addrs()) out.addrs.emplace_back(endpoint_addr::Ip{std::move(a)});
  return out;
}

tl::expected<quic::Connection, EndpointError> NetEndpoint::connect(PeerAddr addr, std::string_view alpn,
                                                                   quic::Deadline deadline) const {
  auto key = key_of(addr.id);
  if (!key) return tl::unexpected(EndpointError::connect(fmt::format("invalid peer id {}", addr.id)));
  std::vector<std::string> targets;
  for (const auto& a : addr.addrs) {
    // Transport addresses of other kinds are passed over; if nothing else was given, the book is
    // consulted as though the list were empty.
    if (const auto* ip = std::get_if<endpoint_addr::Ip>(&a)) targets.push_back(ip->addr);
  }
  if (targets.empty()) {
    // The list is copied under the lock and the lock ends with this block, so slow connection
    // attempts do not hold up remember or other connects.
    std::lock_guard lk(book_->mu);
    auto it = book_->addrs.find(identity::node_id_hex(*key));
    if (it != book_->addrs.end()) targets = it->second;
  }
  std::optional<quic::QuicError> last;
  for (const auto& t : targets) {
    // Targets are tried one after another in list order, and the key is the same for each, so the
    // address only says where to look for the peer.
    auto conn = ep_.connect(t, *key, alpn, deadline);
    if (conn) return std::move(*conn);
    // An address of the other IP family says less than a real attempt's failure.
    if (!last || conn.error().kind() != quic::QuicError::Kind::Invalid) last = conn.error();
    // The targets share one deadline, so after a time-out the remaining ones are not tried.
    if (conn.error().kind() == quic::QuicError::Kind::TimedOut) break;
  }
  // No error was stored, which at this point means that there was no target at all.
  if (!last)
    return tl::unexpected(EndpointError::connect(fmt::format("no known address for peer {}", addr.id)));
  return tl::unexpected(EndpointError::connect(last->message()));
}

tl::expected<quic::Connection, EndpointError> NetEndpoint::connect_net(PeerAddr addr,
                                                                       quic::Deadline deadline) const {
  return connect(std::move(addr), NET_ALPN, deadline);
}

quic::Result<quic::Connection> NetEndpoint::accept(quic::Deadline deadline) const {
  return ep_.accept(deadline);
}

uint64_t NetEndpoint::recv_bytes_held() const {
  return ep_.recv_bytes_held();
}

void NetEndpoint::remember(const PeerAddr& addr) const {
  auto key = key_of(addr.id);
  // An id that does not parse is dropped silently; the caller gets no sign of it.
  if (!key) return;
  std::lock_guard lk(book_->mu);
  // This creates the entry even when no IP address follows. connect treats such an empty list like
  // a missing one.
  auto& known = book_->addrs[identity::node_id_hex(*key)];
  for (const auto& a : addr.addrs) {
    const auto* ip = std::get_if<endpoint_addr::Ip>(&a);
    // Known addresses are skipped and new ones go to the end, so connect tries them in the order
    // they were learned.
    if (ip != nullptr && std::find(known.begin(), known.end(), ip->addr) == known.end())
      known.push_back(ip->addr);
  }
}

void NetEndpoint::close() const {
  ep_.close();
}

PeerAddr endpoint_addr_of(const quic::Connection& conn) {
  PeerAddr out{identity::node_id_hex(conn.remote_key()), {}};
  for (auto& p : conn.paths()) {
    // The path is wrapped before the search because the list holds TransportAddr values; paths
    // with equal addresses then yield one entry.
    endpoint_addr::TransportAddr a = endpoint_addr::Ip{std::move(p)};
    if (std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end())
      out.addrs.push_back(std::move(a));
  }
  return out;
}

}  // namespace zor::endpoint

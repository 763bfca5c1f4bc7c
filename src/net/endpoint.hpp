// NetEndpoint: this machine's one peer endpoint on the QUIC transport, as the net host, the pairing
// host and the rendezvous meet use it: its identity (peer key, node id), its own peer address, and
// outgoing connections to a peer address under one of the system's protocol identifiers.
//
// A NetEndpoint is a cheap shared handle (copies act on the same endpoint) and every operation may
// be called from any thread at once; the QUIC layer serialises what it must. Connect blocks its
// caller until the handshake is done or the caller's deadline passes (see quic.hpp).
//
// Finding a peer by its key alone: the QUIC layer has no relay or discovery service, so a peer
// address without IP addresses is dialed at the addresses remembered for its key on this endpoint
// (NetEndpoint::remember); with none remembered the connect fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "net/endpoint_addr.hpp"
#include "net/quic.hpp"
#include "proto/identity.hpp"

namespace zor::endpoint {

// The protocol identifiers (ALPN), compared as exact bytes.
inline constexpr std::string_view NET_ALPN = "zor-core/net/0";         // member connections
inline constexpr std::string_view PAIR_ALPN = "zor-core/pair/0";       // the pairing ceremony
inline constexpr std::string_view MEET_ALPN = "zor-core/pair-meet/0";  // the meet probe

class EndpointError {
 public:
  enum class Kind { Bind, Connect };
  static EndpointError bind(std::string text) { return EndpointError(Kind::Bind, std::move(text)); }
  static EndpointError connect(std::string text) { return EndpointError(Kind::Connect, std::move(text)); }

  Kind kind() const { return kind_; }
  // The transport's own text, as it was at the moment of failure.
  const std::string& text() const { return text_; }
  std::string message() const;

 private:
  EndpointError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// What one dials: a peer key (as its node id) and transport addresses.
using PeerAddr = endpoint_addr::EndpointAddr;

class NetEndpoint {
 public:
  // Binds on socket_addr ("127.0.0.1:0", "0.0.0.0:4433") with the identity of key; incoming
  // connections are taken for accept_alpns only. limits bound handshakes and idle links.
  static tl::expected<NetEndpoint, EndpointError> bind(const identity::SigningKey& key,
                                                       std::string_view socket_addr,
                                                       std::vector<std::string> accept_alpns,
                                                       quic::Limits limits = {});

  std::string node_id() const;
  identity::VerifyingKey public_key() const;
  // This endpoint's peer key and the IP addresses it can be reached at.
  PeerAddr addr() const;

  // Dials the peer under alpn, trying its IP addresses in order (or, when it names none, the ones
  // remembered for its key) and returning the first connection whose far side proved the key.
  tl::expected<quic::Connection, EndpointError> connect(PeerAddr addr, std::string_view alpn,
                                                        quic::Deadline deadline = quic::kNoDeadline) const;
  tl::expected<quic::Connection, EndpointError> connect_net(
      PeerAddr addr, quic::Deadline deadline = quic::kNoDeadline) const;

  // The next incoming connection (responders and the daemon's accept loop).
  quic::Result<quic::Connection> accept(quic::Deadline deadline = quic::kNoDeadline) const;
  // Bytes the receive buffers of every connection's streams hold (quic::Endpoint::recv_bytes_held).
  uint64_t recv_bytes_held() const;
  // Remembers the IP addresses of addr for its key, after those remembered before.
  void remember(const PeerAddr& addr) const;
  // Closes every connection and stops the endpoint, for every handle.
  void close() const;

 private:
  struct Book;
  NetEndpoint(quic::Endpoint ep, std::shared_ptr<Book> book) : ep_(std::move(ep)), book_(std::move(book)) {}
  quic::Endpoint ep_;
  std::shared_ptr<Book> book_;
};

// The far side of an open connection: its proved key and the remote address of each live path.
PeerAddr endpoint_addr_of(const quic::Connection& conn);

}  // namespace zor::endpoint

// Loopback stand-ins for other machines on the QUIC layer's wire, for tests and benchmarks: a bare
// UDP socket on any 127.0.0.0/8 address, a reader of long packet headers, and dialers that prove
// their address to a server and then fall silent. Each object is owned by one test thread; the
// dialers run threads of their own and join them when they go.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/quic.hpp"
#include "platform/fd.hpp"

namespace zor::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A bare UDP socket on a loopback address: 127.0.0.2 and up stand for other machines, or for
// the forged source addresses of a flood.
struct Udp {
  explicit Udp(const char* ip = "127.0.0.1", uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  std::string addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  void send_to(const Bytes& pkt, const std::string& to) const {
    const auto colon = to.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(to.substr(colon + 1))));
    ::inet_pton(AF_INET, to.substr(0, colon).c_str(), &a.sin_addr);
    ::sendto(fd.get(), pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram, with its sender; none within the wait.
  std::optional<std::pair<Bytes, sockaddr_in>> recv(std::chrono::milliseconds wait) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return std::make_pair(std::move(buf), from);
  }
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  bool bound = false;
};

// Fields of a long-header packet: its type bits and its connection ids.
struct LongHeader {
  uint8_t type;  // 0 Initial, 3 Retry
  Bytes dcid, scid;
};
std::optional<LongHeader> long_header(const Bytes& p) {
  if (p.size() < 7 || (p[0] & 0x80) == 0) return std::nullopt;
  const size_t dl = p[5];
  if (p.size() < 7 + dl || p.size() < 7 + dl + p[6 + dl]) return std::nullopt;
  LongHeader h{static_cast<uint8_t>((p[0] >> 4) & 3), Bytes(p.begin() + 6, p.begin() + 6 + long(dl)), {}};
  h.scid.assign(p.begin() + 7 + long(dl), p.begin() + 7 + long(dl) + p[6 + dl]);
  return h;
}

// Dialers that prove their address and then fall silent, each behind a link of its own from one
// of a few source addresses: a link passes the client's datagrams (its Initial, then the Initial
// carrying the token of the server's Retry) and, the other way, the server's first Retry alone.
// Once the server has answered the proved Initial (with its handshake, or a refusal) the link is
// dead both ways, and the server holds an unfinished handshake that never moves again.
class SilentDialers {
 public:
  SilentDialers(const quic::Endpoint& server, const std::vector<const char*>& sources, size_t per_source)
      : server_(server.local_addr()) {
    for (const char* ip : sources) {
      for (size_t i = 0; i < per_source; ++i) links_.push_back(std::make_unique<Link>(ip));
    }
    relay_ = std::thread([this] { relay(); });
    for (auto& l : links_) {
      dials_.emplace_back([this, &l, key = server.public_key()] {
        (void)client_.connect(l->sock.addr(), key, "t/1", quic::deadline_in(120s));
      });
    }
  }
  ~SilentDialers() {
    client_.close();
    for (auto& t : dials_) t.join();
    stop_ = true;
    relay_.join();
  }
  // Waits until the server has answered every dialer's proved Initial.
  bool wait_all_answered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return answered_ == links_.size(); });
  }

 private:
  struct Link {
    explicit Link(const char* ip) : sock(ip) {}
    Udp sock;
    std::string client;  // where the client sends from
    bool retried = false, answered = false;
  };

  void relay() {
    std::vector<pollfd> fds;
    for (auto& l : links_) fds.push_back({l->sock.fd.get(), POLLIN, 0});
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        Link& l = *links_[i];
        auto got = l.sock.recv(0ms);
        if (!got) continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &got->second.sin_addr, ip, sizeof ip);
        const std::string from = std::string(ip) + ":" + std::to_string(ntohs(got->second.sin_port));
        if (from != server_) {
          // Resent datagrams pass too, until the server has answered: a burst of Initials can
          // overrun the server's socket.
          l.client = from;
          if (!l.answered) l.sock.send_to(got->first, server_);
          continue;
        }
        auto h = long_header(got->first);
        const bool retry = h && h->type == 3;
        if (!l.retried && retry) {
          l.retried = true;
          l.sock.send_to(got->first, l.client);
        } else if (l.retried && !retry && !l.answered) {
          l.answered = true;
          std::lock_guard lk(mu_);
          ++answered_;
          cv_.notify_all();
        }
      }
    }
  }

  std::string server_;
  quic::Endpoint client_ = quic::Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  std::vector<std::unique_ptr<Link>> links_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards answered_
  std::condition_variable cv_;
  size_t answered_ = 0;
  std::thread relay_;
  std::vector<std::thread> dials_;
};

}  // namespace zor::testing

// A loopback TCP listener that takes one connection and keeps every byte until the sender closes
// it: the stand-in for an agent's registered message address. One test thread owns it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace zor::testing {

class TcpSink {
 public:
  TcpSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  ~TcpSink() {
    if (fd_ >= 0) ::close(fd_);
    if (reader_.joinable()) reader_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts accepting one connection in the background.
  void accept_one() {
    std::promise<std::string> done;
    bytes_ = done.get_future();
    reader_ = std::thread([this, done = std::move(done)]() mutable {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string got;
      char buf[4096];
      for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
      if (c >= 0) ::close(c);
      done.set_value(std::move(got));
    });
  }
  // Everything the one connection carried, once the sender closed it.
  std::string take() { return bytes_.get(); }

  // Closes the listener, so that its address refuses connections.
  void close_listener() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread reader_;
  std::future<std::string> bytes_;
};

}  // namespace zor::testing

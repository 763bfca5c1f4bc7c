// Fixtures for broker tests: a broker bound on a private socket name in a temporary home, serving
// on a thread of its own, and a client that speaks the framed protocol with bounded waits. One test
// thread drives each client.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/core/broker.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/ipc/transport.hpp"
#include "proto/base64.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "support/helpers.hpp"
#include "support/support.hpp"

namespace zor::broker::testing {

using namespace std::chrono_literals;
using frame::Envelope;
using Json = fields::Json;

inline std::string unique_socket_name() {
  static std::atomic<int> n{0};
  return fmt::format("zor-test-broker-{}-{}.sock", ::getpid(), n++);
}

using zor::testing::eventually;
using zor::testing::thread_count;

// How long a client waits for a frame that must come. Passing tests never wait it out, so it is
// sized for a loaded sanitizer run, not for speed; a check that nothing comes passes its own wait.
inline constexpr auto kFrameWait = 30000ms;

class Client {
 public:
  // Connects and, unless told otherwise, sends the brain's hello.
  explicit Client(const std::string& name, bool hello = true) {
    auto s = transport::connect(name);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s) stream_ = std::move(*s);
    if (hello) {
      EXPECT_TRUE(transport::send_hello(stream_, frame::Role::Brain));
    }
  }

  void send(std::string_view kind, Json payload = nullptr) {
    ASSERT_TRUE(codec::write_frame(stream_, Envelope::make(std::string(kind), std::move(payload))));
  }
  template <class R>
  void send_record(std::string_view kind, const R& r) {
    send(kind, fields::to_json(r));
  }

  // The next frame within the wait; nullopt on time-out or end of stream.
  std::optional<Envelope> recv(std::chrono::milliseconds wait = kFrameWait) {
    if (!backlog_.empty()) {
      Envelope e = std::move(backlog_.front());
      backlog_.pop_front();
      return e;
    }
    return read_one(wait);
  }

  // The next frame of this kind; frames of other kinds are kept for later recv calls.
  std::optional<Envelope> recv_kind(std::string_view kind, std::chrono::milliseconds wait = kFrameWait) {
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (it->kind == kind) {
        Envelope e = std::move(*it);
        backlog_.erase(it);
        return e;
      }
    }
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = read_one(left);
      if (!e) return std::nullopt;
      if (e->kind == kind) return e;
      backlog_.push_back(std::move(*e));
    }
  }

  // True when the broker closed the connection without sending a frame.
  bool closed_without_frame(std::chrono::milliseconds wait = kFrameWait) {
    if (!wait_readable(wait)) return false;
    std::byte b{};
    auto n = stream_.read(std::span(&b, 1));
    return n && *n == 0;
  }

  // Output bytes of a session gathered from "output" events until pred holds.
  template <class P>
  bool read_output_until(uint64_t sid, P&& pred, std::string& out,
                         std::chrono::milliseconds wait = kFrameWait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!pred(out)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto e = recv_kind(msg::kind::kOutput, left);
      if (!e) return false;
      auto ev = msg::read_payload<msg::OutputEvent>(*e);
      if (!ev || ev->session_id != sid) continue;
      out += base64::decode(ev->data_b64).value_or("");
    }
    return true;
  }

  transport::Stream& stream() { return stream_; }
  // The frames recv_kind put aside, for a caller that goes on reading the stream itself.
  std::deque<Envelope> take_backlog() { return std::exchange(backlog_, {}); }

 private:
  bool wait_readable(std::chrono::milliseconds wait) {
    pollfd p{stream_.fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  std::optional<Envelope> read_one(std::chrono::milliseconds wait) {
    if (!wait_readable(wait)) return std::nullopt;
    auto e = codec::read_frame(stream_);
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  transport::Stream stream_;
  std::deque<Envelope> backlog_;
};

class BrokerTest : public zor::testing::TempHome {
 protected:
  void start(Tuning tuning = {}, size_t ring = kOutputRingCapacity,
             std::shared_ptr<nethost::NetHost> net = nullptr) {
    name_ = unique_socket_name();
    auto b = Broker::bind_with(name_, home() / "daemon-effects.log", std::move(net), ring, std::move(tuning));
    ASSERT_TRUE(b) << b.error().message();
    broker_ = *b;
    serving_ = std::thread([b = broker_] { (void)Broker::serve(b); });
  }

  void TearDown() override {
    if (!broker_) return;
    const auto left = broker_->shutdown(std::chrono::steady_clock::now() + kFrameWait);
    EXPECT_TRUE(left.empty()) << left.size() << " broker threads still running, the first " << left.front();
    serving_.join();
  }

  const std::string& name() const { return name_; }
  Broker& broker() { return *broker_; }

  // Spawns program with args through c and returns the session id from "spawned".
  uint64_t spawn(Client& c, const std::string& program, std::vector<std::string> args,
                 std::string endpoint = "", uint16_t rows = 24, uint16_t cols = 80,
                 std::optional<std::string> translation_binary = std::nullopt) {
    msg::SpawnReq req;
    req.translation_binary = std::move(translation_binary);
    req.program = program;
    req.args = std::move(args);
    req.rows = rows;
    req.cols = cols;
    req.endpoint = std::move(endpoint);
    c.send_record(msg::kind::kSpawn, req);
    auto e = c.recv_kind(msg::kind::kSpawned);
    EXPECT_TRUE(e);
    if (!e) return 0;
    return msg::read_payload<msg::Spawned>(*e).value().session_id;
  }

 private:
  std::string name_;
  std::shared_ptr<Broker> broker_;
  std::thread serving_;
};

// A perch with an info.json for the endpoint, so published fields can be read back.
inline void make_perch(const std::string& agent) {
  auto dir = perch::perch_dir(agent).value();
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(info::write_info(dir, info::InfoJson::make(agent, "2026-01-01T00:00:00Z", 1, "s", "running")));
}

inline std::optional<info::InfoJson> perch_info(const std::string& agent) {
  return info::read_info(perch::perch_dir(agent).value());
}

// How many times `what` occurs in `text`, overlapping ones counted.
inline size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline std::string error_text(const Envelope& e) {
  auto ev = msg::read_payload<msg::ErrorEvent>(e);
  return ev ? ev->message : "<not an error>";
}

}  // namespace zor::broker::testing

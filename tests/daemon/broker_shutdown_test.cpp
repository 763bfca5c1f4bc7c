#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "daemon/core/broker.hpp"

namespace zor::broker::testing {
namespace {

// The race checker starts a thread of its own with the process's first one, so one is started and
// joined before anything is counted.
size_t os_threads() {
  std::thread([] {}).join();
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// True when the process has ended: gone, or a zombie that is not ours to reap.
bool dead(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// One broker with what a busy daemon has: a session whose child started a child of its own, a
// viewer of it, a flooding session whose controller never reads, and a client without its hello.
struct Busy {
  std::shared_ptr<Broker> broker;
  std::thread serving;
  std::vector<std::unique_ptr<Client>> clients;
  pid_t child = 0;       // the session's child, reaped by the broker
  pid_t background = 0;  // started by that child in its group
};

class BrokerShutdown : public zor::testing::TempHome {
 protected:
  // Spawns sh with args through c, which becomes the session's controller.
  uint64_t spawn(Client& c, std::vector<std::string> args) {
    msg::SpawnReq req;
    req.program = "sh";
    req.args = std::move(args);
    req.rows = 24;
    req.cols = 80;
    c.send_record(msg::kind::kSpawn, req);
    auto e = c.recv_kind(msg::kind::kSpawned);
    EXPECT_TRUE(e);
    return e ? msg::read_payload<msg::Spawned>(*e).value().session_id : 0;
  }
};

TEST_F(BrokerShutdown, SeveralBrokersWithSessionsViewersAndAStalledClientComeApartInTurn) {
  const size_t threads_before = os_threads();
  constexpr int kBrokers = 3;
  std::vector<Busy> busy(kBrokers);
  std::vector<std::string> names;
  for (int i = 0; i < kBrokers; ++i) {
    Busy& b = busy[i];
    names.push_back(unique_socket_name());
    Tuning t;
    t.send_timeout = 60000ms;  // a write to the stalled client would block well past the deadline
    auto bound = Broker::bind_with(names.back(), home() / fmt::format("effects-{}.log", i), nullptr,
                                   kOutputRingCapacity, t);
    ASSERT_TRUE(bound) << bound.error().message();
    b.broker = *bound;
    b.serving = std::thread([br = b.broker] { (void)Broker::serve(br); });

    auto& owner = *b.clients.emplace_back(std::make_unique<Client>(names.back()));
    const uint64_t sid = spawn(owner, {"-c", "sleep 300 & echo bg=$!; exec sleep 300"});
    std::string out;
    ASSERT_TRUE(owner.read_output_until(
        sid, [](const std::string& s) { return s.find('\n', s.find("bg=")) != std::string::npos; }, out));
    b.background = std::stoi(out.substr(out.find("bg=") + 3));
    b.child = static_cast<pid_t>(b.broker->session_pid(sid).value());

    auto& viewer = *b.clients.emplace_back(std::make_unique<Client>(names.back()));
    viewer.send(msg::kind::kSubscribe, Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
    ASSERT_TRUE(viewer.recv_kind(msg::kind::kSubscribed));

    auto& stalled = *b.clients.emplace_back(std::make_unique<Client>(names.back()));
    (void)spawn(stalled, {"-c", "while :; do echo flooding-the-controller-that-never-reads; done"});

    b.clients.emplace_back(std::make_unique<Client>(names.back(), false));  // never says hello
  }
  // Long enough for the stalled client's socket to fill and its sender to block in a write.
  std::this_thread::sleep_for(300ms);

  for (int i = 0; i < kBrokers; ++i) {
    Busy& b = busy[i];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.broker->shutdown(start + 5000ms), std::vector<std::string>{}) << "broker " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
    b.serving.join();
    b.broker.reset();
    b.clients.clear();
    EXPECT_TRUE(reaped(b.child)) << "broker " << i << " left its session child " << b.child;
    EXPECT_TRUE(eventually([&] { return dead(b.background); })) << "broker " << i << " left " << b.background;
    // The brokers still running keep their sessions.
    for (int j = i + 1; j < kBrokers; ++j) EXPECT_FALSE(dead(busy[j].child)) << "broker " << j;
  }
  EXPECT_TRUE(zor::testing::own_children().empty());
  EXPECT_EQ(os_threads(), threads_before);
}

}  // namespace
}  // namespace zor::broker::testing

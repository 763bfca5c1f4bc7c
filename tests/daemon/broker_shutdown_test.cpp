#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "broker_fixture.hpp"
#include "daemon/core/broker.hpp"
#include "platform/localsock.hpp"
#include "platform/lockfile.hpp"
#include "support/helpers.hpp"
#include "support/crowd.hpp"
#include "support/replacing.hpp"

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

// Our open descriptors.
size_t open_fds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// One broker with what a busy daemon has: a session whose child started a child of its own, a
// viewer of it, a flooding session whose controller never reads, and a client without its hello.
struct Busy {
  Busy() = default;
  Busy(Busy&&) = default;
  // A test that stopped early still ends its broker and joins the serving thread.
  ~Busy() {
    if (!serving.joinable()) return;
    (void)broker->shutdown(std::chrono::steady_clock::now() + 10000ms);
    serving.join();
  }
  std::shared_ptr<Broker> broker;
  std::string name;
  std::thread serving;
  std::optional<IoResult<void>> served;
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

// Binds and serves one broker on a fresh name with that load.
void start_busy(Busy& b, const std::filesystem::path& effects,
                const std::function<uint64_t(Client&, std::vector<std::string>)>& spawn) {
  const std::string name = b.name = unique_socket_name();
  Tuning t;
  t.send_timeout = 60000ms;  // a write to the stalled client would block well past the deadline
  auto bound = Broker::bind_with(name, effects, nullptr, kOutputRingCapacity, t);
  ASSERT_TRUE(bound) << bound.error().message();
  b.broker = *bound;
  b.serving = std::thread([&b, br = b.broker] { b.served = Broker::serve(br); });

  auto& owner = *b.clients.emplace_back(std::make_unique<Client>(name));
  const uint64_t sid = spawn(owner, {"-c", "sleep 300 & echo bg=$!; exec sleep 300"});
  std::string out;
  ASSERT_TRUE(owner.read_output_until(
      sid, [](const std::string& s) { return s.find('\n', s.find("bg=")) != std::string::npos; }, out));
  b.background = std::stoi(out.substr(out.find("bg=") + 3));
  b.child = static_cast<pid_t>(b.broker->session_pid(sid).value());

  auto& viewer = *b.clients.emplace_back(std::make_unique<Client>(name));
  viewer.send(msg::kind::kSubscribe, Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
  ASSERT_TRUE(viewer.recv_kind(msg::kind::kSubscribed));

  auto& stalled = *b.clients.emplace_back(std::make_unique<Client>(name));
  (void)spawn(stalled, {"-c", "while :; do echo flooding-the-controller-that-never-reads; done"});

  b.clients.emplace_back(std::make_unique<Client>(name, false));  // never says hello
}

// The shutdown's deadline: room for a loaded machine, and still well short of the 60 s for which a
// write to the stalled client would hold its sender, so a shutdown that waited for it shows.
constexpr auto kShutdownBound = 20000ms;

// Shuts b down within its deadline and checks that its children are gone.
void shut_down(Busy& b, int i) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b.broker->shutdown(start + kShutdownBound), std::vector<std::string>{}) << "broker " << i;
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownBound);
  b.serving.join();
  ASSERT_TRUE(b.served);
  EXPECT_TRUE(*b.served) << "broker " << i << ": " << b.served->error().message();
  // The name is given up with the broker still held: nothing of it is left in the run directory.
  const auto run = localsock::run_dir().value();
  EXPECT_FALSE(std::filesystem::exists(run / b.name)) << "broker " << i;
  EXPECT_FALSE(std::filesystem::exists(run / (b.name + ".lock"))) << "broker " << i;
  b.broker.reset();
  b.clients.clear();
  EXPECT_TRUE(reaped(b.child)) << "broker " << i << " left its session child " << b.child;
  EXPECT_TRUE(eventually([&] { return zor::testing::gone(b.background); }))
      << "broker " << i << " left " << b.background;
}

TEST_F(BrokerShutdown, SeveralBrokersWithSessionsViewersAndAStalledClientComeApartInTurn) {
  auto spawn_in = [this](Client& c, std::vector<std::string> args) { return spawn(c, std::move(args)); };
  // One broker first, so what the process keeps for its whole life (the child reaper) is open
  // before anything is counted.
  {
    Busy warm;
    start_busy(warm, home() / "effects-warm.log", spawn_in);
    std::this_thread::sleep_for(300ms);
    shut_down(warm, -1);
  }
  const size_t threads_before = os_threads();
  const size_t fds_before = open_fds();
  constexpr int kBrokers = 3;
  std::vector<Busy> busy(kBrokers);
  for (int i = 0; i < kBrokers; ++i) start_busy(busy[i], home() / fmt::format("effects-{}.log", i), spawn_in);
  ASSERT_FALSE(HasFatalFailure());
  // Long enough for the stalled clients' sockets to fill and their senders to block in a write.
  std::this_thread::sleep_for(300ms);

  for (int i = 0; i < kBrokers; ++i) {
    shut_down(busy[i], i);
    // The brokers still running keep their sessions.
    for (int j = i + 1; j < kBrokers; ++j) EXPECT_FALSE(zor::testing::gone(busy[j].child)) << "broker " << j;
  }
  EXPECT_TRUE(zor::testing::own_children().empty());
  EXPECT_EQ(os_threads(), threads_before);
  EXPECT_EQ(open_fds(), fds_before);
}

// The record publisher is one of the broker's threads: while another holder keeps an agent's
// record lock, shutdown still ends it by the deadline, and nothing of the broker outlives the call.
TEST_F(BrokerShutdown, TheRecordPublisherEndsByTheDeadlineWhileAnotherHolderKeepsTheRecordLock) {
  const auto make = [&](const std::filesystem::path& effects) {
    const std::string name = unique_socket_name();
    auto bound = Broker::bind_with(name, effects, nullptr, kOutputRingCapacity, {});
    EXPECT_TRUE(bound) << bound.error().message();
    return std::pair{name, bound ? *bound : nullptr};
  };
  // One session first, so what the process keeps for its whole life is running before counting.
  {
    auto [name, warm] = make(home() / "effects-warm.log");
    ASSERT_TRUE(warm);
    zor::testing::JoiningThread serving([b = warm] { (void)Broker::serve(b); },
                                        [b = warm] { (void)b->shutdown(std::chrono::steady_clock::now() + 10000ms); });
    Client c(name);
    (void)spawn(c, {"-c", "exit 0"});
    EXPECT_EQ(warm->shutdown(std::chrono::steady_clock::now() + 10000ms), std::vector<std::string>{});
    serving.join();
  }
  const size_t threads_before = os_threads();

  make_perch("held");
  auto held = lockfile::LockFile::take(perch::perch_dir("held").value() / ".info.lock",
                                       lockfile::LockMode::Exclusive, lockfile::Wait::none());
  ASSERT_TRUE(held) << held.error().message();
  auto [name, broker] = make(home() / "effects.log");
  ASSERT_TRUE(broker);
  zor::testing::JoiningThread serving([b = broker] { (void)Broker::serve(b); },
                                      [b = broker] { (void)b->shutdown(std::chrono::steady_clock::now() + 10000ms); });
  {
    Client c(name);
    msg::SpawnReq req;
    req.program = "sleep";
    req.args = {"300"};
    req.rows = 24;
    req.cols = 80;
    req.endpoint = "held";
    c.send_record(msg::kind::kSpawn, req);
    ASSERT_TRUE(c.recv_kind(msg::kind::kSpawned));
    Client viewer(name);
    viewer.send(msg::kind::kSubscribe, Json{{"session_id", 1}, {"from_seq", 0}, {"intent", "viewer"}});
    ASSERT_TRUE(viewer.recv_kind(msg::kind::kSubscribed));
  }

  // The lock is never let go, so the publisher gives up its write a margin before the deadline, a
  // margin that still lets a starved thread end.
  EXPECT_EQ(broker->shutdown(std::chrono::steady_clock::now() + 6000ms), std::vector<std::string>{});
  serving.join();
  EXPECT_EQ(os_threads(), threads_before) << "a thread of the broker outlived its shutdown";
  broker.reset();
  EXPECT_FALSE(perch_info("held")->viewer_count) << "nothing was written while the lock was held";
}

// Jobs a session's child put in groups of their own, ignoring the hang-up and forking their
// successors over and over, end with the broker as they end with a "kill", in every session:
// whether the embedder shuts the broker down or only lets it go.
TEST_F(BrokerShutdown, EndsEveryProcessOfEachSessionAlsoJobsInGroupsOfTheirOwnThatKeepReplacingThemselves) {
  // Beside thousands of other processes, which a shutdown need not look through.
  zor::testing::IdleCrowd crowd(2000);
  ASSERT_TRUE(crowd.up());
  enum class End { Shutdown, PastDeadline, Destructor };
  for (const End end : {End::Shutdown, End::PastDeadline, End::Destructor}) {
    SCOPED_TRACE(static_cast<int>(end));
    zor::testing::ReplacingJobs jobs;
    const std::string name = unique_socket_name();
    auto bound = Broker::bind_with(name, home() / "effects.log", nullptr, kOutputRingCapacity, {});
    ASSERT_TRUE(bound) << bound.error().message();
    std::shared_ptr<Broker> broker = std::move(*bound);
    // The stop holds no reference, so that dropping the test's own lets the broker go.
    zor::testing::JoiningThread serving([b = broker] { (void)Broker::serve(b); },
                                        [w = std::weak_ptr<Broker>(broker)] {
                                          if (auto b = w.lock()) (void)b->shutdown(std::chrono::steady_clock::now() + 10000ms);
                                        });
    {
      Client c(name);
      for (int i = 0; i < 2; ++i) {
        const uint64_t sid = spawn(c, {"-c", jobs.script(2)});
        std::string out;
        ASSERT_TRUE(c.read_output_until(sid, &zor::testing::ReplacingJobs::started, out));
        const auto before = jobs.groups().size();
        ASSERT_TRUE(jobs.take_groups(out));
        const auto child = static_cast<pid_t>(broker->session_pid(sid).value());
        for (size_t g = before; g < jobs.groups().size(); ++g) {
          ASSERT_NE(jobs.groups()[g], child) << "the job is not in a group of its own";
        }
      }
    }
    ASSERT_EQ(jobs.groups().size(), 4u);
    ASSERT_TRUE(eventually([&] { return jobs.fewest_generations() >= 20; })) << "the jobs never replaced themselves";

    switch (end) {
      case End::Shutdown:
        EXPECT_EQ(broker->shutdown(std::chrono::steady_clock::now() + kShutdownBound), std::vector<std::string>{});
        // Its answer waited for them: none of them is left once it returns.
        for (pid_t g : jobs.groups()) EXPECT_TRUE(jobs.empty(g)) << "the job in group " << g << " survived";
        break;
      case End::PastDeadline:
        // A deadline already gone still has every process the sessions hold killed, only not
        // waited for.
        (void)broker->shutdown(std::chrono::steady_clock::now() - 1ms);
        break;
      case End::Destructor:
        broker->stop_accepting();
        break;
    }
    serving.join();
    broker.reset();  // the last holder may be the client's connection thread, on its way out
    for (pid_t g : jobs.groups()) {
      EXPECT_TRUE(eventually([&] { return jobs.empty(g); }, kFrameWait)) << "the job in group " << g << " survived";
    }
  }
}

// What outlives its kill (a supervisor that spares it stands for one) is named, by the answer to a
// "kill" and by the shutdown's line.
TEST_F(BrokerShutdown, WhatOutlivesItsKillIsNamedByTheKillAndTheShutdown) {
  env().set("ZOR_SUPERVISOR", zor::testing::sparing_supervisor());
  env().set("ZOR_TEST_SPARE", "sleep");
  const std::string name = unique_socket_name();
  auto bound = Broker::bind_with(name, home() / "effects.log", nullptr, kOutputRingCapacity, {});
  ASSERT_TRUE(bound) << bound.error().message();
  std::shared_ptr<Broker> broker = std::move(*bound);
  zor::testing::JoiningThread serving([b = broker] { (void)Broker::serve(b); },
                                      [b = broker] { (void)b->shutdown(std::chrono::steady_clock::now() + 10000ms); });
  Client c(name);
  std::vector<pid_t> spared;
  // A session whose program leaves n sleeps; what it printed of them is read until it said "done".
  auto start = [&](int n = 1) {
    // It ignores the hang-up its terminal gets when the session leader dies.
    const uint64_t sid = spawn(
        c, {"-c", fmt::format("trap '' HUP; for i in $(seq {}); do sleep 1000 & echo bg=$!; done; echo done; exec cat",
                              n)});
    std::string out;
    EXPECT_TRUE(
        c.read_output_until(sid, [](const std::string& s) { return s.find("done") != std::string::npos; }, out));
    for (size_t at = out.find("bg="); at != std::string::npos; at = out.find("bg=", at + 3)) {
      const pid_t bg = std::stoi(out.substr(at + 3));
      spared.push_back(bg);
      EXPECT_TRUE(eventually([&] { return zor::testing::comm_of(bg) == "sleep"; }));
    }
    return sid;
  };
  struct Cleanup {
    std::vector<pid_t>& pids;
    ~Cleanup() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
    }
  } cleanup{spared};

  const uint64_t killed = start();
  c.send(msg::kind::kKill, Json{{"session_id", killed}});
  auto answer = c.recv_kind("error");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload["message"].get<std::string>(),
            fmt::format("kill failed: 1 process(es) of the session still run after the kill: {}", spared.back()));

  // Many that outlive it are all counted, and the answer comes by the kill's bound however many.
  const uint64_t many = start(60);
  c.send(msg::kind::kKill, Json{{"session_id", many}});
  answer = c.recv_kind("error");
  ASSERT_TRUE(answer);
  const std::string said = answer->payload["message"].get<std::string>();
  EXPECT_TRUE(said.starts_with("kill failed: 60 process(es) of the session still run after the kill: ")) << said;
  EXPECT_TRUE(said.ends_with(" and 12 more")) << said;

  // Once they have gone after all, their sessions hold nothing any more, listed or not.
  for (pid_t p : spared) ::kill(p, SIGKILL);
  (void)start();
  zor::testing::StderrCapture err;
  (void)broker->shutdown(std::chrono::steady_clock::now() + 500ms);
  EXPECT_TRUE(std::regex_search(err.text(), std::regex("BROKER_SHUTDOWN: sessions not seen ended by the deadline: 0 of "
                                                       "[12] not answered by their supervisors, 1 process\\(es\\) "
                                                       "still running; what was found was killed\n")))
      << err.text();
  serving.join();
}

// A session whose supervisor was stopped (SIGSTOP) is ended all the same by a shutdown with a short
// deadline: the supervisor is let go and takes its end, so nothing of the session is left and the
// shutdown reports nothing unended.
TEST_F(BrokerShutdown, AStoppedSupervisorsSessionIsEndedByTheShutdown) {
  const std::string name = unique_socket_name();
  auto bound = Broker::bind_with(name, home() / "effects.log", nullptr, kOutputRingCapacity, {});
  ASSERT_TRUE(bound) << bound.error().message();
  std::shared_ptr<Broker> broker = std::move(*bound);
  zor::testing::JoiningThread serving([b = broker] { (void)Broker::serve(b); },
                                      [b = broker] { (void)b->shutdown(std::chrono::steady_clock::now() + 10000ms); });
  Client c(name);
  const uint64_t sid = spawn(c, {"-c", "trap '' HUP TERM; sleep 1000 & echo bg=$! sup=$PPID.; exec cat"});
  std::string out;
  ASSERT_TRUE(c.read_output_until(sid, [](const std::string& s) { return s.find('.') != std::string::npos; }, out));
  const pid_t bg = std::stoi(out.substr(out.find("bg=") + 3));
  const pid_t sup = std::stoi(out.substr(out.find("sup=") + 4));
  ASSERT_EQ(::kill(sup, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return zor::testing::stat_state("/proc/" + std::to_string(sup) + "/stat") == 'T'; }));
  zor::testing::StderrCapture err;
  EXPECT_EQ(broker->shutdown(std::chrono::steady_clock::now() + 2000ms), std::vector<std::string>{});
  EXPECT_EQ(err.text().find("BROKER_SHUTDOWN"), std::string::npos) << err.text();
  EXPECT_TRUE(zor::testing::gone(bg)) << "the session's job outlived the shutdown";
  serving.join();
}

}  // namespace
}  // namespace zor::broker::testing

/*
 * Sends one message per case through deliver() in a temporary home and checks the returned outcome
 * together with what reached the spool, the socket or the registry. Fixture helpers write an
 * agent's perch directory, info record, ready marker and registry row directly, so a case simply
 * leaves out the piece it wants absent. Delivery either goes live to the registered address or
 * falls back to the perch's spool. Two further suites cover which address strings dial_target
 * accepts and how one fixed deadline ends a long framed message.
 */
#include "msg/deliver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>

#include "msg/tcp.hpp"
#include "msg/wire.hpp"
#include "platform/process.hpp"
#include "store/info.hpp"
#include "store/perch.hpp"
#include "store/registry.hpp"
#include "store/spool.hpp"
#include "support/support.hpp"
#include "support/tcpsink.hpp"

namespace zor::msg {
namespace {

using namespace std::string_literals;
using zor::testing::TcpSink;
using zor::testing::write_file;

// info() and ready() create the perch directory themselves, so a case may call them in either
// order. register_agent() adds just the registry row, with no perch.
class Deliver : public zor::testing::TempHome {
 protected:
  fs::path owlery() const { return perch::owlery_dir(); }
  fs::path perch(const std::string& agent) const { return *perch::perch_dir(agent); }

  // Records differ only in agent and status; nullopt leaves the status unset. An ASSERT in a void
  // helper ends the helper, not the calling test.
  void info(const std::string& agent, std::optional<std::string> status) {
    fs::create_directories(perch(agent));
    auto rec = info::InfoJson::make(agent, "2026-01-01T00:00:00Z", 1, "s", "running");
    rec.status = std::move(status);
    ASSERT_TRUE(info::write_info(perch(agent), rec));
  }
  void ready(const std::string& agent) {
    fs::create_directories(perch(agent));
    write_file(perch(agent) / "ready", "");
  }
  void register_agent(const std::string& agent, const std::string& address, uint32_t pid) {
    auto conn = store::registry::open(owlery());
    ASSERT_TRUE(conn);
    // The values are pasted into the SQL text as they are, so agent and address must not contain a
    // single quote.
    auto sql = fmt::format("INSERT INTO agents (id, address, pid, started) VALUES ('{}', '{}', {}, 'now')",
                           agent, address, pid);
    ASSERT_TRUE(db::exec_batch(conn->get(), sql.c_str()));
  }
  bool registered(const std::string& agent) {
    return store::registry::lookup_address(agent, owlery()).has_value();
  }
  std::vector<spool::SpoolMessage> spooled(const std::string& agent) {
    // A failed read marks the test as failed and then yields an empty list, so callers can go on
    // to check the size.
    auto rows = spool::pending(perch(agent));
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<spool::SpoolMessage>{});
  }

  // The test process runs for as long as the case does, so its pid stands for a live agent.
  static uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }
  static uint32_t dead_pid() {
    process::Spec spec;
    spec.program = "/bin/true";
    auto child = process::spawn(spec);
    // wait() reaps the child. Without it the pid would still name a zombie process and would not
    // count as gone.
    EXPECT_TRUE(child && child->wait());
    return static_cast<uint32_t>(child->pid());
  }
};

TEST_F(Deliver, BlankBodyIsRefusedBeforeTheAgentIsLookedAt) {
  // "ghost" has no perch, so looking the agent up first would give NoAgent; EmptyBody proves that
  // the body is checked earlier.
  EXPECT_EQ(deliver("ghost", "bob", " \t\r\n \n", owlery()), DeliverOutcome::EmptyBody);
  EXPECT_EQ(deliver("ghost", "bob", "", owlery()), DeliverOutcome::EmptyBody);
  // Refusing a blank body must not create the owlery directory as a side effect.
  EXPECT_FALSE(fs::exists(owlery()));
}

TEST_F(Deliver, UnknownAgentGetsNothing) {
  EXPECT_EQ(deliver("ghost", "bob", "hi", owlery()), DeliverOutcome::NoAgent);
  EXPECT_FALSE(fs::exists(perch("ghost")));
}

TEST_F(Deliver, AgentWithoutAddressIsSpooledTrimmed) {
  info("alice", std::nullopt);
  // Trimming takes the space in front and the newline at the end, while the tab between the words
  // stays.
  EXPECT_EQ(deliver("alice", "bob", " hello\tworld\n", owlery()), DeliverOutcome::Spooled);
  auto rows = spooled("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "bob");
  EXPECT_EQ(rows[0].body, "hello\tworld");
  // Spooling leaves this marker file in the perch besides the row in the database.
  EXPECT_TRUE(fs::exists(perch("alice") / ".has-messages"));
}

TEST_F(Deliver, ReadyAgentWithUnreadableInfoGoesLiveAsOneFrame) {
  ready("alice");
  // A broken record does not hold back live delivery when the agent has a ready marker and a
  // registered address.
  write_file(perch("alice") / "info.json", "{ not json");
  TcpSink sink;
  register_agent("alice", sink.address(), own_pid());
  sink.accept_one();

  // Trimming leaves a body of 30 bytes, so the frame's first word is 4 + 3 + 30 = 37 = 0x25: the
  // sender length word, "bob" and the body. The literal needs its s suffix, since a plain C string
  // would end at the first zero byte.
  EXPECT_EQ(deliver("alice", "bob", "\n<EVENT type=\"notify\">x</EVENT> ", owlery()), DeliverOutcome::Live);
  // take() returns only once the sender closed the connection.
  EXPECT_EQ(sink.take(),
            "\0\0\0\x25\0\0\0\x03"
            "bob"
            "<EVENT type=\"notify\">x</EVENT>"s);
  // A message that went live must not be queued as well, or the agent would get it twice.
  EXPECT_FALSE(fs::exists(perch("alice") / "spool.db"));
}

TEST_F(Deliver, RefusedConnectionDropsOnlyARowWhoseProcessEnded) {
  struct Case {
    const char* name;
    uint32_t pid;
    bool row_stays;
  };
  // Pid 0 is handled like a process that has ended. In the three cases the message itself is
  // spooled; just the fate of the registry row differs.
  const Case cases[] = {{"dead", dead_pid(), false}, {"zero", 0, false}, {"live", own_pid(), true}};
  for (const auto& c : cases) {
    std::string agent = fmt::format("agent-{}", c.name);
    info(agent, "online");  // keeps the row through the prune
    ready(agent);
    TcpSink sink;
    // With the listener closed the address is still well formed, so the dial gets as far as a
    // refused connection.
    sink.close_listener();
    register_agent(agent, sink.address(), c.pid);

    EXPECT_EQ(deliver(agent, "bob", "ping", owlery()), DeliverOutcome::Spooled) << c.name;
    EXPECT_EQ(registered(agent), c.row_stays) << c.name;
    ASSERT_EQ(spooled(agent).size(), 1u) << c.name;
  }
}

TEST_F(Deliver, AddressThatIsNoSocketAddressKeepsTheRow) {
  info("alice", "online");
  // This pid would cost the agent its row after a refused connection. A host name is not an
  // address that gets dialed, so nothing is refused and the row stays.
  register_agent("alice", "localhost:7000", dead_pid());
  EXPECT_EQ(deliver("alice", "bob", "ping", owlery()), DeliverOutcome::Spooled);
  EXPECT_TRUE(registered("alice"));
  EXPECT_EQ(spooled("alice").size(), 1u);
}

TEST_F(Deliver, OfflineAgentWithRecordIsStillSpooled) {
  ready("alice");
  info("alice", "offline");
  // The ready marker is there, but the offline status outweighs it. The existing directory is
  // still enough for the message to be spooled.
  EXPECT_FALSE(agent_ready_online("alice"));
  EXPECT_TRUE(agent_dir_exists("alice"));
  // An empty sender is accepted and stored as it is, unlike an empty body.
  EXPECT_EQ(deliver("alice", "", "later", owlery()), DeliverOutcome::Spooled);
  auto rows = spooled("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "");
}

TEST_F(Deliver, AMessageTheSpoolCannotTakeIsAnError) {
  info("alice", std::nullopt);
  // A directory in the place of the database file makes the spool impossible to open.
  fs::create_directories(perch("alice") / "spool.db");
  auto r = deliver("alice", "bob", "hello", owlery());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("spool: ")) << r.error().message();
}

TEST(DialTarget, OnlyLoopbackAddressesAreDialed) {
  struct Case {
    const char* address;
    bool dialed;
  };
  const Case cases[] = {
      {"127.0.0.1:7000", true},        {"127.255.0.9:1", true},   {"[::1]:7000", true},
      {"[::ffff:127.0.0.2]:80", true}, {"10.0.0.1:7000", false},  {"192.0.2.1:7000", false},
      {"0.0.0.0:7000", false},         {"[::]:7000", false},      {"[fe80::1]:7000", false},
      {"[::ffff:10.0.0.1]:80", false}, {"128.0.0.1:7000", false}, {"localhost:7000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dial_target(c.address).has_value(), c.dialed) << c.address;
}

TEST(DeadlineWriter, OneDeadlineBoundsTheWholeMessage) {
  // A peer that takes everything queued each time the writer finds the socket full, so every send
  // makes progress; the writer's clock moves 100 ms at each look. Deadlines renewed per send would
  // carry the whole message through; the one deadline ends it at the first look past it.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  FdStream ours{UniqueFd(pair[0])};
  UniqueFd peer(pair[1]);
  const int small = 4096;
  // The small send buffer fills long before the 1 MiB body is through, which makes the writer
  // consult its clock again and again.
  ASSERT_EQ(::setsockopt(ours.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const auto start = std::chrono::steady_clock::now();
  int looks = 0;
  size_t taken = 0;
  auto clock = [&] {
    char buf[65536];
    // MSG_DONTWAIT makes recv fail once the socket is empty, which ends the loop instead of
    // blocking the single thread that also does the writing.
    for (ssize_t n; (n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) taken += static_cast<size_t>(n);
    // The counter goes up before the multiplication, so the first look reads start + 100 ms.
    return start + std::chrono::milliseconds(100) * ++looks;
  };
  tcp::DeadlineWriter writer(ours, start + std::chrono::seconds(1), clock);
  const std::string body(1u << 20, 'x');
  auto r = wire::write_message(writer, "bob", body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::TimedOut);
  // The tenth look reads start + 1000 ms, exactly the deadline, so reaching it already counts as
  // expired.
  EXPECT_EQ(looks, 10);  // nine looks before the deadline went on writing
  EXPECT_GT(taken, 0u);
  // Some bytes got through but not the body, so the write was ended midway and not refused at the
  // start.
  EXPECT_LT(taken, body.size());
}

}  // namespace
}  // namespace zor::msg

/*
 * Runs the pairing join from the joiner's side against scripted responders over real QUIC on
 * loopback, then checks the returned result and the files left under a temporary home. A responder
 * thread plays its scripts and logs what it received, while the test thread calls join with a
 * clock whose wall time, monotonic time and sleeps the fixture controls. Tests set up scripts,
 * clock offsets and existing files before joining, because join reads them as it runs. The cases
 * cover saved state, the retry with the previous step, deadlines, abort and error mapping, meet
 * timeouts, and failed saves.
 */
#include "daemon/peer/pairhost.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "daemon/start/machineid.hpp"
#include "net/pairing/quiclink.hpp"
#include "store/peeraddrs.hpp"
#include "store/perch.hpp"
#include "support/pair_responder.hpp"
#include "support/support.hpp"

namespace zor::pairhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ResponderLog;
using testing::ResponderScript;

// The hello carries step 100 for this time, and the retry carries 99; saved rows show the same
// value as last_seen "3000".
constexpr uint64_t kNow = 3000;  // window 100

// The 20 s count from the call, so every wait that calls this gets its own budget instead of
// sharing one across a test.
quic::Deadline soon() {
  return quic::deadline_in(20s);
}

// Port 0 lets the system pick a free port, so several endpoints can be bound at once; callers
// learn the real one through addr().
endpoint::NetEndpoint bind_or_die(const identity::SigningKey& key, std::vector<std::string> alpns) {
  auto ep = endpoint::NetEndpoint::bind(key, "127.0.0.1:0", std::move(alpns));
  if (!ep) ADD_FAILURE() << ep.error().message();
  return std::move(*ep);
}

// A seed holder on loopback: serves one scripted ceremony per connection, in order, and keeps each
// connection until the joiner lets it go.
class Responder {
 public:
  // Pass a key when the script must name the responder's own node id in advance; otherwise a fresh
  // one is made.
  explicit Responder(std::vector<ResponderScript> scripts,
                     identity::SigningKey key = identity::signing_key_generate())
      : key_(std::move(key)), ep_(bind_or_die(key_, {std::string(endpoint::PAIR_ALPN)})) {
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const auto& script : scripts) {
        auto conn = ep_.accept(soon());
        // Ends the thread when no further joiner comes, so a responder may be given more scripts
        // than a test uses.
        if (!conn) return;
        auto bi = conn->accept_bi(soon());
        if (!bi) return;
        auto stream = quiclink::wrap_stream(std::move(*bi), soon());
        ResponderLog log =
            testing::respond(*stream.recv, *stream.send, key_.public_key(), conn->remote_key(), script);
        {
          std::lock_guard lk(mu_);
          logs_.push_back(std::move(log));
        }
        // Signals before waiting for the close, so logs() can return while the connection is still
        // open. The next script is accepted only after that wait, so a joiner must drop its first
        // connection before a retry is served.
        cv_.notify_all();
        (void)conn->closed(soon());
      }
    });
  }
  // Closes the endpoint before joining, because the thread may still be waiting in accept for a
  // script that no joiner will use; joining first could sit out the 20 s deadline. The join must
  // finish before the members the thread uses are destroyed.
  ~Responder() {
    ep_.close();
    thread_.join();
  }

  endpoint::PeerAddr addr() const { return ep_.addr(); }
  std::string node_id() const { return ep_.node_id(); }
  // The logs once at least n runs have ended on the responder's side (or 20 s have passed).
  std::vector<ResponderLog> logs(size_t n) {
    std::unique_lock lk(mu_);
    // A timeout is not reported here: the copy returned may hold fewer than n logs, so callers
    // check its size.
    cv_.wait_for(lk, 20s, [&] { return logs_.size() >= n; });
    return logs_;
  }

 private:
  // Declared before ep_, whose initializer reads it; members are initialized in declaration order.
  identity::SigningKey key_;
  endpoint::NetEndpoint ep_;
  std::mutex mu_;  // guards logs_
  std::condition_variable cv_;
  std::vector<ResponderLog> logs_;
  std::thread thread_;
};

// The function maps a step to the code the responder uses for it, which lets a test accept the
// joiner's code at one step and not at another.
ResponderScript script_with_code(std::function<std::string(uint64_t)> code) {
  ResponderScript s;
  s.code = std::move(code);
  return s;
}

class PairHost : public testing::TempHome {
 protected:
  PairHost() {
    env().set("ZOR_NTP_SERVER", "off");
    // Comes back as the joiner's name in its hello and as the label of its own roster rows.
    env().set("COMPUTERNAME", "desk");
    clock_.ceremony_now = [] { return kNow; };
    // The join's monotonic clock: the real one (QUIC waits by it), shifted by skew and stepped per call.
    clock_.mono_now = [this] {
      // The counter is read before it is raised, so the first call adds no step: with a step of 40
      // s, successive calls add 0 s, 40 s and 80 s to the real time.
      return std::chrono::steady_clock::now() + mono_skew_ + mono_step_ * mono_calls_++;
    };
    // Records the pause without waiting, so tests run fast and can tell from the list which pauses
    // the join took.
    clock_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
  }

  // An address makes the join connect directly; nullopt sends it through the meet.
  tl::expected<std::string, PairJoinError> join_at(std::optional<endpoint::PeerAddr> addr,
                                                   std::string_view code = "123456") {
    return join(joiner_, "home", code, std::move(addr), probes_, clock_);
  }

  fs::path identity_file(std::string_view name) const { return home() / "identity" / name; }

  identity::SigningKey joiner_key_ = identity::signing_key_generate();
  // No ALPNs are offered, since this endpoint is used here only for outgoing connections.
  endpoint::NetEndpoint joiner_ = bind_or_die(joiner_key_, {});
  JoinClock clock_ = JoinClock::system();
  // Declared after joiner_, so it is destroyed first, while the endpoint still exists.
  tasks::TaskGroup probes_;  // the meet's probe threads
  std::chrono::milliseconds mono_step_{0};
  // A negative value puts the join's clock behind real time, so deadlines computed from it fall
  // earlier for QUIC, which waits by the real clock.
  std::chrono::milliseconds mono_skew_{0};
  int mono_calls_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(PairHost, DirectJoinSavesAddressSeedAndRoster) {
  subnet::SubnetStore held;
  std::array<uint8_t, 20> seed{};
  ASSERT_TRUE(held.create("work", seed, 1));
  ASSERT_TRUE(held.save());
  // This number must reappear as lease_epoch in the joiner's own rows.
  testing::write_file(identity_file("epoch"), "7");

  // The Seed names the responder itself (without address) and one more member.
  identity::SigningKey hub_key = identity::signing_key_generate();
  ResponderScript script;
  script.roster = {roster::RosterEntry{identity::node_id_hex(hub_key.public_key()), "", "hub", "m-hub",
                                       std::nullopt, "5", 2},
                   roster::RosterEntry{"bb", "", "lap", "m-lap", std::nullopt, "6", 1}};
  Responder seeded({script}, hub_key);

  testing::StderrCapture err;
  auto joined = join_at(seeded.addr());
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, "joined subnet 'home'");
  EXPECT_EQ(err.text().find("code had just rotated"), std::string::npos);

  auto logs = seeded.logs(1);
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_TRUE(logs[0].hello);
  EXPECT_EQ(logs[0].hello->step, 100u);
  auto machine = machineid::machine_id();
  ASSERT_TRUE(machine);
  EXPECT_EQ(logs[0].hello->intro, (pairing::Intro{"desk", *machine}));

  fields::Json addr = endpoint_addr::to_json(seeded.addr());
  auto addrs = peeraddrs::PeerAddrStore::load_from(identity_file("peer-addrs.json"));
  ASSERT_EQ(addrs.addrs.count(seeded.node_id()), 1u);
  EXPECT_EQ(addrs.addrs[seeded.node_id()], addr);

  auto subnets = subnet::SubnetStore::load();
  ASSERT_EQ(subnets.subnets.size(), 2u);
  EXPECT_EQ(subnets.subnets[1].name, "home");
  EXPECT_EQ(subnets.subnets[1].epoch, 3u);

  auto roster = roster::RosterStore::load();
  // Returns a pointer into roster.members, valid only while that vector is left unchanged.
  auto member = [&](std::string_view subnet, std::string_view key) -> const roster::RosterEntry* {
    for (const auto& m : roster.members)
      if (m.subnet == subnet && m.pubkey_hex == key) return &m;
    return nullptr;
  };
  const auto* hub = member("home", seeded.node_id());
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->address, addr) << "the Seed's row for the responder takes the connection's address";
  EXPECT_EQ(hub->label, "hub");
  // Kept from the Seed's row, where the responder was listed with lease epoch 2; only the missing
  // address is filled in.
  EXPECT_EQ(hub->lease_epoch, 2u);
  ASSERT_TRUE(member("home", "bb"));
  // The joiner lists itself in the new subnet and also in "work", which it held before the join.
  for (std::string_view name : {"home", "work"}) {
    const auto* self = member(name, joiner_.node_id());
    ASSERT_TRUE(self) << name;
    EXPECT_EQ(self->label, "desk");
    EXPECT_EQ(self->machine_id, *machine);
    EXPECT_FALSE(self->address);
    EXPECT_EQ(self->last_seen, "3000");
    EXPECT_EQ(self->lease_epoch, 7u);
  }
  // Two rows from the Seed plus the joiner's own row in each of two subnets; a duplicate row for
  // the responder would make it five.
  EXPECT_EQ(roster.members.size(), 4u);
}

// With no row to merge into, the join builds one from what the connection tells: node id and
// address, with an empty label and lease epoch 0. The second member is the joiner itself.
TEST_F(PairHost, ResponderNotInTheSeedIsAddedWithItsAddress) {
  Responder responder({ResponderScript{}});
  auto joined = join_at(responder.addr());
  ASSERT_TRUE(joined) << joined.error().message();
  auto roster = roster::RosterStore::load();
  ASSERT_EQ(roster.members.size(), 2u);
  const auto& hub = roster.members[0];
  EXPECT_EQ(hub.pubkey_hex, responder.node_id());
  EXPECT_EQ(hub.subnet, "home");
  EXPECT_EQ(hub.label, "");
  EXPECT_EQ(hub.address, endpoint_addr::to_json(responder.addr()));
  EXPECT_EQ(hub.last_seen, "3000");
  EXPECT_EQ(hub.lease_epoch, 0u);
}

TEST_F(PairHost, CodeFromThePreviousStepIsAcceptedOnTheRetry) {
  // At step 100 the responder uses "999999", which does not match the joiner's "123456"; at step
  // 99 both agree. The first ceremony therefore fails and the second succeeds.
  auto previous_only = [](uint64_t step) { return step == 99 ? "123456" : "999999"; };
  // Two scripts, because the retry runs a whole new ceremony on a new connection.
  Responder responder({script_with_code(previous_only), script_with_code(previous_only)});
  testing::StderrCapture err;
  auto joined = join_at(responder.addr());
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, "joined subnet 'home'");
  EXPECT_NE(err.text().find(std::string(kRetryNotice) + "\n"), std::string::npos) << err.text();

  auto logs = responder.logs(2);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].hello->step, 100u);
  EXPECT_EQ(logs[1].hello->step, 99u);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{kRetryPause});
  EXPECT_TRUE(subnet::SubnetStore::load().find("home"));
}

// Both attempts fail, and the error is the plain wrong-code one. No file may be left behind, not
// even the responder's address, although the connection itself worked.
TEST_F(PairHost, RetryThatFailsTooReportsTheWrongCode) {
  auto never = [](uint64_t) { return "999999"; };
  Responder responder({script_with_code(never), script_with_code(never)});
  auto joined = join_at(responder.addr());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), PairJoinError::Kind::WrongCode);
  EXPECT_EQ(joined.error().message(), "pairing confirmation failed (wrong code?)");
  EXPECT_EQ(responder.logs(2).size(), 2u);
  EXPECT_FALSE(fs::exists(identity_file("subnet.json")));
  EXPECT_FALSE(fs::exists(identity_file("roster.json")));
  EXPECT_FALSE(fs::exists(identity_file("peer-addrs.json")));
}

TEST_F(PairHost, CeremonyCutOffAtItsDeadlineIsNotRetried) {
  // The responder holds its Spake2 back until the joiner has given up.
  std::promise<void> gave_up;
  ResponderScript silent;
  // Shared because std::function needs a copyable callable and the script is copied into the
  // responder twice, while a plain future can only be moved.
  silent.hold = [released = gave_up.get_future().share()] { (void)released.wait_for(20s); };
  Responder responder({silent, silent});
  clock_.ceremony_deadline = 1s;
  mono_skew_ = -900ms;  // the 1 s deadline falls 0.1 s from now
  auto joined = join_at(responder.addr());
  // Must come before the assertions: an early return would destroy the responder first, and its
  // join would wait until the hold's 20 s ran out.
  gave_up.set_value();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), PairJoinError::Kind::Other);
  // The message names the configured limit, not the 0.1 s that really passed.
  EXPECT_EQ(joined.error().message(), "ceremony exceeded 1s");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_FALSE(fs::exists(identity_file("subnet.json")));
}

TEST_F(PairHost, SlowClockCheckIsNotChargedToTheCeremony) {
  Responder responder({ResponderScript{}});
  // Room for the ceremony itself on a loaded machine.
  clock_.ceremony_deadline = 20s;
  // Time servers answering slowly: the clock check takes 24 s of the join's clock.
  mono_skew_ = -24s;
  // Resetting the skew makes the join's clock jump 24 s ahead during the check. A ceremony
  // deadline fixed before it would lie at -24 + 20 = -4 s, already past, so the join succeeds only
  // if the 20 s are counted from after the check.
  clock_.ceremony_now = [this] {
    mono_skew_ = 0ms;
    return kNow;
  };
  auto joined = join_at(responder.addr());
  ASSERT_TRUE(joined) << joined.error().message();
}

TEST_F(PairHost, ResponderAbortsBecomeReplyClasses) {
  // Reasons 1 and 2 share a class and carry the same detail, yet only reason 2 turns it into a
  // retry time. An unlisted reason such as 9 falls into "other" with its number in the message.
  struct Case {
    uint8_t reason;
    uint64_t detail;
    std::string_view class_name;
    std::string message;
    std::optional<uint64_t> retry;
  } cases[] = {
      {2, 30, "rate-limited", "rate-limited — retry in 30s", 30},
      {1, 30, "rate-limited", "responder busy with another ceremony", std::nullopt},
      {3, 0, "clock-skew", "TOTP step rejected — check this machine's clock", std::nullopt},
      {4, 0, "unknown-subnet", "responder holds no subnet 'home'", std::nullopt},
      {9, 0, "other", "unknown abort reason 9", std::nullopt},
  };
  for (const auto& c : cases) {
    ResponderScript s;
    s.abort_hello = pairing::PairFrame::Abort{c.reason, c.detail};
    // The second script is there so that a wrongly made retry would find a responder to serve it.
    Responder responder({s, s});
    auto joined = join_at(responder.addr());
    ASSERT_FALSE(joined) << int(c.reason);
    EXPECT_EQ(joined.error().class_name(), c.class_name);
    EXPECT_EQ(joined.error().message(), c.message);
    EXPECT_EQ(joined.error().retry_after_secs(), c.retry);
    EXPECT_EQ(responder.logs(1).size(), 1u) << "no retry";
  }
  EXPECT_FALSE(fs::exists(identity_file("subnet.json")));
}

// Transport and protocol errors keep their text, while a failed confirmation drops its detail
// ("bad element") for the fixed wrong-code message.
TEST_F(PairHost, CeremonyErrorsMapToJoinErrors) {
  using pairing::CeremonyError;
  struct Case {
    CeremonyError in;
    PairJoinError::Kind kind;
    std::string message;
  } cases[] = {
      {CeremonyError::transport("read len: gone"), PairJoinError::Kind::Other, "read len: gone"},
      {CeremonyError::protocol("frame truncated"), PairJoinError::Kind::Other, "frame truncated"},
      {CeremonyError::confirm_failed("bad element"), PairJoinError::Kind::WrongCode,
       "pairing confirmation failed (wrong code?)"},
      {CeremonyError::unknown_subnet("lab"), PairJoinError::Kind::UnknownSubnet,
       "responder holds no subnet 'lab'"},
  };
  for (const auto& c : cases) {
    PairJoinError got = map_ceremony_error(c.in);
    EXPECT_EQ(got.kind(), c.kind) << c.message;
    EXPECT_EQ(got.message(), c.message);
  }
}

TEST_F(PairHost, DirectConnectThatFailsIsNoSeedHolderWithoutAMeet) {
  // A valid node id nobody here listens under, with no addresses to dial.
  endpoint::PeerAddr nowhere{identity::node_id_hex(identity::signing_key_generate().public_key()), {}};
  auto joined = join_at(nowhere);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().class_name(), "no-seed-holder");
  EXPECT_TRUE(joined.error().message().starts_with("no seed-holder found: connect failed: "))
      << joined.error().message();
  EXPECT_EQ(mono_calls_, 0) << "a direct connect starts no meet";
}

TEST_F(PairHost, MeetsThatKeepFailingGiveUpAfterSeventyFiveSeconds) {
  // Each reading of the join's clock lies 40 s beyond the last, so the time limit is reached
  // without real waiting.
  mono_step_ = 40s;
  auto joined = join_at(std::nullopt);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().class_name(), "no-seed-holder");
  EXPECT_TRUE(joined.error().message().starts_with("no seed-holder found: rendezvous meet"))
      << joined.error().message();
  // Attempts at 0 s and 40 s; the failure seen at 80 s ends the loop.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{kMeetPause});
}

// The saves run in the order addresses, seed, roster, and a failure does not undo the earlier
// ones: with roster.json blocked, subnet.json stays on disk.
TEST_F(PairHost, FailedSavesStopTheJoinInOrder) {
  struct Case {
    std::string_view blocked;  // made a directory, so replacing it fails
    std::string_view prefix;
    bool subnet_saved;
  } cases[] = {{"subnet.json", "seed save: ", false}, {"roster.json", "roster save: ", true}};
  for (const auto& c : cases) {
    // Clears what the previous case saved, which would otherwise satisfy this case's checks.
    fs::remove_all(home() / "identity");
    fs::create_directories(identity_file(c.blocked) / "x");
    Responder responder({ResponderScript{}});
    auto joined = join_at(responder.addr());
    ASSERT_FALSE(joined) << c.blocked;
    EXPECT_EQ(joined.error().kind(), PairJoinError::Kind::Other);
    EXPECT_TRUE(joined.error().message().starts_with(c.prefix)) << joined.error().message();
    EXPECT_TRUE(fs::is_regular_file(identity_file("peer-addrs.json")));
    // Tests for a regular file because the blocked path exists too, as a directory.
    EXPECT_EQ(fs::is_regular_file(identity_file("subnet.json")), c.subnet_saved);
    EXPECT_FALSE(fs::is_regular_file(identity_file("roster.json")));
  }
}

TEST_F(PairHost, ClosedConnectionKnowsNoAddressAndRecordsNothing) {
  Responder responder({ResponderScript{}});
  auto conn = joiner_.connect(responder.addr(), endpoint::PAIR_ALPN, soon());
  ASSERT_TRUE(conn) << conn.error().message();
  conn->close(0, "done");
  // Waits until the close has taken effect, so the calls below see a connection that is really
  // gone.
  ASSERT_TRUE(conn->closed(soon()));

  EXPECT_FALSE(peer_addr_json(*conn));
  store_peer_addr(*conn, peer_node_id(*conn));
  EXPECT_FALSE(fs::exists(identity_file("peer-addrs.json")));
  roster::RosterStore roster;
  // The row has last_seen "1" and no address, so any update by record_responder would show in the
  // comparison below.
  roster.members.push_back(roster::RosterEntry{peer_node_id(*conn), "home", "hub", "", std::nullopt, "1", 0});
  roster::RosterStore before = roster;
  record_responder(roster, "home", *conn, kNow);
  EXPECT_EQ(roster, before);
  // The node id, unlike the address, can still be read after the close.
  EXPECT_EQ(peer_node_id(*conn), responder.node_id());
}

}  // namespace
}  // namespace zor::pairhost

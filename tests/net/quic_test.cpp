#include "net/quic.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/quicadmit.hpp"
#include "platform/fd.hpp"
#include "support/helpers.hpp"
#include "support/quicrelay.hpp"
#include "support/support.hpp"

namespace zor::quic {
namespace {

using testing::long_header;
using testing::SilentDialers;
using testing::Udp;

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Deadline soon() {
  return deadline_in(20s);
}

// Handshakes that finish or fail by what the sides do, not by how fast a loaded machine runs them:
// nothing here stalls out or times out while a test runs.
Limits patient() {
  Limits l;
  l.handshake_stall = 10min;
  l.handshake_timeout = 10min;
  return l;
}

// An honest dialer that waits for a slot as long as its caller's deadline allows.
Endpoint bind_client(const char* addr = "127.0.0.1:0") {
  return Endpoint::bind(identity::signing_key_generate(), addr, {}, patient()).value();
}

struct Pair {
  Endpoint a = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  Endpoint b = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}).value();
  Connection ab = a.connect(b.local_addr(), b.public_key(), "t/1", soon()).value();
  Connection ba = b.accept(soon()).value();
};

TEST(QuicStreams, AReceiverThatGoesAwayStopsTheWriter) {
  Pair p;
  auto s = p.ab.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all("x", soon()));
  {
    auto t = p.ba.accept_bi(soon()).value();
    std::array<uint8_t, 1> one{};
    ASSERT_TRUE(t.recv.read_exact(one, soon()));
  }  // both halves dropped unread: the peer is asked to stop, and our side is finished
  std::vector<uint8_t> big(32 << 20, 7);
  auto w = s.send.write_all(big, soon());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), QuicError::Kind::Stream);
  EXPECT_EQ(s.recv.read_chunk(16, soon()).value(), std::nullopt);
}

TEST(QuicStreams, ACloseWakesBlockedReadersWithItsReason) {
  Pair p;
  auto s = p.ab.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all("x", soon()));
  auto t = p.ba.accept_bi(soon()).value();
  std::array<uint8_t, 2> two{};
  Result<void> got;
  std::thread reader([&] { got = t.recv.read_exact(two, soon()); });
  p.ab.close(3, "done");
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), QuicError::Kind::Closed);
  EXPECT_EQ(got.error().message(), "closed by peer: code 3 (done)");
  auto accept = p.ba.accept_bi(soon());
  ASSERT_FALSE(accept);
  EXPECT_EQ(accept.error().message(), "closed by peer: code 3 (done)");
}

TEST(QuicStreams, AWriteThatTimesOutIsWithdrawnNotDeliveredLater) {
  Pair p;
  auto s = p.ab.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all("x", soon()));
  auto t = p.ba.accept_bi(soon()).value();
  // The receiver reads nothing, so flow control holds most of the write back past its deadline.
  std::vector<uint8_t> big(16 << 20, 7);
  auto w = s.send.write_all(big, deadline_in(300ms));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), QuicError::Kind::TimedOut);
  auto again = s.send.write_all("y", soon());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "stream reset after a timed-out write");
  // The stream stays open (its receiving side is untouched), but what the write left unsent is
  // given back at once; only what was in flight, within the far side's window, may stay.
  EXPECT_LT(p.ab.send_bytes_held(), big.size() / 4);

  size_t got = 0;
  for (;;) {
    auto chunk = t.recv.read_chunk(1 << 20, soon());
    if (!chunk) {
      EXPECT_EQ(chunk.error().kind(), QuicError::Kind::Stream) << chunk.error().message();
      break;
    }
    ASSERT_TRUE(*chunk) << "the stream must end in a reset, not a clean end";
    got += (*chunk)->size();
  }
  EXPECT_LT(got, big.size());
}

// Every stream the far side allows is open and this side has finished its halves; the far side
// then finishes some of its own, in an order of its own, while the link holds all it sends. An open
// made then is owed room whichever side finished last: with its deadline gone it times out instead
// of being refused, and opens waiting when the far side's finishes arrive all get their streams.
TEST(QuicStreams, AnOpenWaitsForRoomOwedWhenTheFarSideFinishesLast) {
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}).value();
  Endpoint client = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  testing::SlowLink link(server.local_addr(), 0ms);
  Connection ab = client.connect(link.addr(), server.public_key(), "t/1", soon()).value();
  Connection ba = server.accept(soon()).value();
  std::vector<BiStream> mine, theirs;
  for (uint64_t i = 0; i < kMaxOpenStreams; ++i) {
    mine.push_back(ab.open_bi(soon()).value());
    ASSERT_TRUE(mine.back().send.write_all("x", soon()));
    ASSERT_TRUE(mine.back().send.finish());
  }
  for (uint64_t i = 0; i < kMaxOpenStreams; ++i) {
    theirs.push_back(ba.accept_bi(soon()).value());
    std::array<uint8_t, 1> x{};
    ASSERT_TRUE(theirs.back().recv.read_exact(x, soon()));
    auto end = theirs.back().recv.read_chunk(1, soon());
    ASSERT_TRUE(end && !*end) << "this side's half is finished";
  }
  constexpr size_t kFinished = 16;
  link.hold_from_server();
  for (size_t i = 0; i < kFinished; ++i) ASSERT_TRUE(theirs[(i * 37 + 5) % kMaxOpenStreams].send.finish());
  ASSERT_TRUE(link.wait_holding());
  auto late = ab.open_bi(deadline_in(0ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), QuicError::Kind::TimedOut) << late.error().message();
  std::vector<std::optional<Result<BiStream>>> owed(kFinished);
  std::vector<std::thread> opens;
  for (size_t i = 0; i < kFinished; ++i)
    opens.emplace_back([&, i] { owed[i] = ab.open_bi(deadline_in(60s)); });
  link.release();
  for (auto& t : opens) t.join();
  for (const auto& o : owed) EXPECT_TRUE(*o) << o->error().message();
}

// Every stream the far side allows is open, and the far side has finished its halves and reads
// nothing. This side finishes three whose bytes have all gone, and one whose last bytes the far
// side's connection window no longer takes, though its stream's window would. Opens take the room
// of the three; the next is refused at once, naming the connection window, instead of waiting for
// a peer that does not read.
TEST(QuicStreams, AnOpenPastTheConnectionWindowIsRefusedNamingIt) {
  Pair p;
  std::vector<BiStream> mine, theirs;
  for (uint64_t i = 0; i < kMaxOpenStreams; ++i) {
    mine.push_back(p.ab.open_bi(soon()).value());
    ASSERT_TRUE(mine.back().send.write_all("x", soon()));
  }
  for (uint64_t i = 0; i < kMaxOpenStreams; ++i) {
    theirs.push_back(p.ba.accept_bi(soon()).value());
    ASSERT_TRUE(theirs.back().send.finish());
  }
  for (auto& s : mine) {
    auto end = s.recv.read_chunk(1, soon());
    ASSERT_TRUE(end && !*end) << "the far side's half is finished";
  }
  // Each write fills its stream's window; three fit the connection's window beside the first bytes,
  // the fourth does not.
  constexpr uint64_t kFill = detail::kStreamWindow - 1;
  static_assert(3 * kFill + kMaxOpenStreams < detail::kConnWindow &&
                4 * kFill + kMaxOpenStreams > detail::kConnWindow);
  const Bytes fill(kFill, 7);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(mine[i].send.write_all(fill, soon()));
  ASSERT_TRUE(testing::eventually([&] { return p.ab.send_bytes_held() == 0; }, 60s)) << "all acknowledged";
  Result<void> stuck;
  testing::JoiningThread writer([&] { stuck = mine[3].send.write_all(fill); }, [&] { p.ab.close(0, ""); });
  // What the write left unsent stays held: its bytes are in.
  ASSERT_TRUE(testing::eventually([&] { return p.ab.send_bytes_held() > 0; }, 60s));
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(mine[i].send.finish());
  std::vector<BiStream> opened;
  Result<BiStream> next = tl::unexpected(QuicError(QuicError::Kind::Io, "not run"));
  while ((next = p.ab.open_bi(soon()))) opened.push_back(std::move(*next));
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_EQ(next.error().kind(), QuicError::Kind::Limit);
  EXPECT_EQ(next.error().message(),
            "stream limit reached: all 256 streams the peer allows on this connection are open, and the 1 "
            "finished here cannot end until the peer reads: its connection window is full");
  p.ab.close(0, "");
  writer.join();
  EXPECT_FALSE(stuck);
}

// What the receive buffers hold is what is unread: a backlog's buffers go as it is read, and a
// receiver that goes away unread gives its share back at once. Counted per connection and for the
// whole endpoint, which an idle second connection adds nothing to.
// Every stream the far side allows is open and the far side has finished its halves. An open while
// this side's halves are still open is refused at once, naming the limit; once this side has
// finished them too, an open made at once waits for the count the far side owes, on its way over a
// link of 50 ms each way, and gets its stream.
TEST(QuicStreams, AnOpenOwedRoomWaitsForItAndOnePastRealRoomIsRefused) {
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}).value();
  Endpoint client = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  testing::SlowLink link(server.local_addr(), 50ms);
  Connection ab = client.connect(link.addr(), server.public_key(), "t/1", soon()).value();
  Connection ba = server.accept(soon()).value();
  std::vector<BiStream> mine, theirs;
  for (uint64_t i = 0; i < kMaxOpenStreams; ++i) {
    mine.push_back(ab.open_bi(soon()).value());
    ASSERT_TRUE(mine.back().send.write_all("x", soon()));
  }
  for (uint64_t i = 0; i < kMaxOpenStreams; ++i) {
    theirs.push_back(ba.accept_bi(soon()).value());
    ASSERT_TRUE(theirs.back().send.finish());
  }
  for (auto& s : mine) {
    auto end = s.recv.read_chunk(1, soon());
    ASSERT_TRUE(end && !*end) << "the far side's half is finished";
  }
  auto refused = ab.open_bi(deadline_in(60s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuicError::Kind::Limit);
  EXPECT_EQ(refused.error().message(),
            "stream limit reached: all 256 streams the peer allows on this connection are open, and a stream "
            "stays open until both sides have finished it");
  for (auto& s : mine) ASSERT_TRUE(s.send.finish());
  auto owed = ab.open_bi(deadline_in(60s));
  EXPECT_TRUE(owed) << owed.error().message();
}

TEST(QuicStreams, ReceiveBuffersHoldOnlyWhatIsUnread) {
  Pair p;
  Connection idle = p.a.connect(p.b.local_addr(), p.b.public_key(), "t/1", soon()).value();
  Connection idle_far = p.b.accept(soon()).value();
  constexpr size_t kBacklog = 256 * 1024;  // per stream, inside its flow-control window
  constexpr size_t kSlack = 64 * 1024;     // what a stream's buffer may hold past its unread bytes
  const std::vector<uint8_t> bytes(kBacklog, 7);
  std::vector<BiStream> near;
  for (int i = 0; i < 3; ++i) {
    near.push_back(p.ab.open_bi(soon()).value());
    ASSERT_TRUE(near.back().send.write_all(bytes, soon()));
  }
  ASSERT_TRUE(testing::eventually([&] { return p.ba.recv_bytes_held() >= 3 * kBacklog; }, 60s));
  std::vector<BiStream> far;
  for (int i = 0; i < 3; ++i) far.push_back(p.ba.accept_bi(soon()).value());
  auto held = [&] {
    EXPECT_EQ(idle_far.recv_bytes_held(), 0u);
    EXPECT_EQ(p.b.recv_bytes_held(), p.ba.recv_bytes_held());
    return p.ba.recv_bytes_held();
  };
  EXPECT_LE(held(), 3 * kBacklog + 3 * kSlack);

  far.erase(far.begin());  // gone unread
  EXPECT_LE(held(), 2 * kBacklog + 2 * kSlack);
  std::vector<uint8_t> got(kBacklog);
  ASSERT_TRUE(far[0].recv.read_exact(got, soon()));  // read to the last byte sent so far
  EXPECT_LE(held(), kBacklog + kSlack);
  EXPECT_GE(held(), kBacklog) << "the third stream's backlog is still unread";
  ASSERT_TRUE(far[1].recv.read_exact(got, soon()));
  EXPECT_EQ(held(), 0u);
}

// A stream the far side opened and nobody took before the connection closed can no longer be
// taken: what it received goes with the connection, though a handle of the connection is kept.
TEST(QuicStreams, ReceiveBuffersOfStreamsNobodyTookGoWithTheirConnection) {
  Pair p;
  auto s = p.ab.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all(std::vector<uint8_t>(64 * 1024, 7), soon()));
  ASSERT_TRUE(testing::eventually([&] { return p.ba.recv_bytes_held() >= 64 * 1024; }, 60s));
  p.ab.close(0, "done");
  ASSERT_TRUE(p.ba.closed(soon()));
  EXPECT_TRUE(testing::eventually([&] { return p.b.recv_bytes_held() == 0; }, 60s)) << p.b.recv_bytes_held();
}

// Initial packets as an honest client's first flight sends them, each of its own connection
// attempt: what a flood replays or forges. Each is taken from a real dial to a socket that never
// answers.
std::vector<Bytes> captured_initials(size_t n) {
  Udp sink;
  auto client = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  const auto key = identity::signing_key_generate().public_key();
  std::vector<Bytes> out;
  while (out.size() < n) {
    // A deadline already passed: the first flight leaves before connect gives up and closes.
    (void)client.connect(sink.addr(), key, "t/1", deadline_in(0ms));
    auto first = sink.recv(30s);
    if (!first) break;
    out.push_back(std::move(first->first));
    while (sink.recv(5ms)) {
    }
  }
  return out;
}

// Voluntary context switches of one of this process's threads so far.
long voluntary_switches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// A member keeps a thread parked on each idle link. Traffic on one connection must not wake the
// threads waiting on the others (with a few hundred links every packet would wake them all), and
// closing the endpoint must still wake every one of them.
TEST(QuicWake, WaitersOnIdleConnectionsSleepThroughOtherTrafficAndWakeAtEndpointClose) {
  Pair p;
  constexpr size_t kIdle = 4;
  std::vector<Connection> idle, idle_far;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(p.a.connect(p.b.local_addr(), p.b.public_key(), "t/1", soon()).value());
    idle_far.push_back(p.b.accept(soon()).value());
  }
  std::vector<std::atomic<pid_t>> tids(kIdle);
  std::vector<std::string> woke(kIdle);
  std::vector<std::thread> parked;
  // However the test ends, closing both endpoints wakes every thread it started, so all are joined.
  struct JoinAll {
    Pair& p;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      p.a.close();
      p.b.close();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join_all{p, parked};
  for (size_t i = 0; i < kIdle; ++i) {
    parked.emplace_back([&, i] {
      tids[i] = ::gettid();
      auto r = idle[i].accept_bi(soon());
      woke[i] = r ? "a stream" : r.error().message();
    });
  }
  for (auto& t : tids) {
    while (t.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(testing::eventually([&] { return testing::asleep(t.load()); })) << "a waiter never parked";
  }
  std::vector<long> before;
  for (auto& t : tids) before.push_back(voluntary_switches(t));

  parked.emplace_back([&] {
    auto t = p.ba.accept_bi(soon());
    if (!t) return;
    std::array<uint8_t, 1> one{};
    while (t->recv.read_exact(one, soon())) {
      if (!t->send.write_all(std::span<const uint8_t>(one), soon())) return;
    }
  });
  std::thread& echo = parked.back();
  auto s = p.ab.open_bi(soon()).value();
  constexpr int kTrips = 100;
  for (int i = 0; i < kTrips; ++i) {
    ASSERT_TRUE(s.send.write_all("x", soon()));
    std::array<uint8_t, 1> one{};
    ASSERT_TRUE(s.recv.read_exact(one, soon()));
  }
  for (size_t i = 0; i < kIdle; ++i) {
    // Each round trip is several turns of the event loop; a waiter woken per turn shows hundreds.
    EXPECT_LT(voluntary_switches(tids[i]) - before[i], kTrips / 5) << "idle waiter " << i;
  }

  p.a.close();
  for (size_t i = 0; i < kIdle; ++i) parked[i].join();
  for (const auto& w : woke) EXPECT_EQ(w, "endpoint closed");
  (void)s.send.finish();
  echo.join();
}

// Honest dials, one after another, while captured Initials are replayed at the endpoint from
// its own address and from four others (a forged source costs a flood nothing).
TEST(QuicFlood, HonestDialsSucceedWhileReplayedInitialsFlood) {
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}, patient()).value();
  const auto initials = captured_initials(64);
  ASSERT_EQ(initials.size(), 64u);
  std::atomic<bool> stop{false};
  std::atomic<size_t> rounds{0};
  // Joined however the test ends, stopped first: a failed wait below must not end the binary.
  testing::JoiningThread flood([&] {
    std::vector<std::unique_ptr<Udp>> sources;
    for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
      sources.push_back(std::make_unique<Udp>(ip));
    for (size_t round = 0; !stop; ++round) {
      for (const auto& pkt : initials) sources[round % sources.size()]->send_to(pkt, server.local_addr());
      ++rounds;
      std::this_thread::sleep_for(50ms);
    }
  }, [&] { stop = true; });
  testing::JoiningThread acceptor([&] {
    // Held until the end: a connection dropped at once could close before a slow dialer's
    // connect returns, which would then report that close.
    std::vector<Connection> held;
    while (auto c = server.accept(deadline_in(30s))) held.push_back(std::move(*c));
  }, [&] { server.close(); });
  // The flood's first rounds are in before the first honest dial.
  ASSERT_TRUE(testing::eventually([&] { return rounds.load() >= 4; }, 120s));
  Endpoint client = bind_client();
  int ok = 0;
  for (int i = 0; i < 20; ++i) {
    // The flood keeps its pace however slow the machine, so a dial is given the same room as
    // every other here.
    auto c = client.connect(server.local_addr(), server.public_key(), "t/1", soon());
    EXPECT_TRUE(c) << "dial " << i << ": " << c.error().message();
    if (c) ++ok, c->close(0, "");
  }
  stop = true;
  flood.join();
  server.close();
  acceptor.join();
  EXPECT_EQ(ok, 20);
}

// Five sources with sixteen silent dialers each hold more unfinished handshakes than the endpoint
// has slots for; honest dials from another source still get through, each taking the slot of the
// oldest handshake of a source that holds the most.
TEST(QuicFlood, HonestDialsGetThroughSilentDialersThatProvedTheirAddress) {
  Limits limits;
  limits.retry_after_per_source = 0;  // every client proves its address first
  // Nothing times the silent handshakes out while the test runs.
  limits.handshake_stall = 600s;
  limits.handshake_timeout = 600s;
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}, limits).value();
  testing::JoiningThread acceptor([&] {
    std::vector<Connection> held;
    while (auto c = server.accept(deadline_in(120s))) held.push_back(std::move(*c));
  }, [&] { server.close(); });
  {
    SilentDialers silent(server, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, 16);
    ASSERT_TRUE(silent.wait_all_answered());
    Endpoint client = bind_client();
    int ok = 0;
    std::string why;
    for (int i = 0; i < 20; ++i) {
      auto c = client.connect(server.local_addr(), server.public_key(), "t/1", soon());
      if (c) ++ok;
      else why = c.error().message();
    }
    EXPECT_EQ(ok, 20) << why;
  }
  server.close();
  acceptor.join();
}

// An endpoint whose unfinished handshakes nothing times out while a test runs, so only a newcomer
// can make one give way, every client proving its address first; a thread accepts and holds every
// connection until the endpoint closes, on whatever path the test leaves.
struct HoldingServer {
  static Limits proving() {
    Limits l;
    l.retry_after_per_source = 0;
    l.handshake_stall = 600s;
    l.handshake_timeout = 600s;
    return l;
  }
  explicit HoldingServer(Limits l = proving()) : limits(l) {}
  ~HoldingServer() {
    server.close();
    acceptor.join();
  }
  Limits limits;
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}, limits).value();
  std::thread acceptor{[this] {
    std::vector<Connection> held;
    while (auto c = server.accept(deadline_in(120s))) held.push_back(std::move(*c));
  }};
};

// As many loopback source addresses as the endpoint has slots, 127.0.<octet>.1 and up.
struct SourcePerSlot {
  SourcePerSlot(const HoldingServer& h, int octet) {
    for (size_t i = 1; i <= h.limits.backlog; ++i) ips.push_back(fmt::format("127.0.{}.{}", octet, i));
    for (const auto& ip : ips) from.push_back(ip.c_str());
  }
  std::vector<std::string> ips;
  std::vector<const char*> from;
};

// Honest dials one after another, each of which must get through.
void expect_honest_dials_through(const HoldingServer& h) {
  Endpoint client = bind_client();
  for (int i = 0; i < 3; ++i) {
    auto c = client.connect(h.server.local_addr(), h.server.public_key(), "t/1", soon());
    ASSERT_TRUE(c) << "dial " << i << ": " << c.error().message();
  }
}

// As many sources as the endpoint has slots each hold one silent, address-proved handshake, so no
// source holds more than a newcomer's share; honest dials still get through, each taking the slot
// of a handshake silent far longer than one takes, long before the stall bound would free it.
TEST(QuicFlood, HonestDialsGetThroughWhenEverySlotHoldsASilentSourceOfItsOwn) {
  HoldingServer h;
  const SourcePerSlot at(h, 1);
  SilentDialers silent(h.server, at.from, 1);
  ASSERT_TRUE(silent.wait_all_answered());
  expect_honest_dials_through(h);
}

// As many sources as the endpoint has slots each hold one address-proved handshake that trickles
// its ClientHello a byte at a time, so none falls silent before the test's dials have long given
// up; honest dials still get through, each taking the slot of one unfinished far longer than an
// honest handshake takes.
TEST(QuicFlood, HonestDialsGetThroughHandshakesThatTrickle) {
  HoldingServer h;
  const SourcePerSlot at(h, 2);
  testing::TricklingDialers trickling(h.server, at.from, 1, 200ms, 400ms, 1);
  ASSERT_TRUE(trickling.wait_all_admitted());
  expect_honest_dials_through(h);
}

// The endpoint's one slot is held by a dialer that trickles its ClientHello, and an honest dialer
// behind the same address (a NAT) dials once the trickler's handshake has given way to a dialer
// from elsewhere and the trickler, dialing again, holds the slot anew: it gets through, taking the
// trickler's slot, as any honest dialer does.
TEST(QuicFlood, AnHonestDialerBehindATricklersAddressGetsThrough) {
  Limits limits = HoldingServer::proving();
  limits.backlog = 1;
  limits.handshake_give_way = 0ms;  // a first flight not whole gives way at once
  HoldingServer h(limits);
  testing::TricklingDialers trickling(h.server, {"127.0.0.2"}, 1, 200ms, 400ms, 1);
  ASSERT_TRUE(trickling.wait_all_admitted());
  auto elsewhere =
      bind_client("127.0.0.3:0").connect(h.server.local_addr(), h.server.public_key(), "t/1", soon());
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  ASSERT_TRUE(trickling.wait_admissions(2)) << "the trickler holds the slot again";
  auto behind =
      bind_client("127.0.0.2:0").connect(h.server.local_addr(), h.server.public_key(), "t/1", soon());
  EXPECT_TRUE(behind) << behind.error().message();
}

// Handshakes are counted per IPv4 address and per IPv6 /64: a host commonly holds a whole /64,
// so counting its addresses one by one would bound nothing.
TEST(QuicFlood, HandshakesCountPerIpv4AddressAndPerIpv6Slash64) {
  auto key = [](const char* ip) {
    sockaddr_storage a{};
    if (::inet_pton(AF_INET, ip, &reinterpret_cast<sockaddr_in&>(a).sin_addr) == 1) {
      a.ss_family = AF_INET;
    } else {
      EXPECT_EQ(::inet_pton(AF_INET6, ip, &reinterpret_cast<sockaddr_in6&>(a).sin6_addr), 1) << ip;
      a.ss_family = AF_INET6;
    }
    return detail::source_of(a);
  };
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " vs " << c.b;
}

// Past the half-open thresholds a new client is sent a Retry and nothing is kept for it; a
// handshake that stops making progress gives its slot up and new clients are taken directly again.
TEST(QuicFlood, RetryPastTheHalfOpenThresholdsAndAStalledHandshakeGivesItsSlotUp) {
  // The stall bound is the product's, far longer than the four answers below take.
  Limits limits;
  limits.retry_after = 2;
  limits.retry_after_per_source = 1;
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}, limits).value();
  const auto initials = captured_initials(5);
  ASSERT_EQ(initials.size(), 5u);
  Udp a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
  // The server's first answer to this Initial, from the client's point of view.
  auto answer = [&](const Udp& from, const Bytes& initial) -> int {
    from.send_to(initial, server.local_addr());
    const Bytes client_scid = long_header(initial)->scid;
    while (auto got = from.recv(20s)) {
      auto h = long_header(got->first);
      if (h && h->dcid == client_scid) return h->type;
    }
    return -1;
  };
  constexpr int kInitial = 0, kRetry = 3;
  EXPECT_EQ(answer(a, initials[0]), kInitial);
  EXPECT_EQ(answer(a, initials[1]), kRetry) << "a second half-open handshake from one source";
  EXPECT_EQ(answer(b, initials[2]), kInitial) << "another source is not held to the first one's count";
  EXPECT_EQ(answer(c, initials[3]), kRetry) << "two half-open handshakes in all";
  // Neither client says anything more: once the stall bound has passed both slots are free. Until
  // then each try is sent a Retry, which keeps nothing.
  EXPECT_TRUE(testing::eventually([&] { return answer(c, initials[4]) == kInitial; }, 60s, 100ms));
}

// A source whose address is proved is still bounded: past it, a dial waits for a slot instead of
// being refused, and gets one once the server accepts what it holds; other sources go straight
// in; a dial whose deadline passes while it waits times out.
TEST(QuicFlood, ADialPastItsSourcesBoundWaitsForASlot) {
  Limits limits;
  limits.retry_after_per_source = 0;  // every client proves its address first
  limits.per_source = 1;
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}, limits).value();
  auto dial = [&](const char* bind_addr, Deadline deadline) {
    return bind_client(bind_addr).connect(server.local_addr(), server.public_key(), "t/1", deadline);
  };
  auto first = dial("127.0.0.1:0", soon());
  ASSERT_TRUE(first) << first.error().message();
  auto short_wait = dial("127.0.0.1:0", deadline_in(50ms));
  ASSERT_FALSE(short_wait);
  EXPECT_EQ(short_wait.error().kind(), QuicError::Kind::TimedOut) << short_wait.error().message();
  auto elsewhere = dial("127.0.0.2:0", soon());
  EXPECT_TRUE(elsewhere) << elsewhere.error().message();
  Result<Connection> second = tl::unexpected(QuicError(QuicError::Kind::Io, "not run"));
  std::thread waiting([&] { second = dial("127.0.0.1:0", soon()); });
  std::vector<Result<Connection>> accepted;
  accepted.push_back(server.accept(soon()));  // first or elsewhere; the other holds 127.0.0.2's slot
  accepted.push_back(server.accept(soon()));
  accepted.push_back(server.accept(soon()));  // the waiting dial's, once a slot was free
  waiting.join();
  for (const auto& a : accepted) EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(second) << second.error().message();
}

// A burst of concurrent dials from one host, far past its source's bound, all connect.
TEST(QuicFlood, ABurstOfDialsFromOneHostAllConnect) {
  Limits limits;
  limits.per_source = 4;
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}, limits).value();
  Endpoint client = bind_client();
  constexpr int kDials = 40;
  std::thread acceptor([&] {
    std::vector<Connection> held;
    while (auto c = server.accept(soon())) held.push_back(std::move(*c));
  });
  std::vector<std::string> failed(kDials);
  std::vector<std::thread> dials;
  for (int i = 0; i < kDials; ++i) {
    dials.emplace_back([&, i] {
      auto c = client.connect(server.local_addr(), server.public_key(), "t/1", soon());
      if (!c) failed[i] = c.error().message();
    });
  }
  for (auto& t : dials) t.join();
  server.close();
  acceptor.join();
  for (int i = 0; i < kDials; ++i) EXPECT_EQ(failed[i], "") << "dial " << i;
}

// Over a link of 1000 ms each way with nobody else about, every dial connects, and a dial reported
// connected is one the server has already taken: its accept finishes at once.
TEST(QuicSlowLink, EveryDialConnectsAndTheServerHoldsItWhenTheDialReturns) {
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}).value();
  Endpoint client = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  constexpr size_t kDials = 3;
  std::vector<std::unique_ptr<testing::SlowLink>> links;
  for (size_t i = 0; i < kDials; ++i) {
    const std::string ip = fmt::format("127.0.0.{}", 2 + i);
    links.push_back(std::make_unique<testing::SlowLink>(server.local_addr(), 1000ms, false, ip.c_str()));
  }
  std::vector<std::optional<Result<Connection>>> dialed(kDials);  // held, so none closes before its accept
  std::vector<std::thread> dials;
  for (size_t i = 0; i < kDials; ++i) {
    dials.emplace_back([&, i] {
      dialed[i] = client.connect(links[i]->addr(), server.public_key(), "t/1", deadline_in(60s));
    });
  }
  for (auto& t : dials) t.join();
  for (size_t i = 0; i < kDials; ++i) {
    ASSERT_TRUE(*dialed[i]) << "dial " << i << ": " << dialed[i]->error().message();
    EXPECT_TRUE(server.accept(deadline_in(0ms))) << "accept " << i;
  }
}

// The endpoint's one slot is held by a dial over a link that holds the dial's answer to the server's
// flight, and a newcomer asks for the slot meanwhile, against a bound of none for a first flight
// not whole. The dial's was whole, and waiting for its answer is no stall: it keeps its slot and
// connects once the answer arrives, and the server holds it then. Past the age bound the slot goes
// to the newcomer, and the dial whose handshake the server gave up is never reported connected.
TEST(QuicSlowLink, ADialIsConnectedOnlyWhenTheServerKeptItsHandshake) {
  struct Case {
    const char* what;
    std::chrono::milliseconds age;
    bool kept;
  } cases[] = {
      {"waiting for the answer to a whole first flight is no stall", 10min, true},
      {"past the age bound the newcomer takes the slot", 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Limits limits = patient();
    limits.backlog = 1;
    limits.retry_after_per_source = 0;
    limits.handshake_give_way = 0ms;
    limits.handshake_give_way_age = c.age;
    Endpoint server =
        Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}, limits).value();
    testing::SlowLink slow_link(server.local_addr(), 0ms, true, "127.0.0.2");
    testing::SlowLink newcomer_link(server.local_addr(), 0ms, false, "127.0.0.3");
    Endpoint slow_client = bind_client();
    Endpoint newcomer_client = bind_client();
    std::optional<Result<Connection>> slow, newcomer;
    testing::JoiningThread slow_dial(
        [&] { slow = slow_client.connect(slow_link.addr(), server.public_key(), "t/1", deadline_in(60s)); },
        [&] { slow_client.close(); });
    ASSERT_TRUE(slow_link.wait_holding());
    testing::JoiningThread newcomer_dial(
        [&] {
          newcomer =
              newcomer_client.connect(newcomer_link.addr(), server.public_key(), "t/1", deadline_in(60s));
        },
        [&] { newcomer_client.close(); });
    ASSERT_TRUE(newcomer_link.wait_from_server(2));  // its Retry, then the answer to its proved Initial
    // The dial connected, and the server had taken it by then: it is the next one accepted.
    auto connected_and_taken = [&](testing::JoiningThread& dial,
                                   const std::optional<Result<Connection>>& made,
                                   const Endpoint& from) -> ::testing::AssertionResult {
      dial.join();
      if (!*made) return ::testing::AssertionFailure() << "dial: " << made->error().message();
      auto taken = server.accept(deadline_in(0ms));
      if (!taken) return ::testing::AssertionFailure() << "accept: " << taken.error().message();
      if (!(taken->remote_key() == from.public_key()))
        return ::testing::AssertionFailure() << "another was taken";
      return ::testing::AssertionSuccess();
    };
    if (c.kept) {
      slow_link.release();
      ASSERT_TRUE(connected_and_taken(slow_dial, slow, slow_client));
      // Its slot is free once it is taken: the newcomer's turn.
      EXPECT_TRUE(connected_and_taken(newcomer_dial, newcomer, newcomer_client));
    } else {
      ASSERT_TRUE(connected_and_taken(newcomer_dial, newcomer, newcomer_client));
      slow_link.release();
      slow_client.close();  // ends its wait for a word the server will never send
      slow_dial.join();
      EXPECT_FALSE(*slow) << "reported connected";
    }
  }
}

// The server accepts and closes at once: the dial still reports the connection its handshake
// made, whichever of the two its caller sees first.
TEST(QuicEndpoint, ADialWhoseHandshakeFinishedIsAConnectionEvenWhenClosedAtOnce) {
  Endpoint server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}).value();
  Endpoint client = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  std::thread closer([&] {
    while (auto c = server.accept(soon())) c->close(0, "");
  });
  int failed = 0;
  std::string why;
  for (int i = 0; i < 100; ++i) {
    auto c = client.connect(server.local_addr(), server.public_key(), "t/1", soon());
    if (!c) ++failed, why = c.error().message();
  }
  server.close();
  closer.join();
  EXPECT_EQ(failed, 0) << why;
}

// One handshake and a few stream bytes, then the process ends: 0 when the bytes arrived.
void exchange_and_exit() {
  {
    Pair p;
    auto s = p.ab.open_bi(soon()).value();
    (void)s.send.write_all("seed", soon());
    auto t = p.ba.accept_bi(soon()).value();
    std::array<uint8_t, 4> got{};
    if (!t.recv.read_exact(got, soon())) std::exit(2);
  }
  std::exit(0);
}

TEST(QuicTls, NoKeyLogIsWrittenEvenWhenAsked) {
  // In a fresh process, so the TLS library meets the variable before its first handshake. That
  // process runs this test again up to the statement, and keeps the variable it inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
  std::optional<testing::TempDir> dir;
  testing::ScopedEnv env;
  if (!child) {
    dir.emplace();
    env.set("SSLKEYLOGFILE", (dir->path() / "keys.log").string());
  }
  EXPECT_EXIT(exchange_and_exit(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists(dir->path() / "keys.log"));
}

// Forwards datagrams between one client and one server address, or drops them all.
class Relay {
 public:
  explicit Relay(std::string server) : server_(std::move(server)) {
    th_ = std::thread([this] {
      while (!stop_) {
        auto got = sock_.recv(20ms);
        if (!got) {
          std::lock_guard lk(mu_);
          ++idle_;
          cv_.notify_all();
          continue;
        }
        if (drop_) {
          std::lock_guard lk(mu_);
          ++dropped_;
          cv_.notify_all();
          continue;
        }
        const std::string from = testing::text_of(got->second);
        if (from != server_) client_ = from;
        const std::string to = from == server_ ? client_ : server_;
        if (!to.empty()) {
          sock_.send_to(got->first, to);
          std::lock_guard lk(mu_);
          forwarded_.push_back(got->first.size());
        }
      }
    });
  }
  ~Relay() {
    stop_ = true;
    th_.join();
  }
  std::string addr() const { return sock_.addr(); }
  void drop(bool on) { drop_ = on; }
  size_t forwarded() {
    std::lock_guard lk(mu_);
    return forwarded_.size();
  }
  // The sizes of the datagrams forwarded, from the from-th on, in the order they went.
  std::vector<size_t> forwarded_sizes(size_t from) {
    std::lock_guard lk(mu_);
    const auto at = static_cast<std::ptrdiff_t>(std::min(from, forwarded_.size()));
    return {forwarded_.begin() + at, forwarded_.end()};
  }
  // Waits until the relay has dropped n datagrams in all; false if it had not within 10 s.
  bool wait_dropped(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return dropped_ >= n; });
  }
  // Waits until the relay has found its socket empty after this call, so every datagram sent to
  // it before the call has been forwarded or dropped; false if that took over 10 s.
  bool wait_drained() {
    std::unique_lock lk(mu_);
    const size_t at = idle_;
    return cv_.wait_for(lk, 10s, [&] { return idle_ > at; });
  }

 private:
  Udp sock_;
  std::string server_;
  std::string client_;  // only the relay thread touches it
  std::atomic<bool> stop_{false}, drop_{false};
  std::mutex mu_;  // guards forwarded_, dropped_ and idle_
  std::condition_variable cv_;
  std::vector<size_t> forwarded_;  // the size of each datagram passed on
  size_t dropped_ = 0;
  size_t idle_ = 0;  // receives that found nothing
  std::thread th_;
};

// The far side dies without a word and comes back on its port under the same identity: the
// connection its earlier run held ends at the next packet, not at the idle time-out.
TEST(QuicReset, APeerRestartedOnItsPortEndsTheOldConnectionAtOnce) {
  const auto key = identity::signing_key_generate();
  std::optional<Endpoint> server = Endpoint::bind(key, "127.0.0.1:0", {"t/1"}).value();
  const std::string server_addr = server->local_addr();
  Relay relay(server_addr);
  auto client = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  auto conn = client.connect(relay.addr(), server->public_key(), "t/1", soon()).value();
  auto s = conn.open_bi(soon()).value();
  ASSERT_TRUE(s.send.write_all("x", soon()));
  {
    auto held = server->accept(soon()).value();
    auto t = held.accept_bi(soon()).value();
    std::array<uint8_t, 1> one{};
    ASSERT_TRUE(t.recv.read_exact(one, soon()));
    relay.drop(true);  // its close is lost, as a killed process sends none
    server->close();
    ASSERT_TRUE(relay.wait_dropped(1));
  }
  server.reset();
  // The first drop may have been any datagram: the close itself can still wait in the relay's
  // socket, and would pass once dropping stops.
  ASSERT_TRUE(relay.wait_drained());
  auto restarted = Endpoint::bind(key, server_addr, {"t/1"});
  ASSERT_TRUE(restarted) << restarted.error().message();
  relay.drop(false);
  ASSERT_TRUE(s.send.write_all("y", soon()));
  // The reason tells the reset from the idle time-out, which is further off than this wait.
  auto why = conn.closed(soon());
  ASSERT_TRUE(why) << "the old connection is still open";
  EXPECT_EQ(why->message(), "aborted by peer: stateless reset");
}

// An orderly close is quiet: the side that hears it drains without a word, so what the closer
// still sends draws no stateless reset, and no answering of resets with resets follows.
TEST(QuicReset, AnOrderlyCloseDrawsNoResets) {
  auto server = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {"t/1"}).value();
  Relay relay(server.local_addr());
  auto client = Endpoint::bind(identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  auto conn = client.connect(relay.addr(), server.public_key(), "t/1", soon()).value();
  auto held = server.accept(soon()).value();
  for (int i = 0; i < 20; ++i) {
    auto s = conn.open_bi(soon()).value();
    ASSERT_TRUE(s.send.write_all("x", soon()));
    auto t = held.accept_bi(soon()).value();
    std::array<uint8_t, 1> one{};
    ASSERT_TRUE(t.recv.read_exact(one, soon()));
    ASSERT_TRUE(t.send.write_all("y", soon()));
    ASSERT_TRUE(s.recv.read_exact(one, soon()));
  }
  const size_t before = relay.forwarded();
  conn.close(0, "done");
  ASSERT_TRUE(held.closed(soon()));
  // Until the relay falls quiet, which resets answered by resets would keep it from doing.
  ASSERT_TRUE(relay.wait_drained());
  // What was in flight at the close is answered by the closer's close again, as many packets as
  // the machine's pace left under way. Resets answered by resets come one byte shorter each time,
  // down from the longest reset to the shortest: a run of that shape must not be there.
  const std::vector<size_t> sizes = relay.forwarded_sizes(before);
  size_t run = 1, longest = 1;
  for (size_t i = 1; i < sizes.size(); ++i) {
    run = sizes[i] + 1 == sizes[i - 1] ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 4u) << sizes.size() << " datagrams after the close";
}

TEST(QuicEndpoint, AWildcardBindAdvertisesNoLoopbackAddress) {
  auto ep = Endpoint::bind(identity::signing_key_generate(), "0.0.0.0:0", {}).value();
  for (const auto& a : ep.reachable_addrs()) EXPECT_NE(a.rfind("127.", 0), 0u) << a;
}

}  // namespace
}  // namespace zor::quic

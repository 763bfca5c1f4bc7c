/*
 * Checks the clock correction over loopback UDP: the query that reads a server's time, and the
 * ClockCheck that turns it into an offset, caches it and reports it on stderr. A fake server
 * thread sends hand-built replies and logs the requests, so a test can count how often the network
 * was asked. The local and monotonic clocks are plain values moved by hand, so cache expiry needs
 * no real waiting. The server's address reaches ClockCheck through the ZOR_NTP_SERVER environment
 * variable.
 */
#include "net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "net/bebytes.hpp"
#include "platform/fd.hpp"
#include "support/support.hpp"

namespace zor::ntp {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::StderrCapture;
using Buf = std::vector<uint8_t>;

// NTP counts seconds from 1900 and Unix from 1970. This is the difference, so Unix time t travels
// as t + kNtpToUnix.
constexpr uint64_t kNtpToUnix = 2208988800;

// Zeros everywhere but bytes 40 to 43, where SNTP carries the transmit seconds, high byte first. A
// short len cuts them off: 43 leaves three of the four bytes.
Buf reply_of(size_t len, uint64_t ntp_secs) {
  Buf r(len, 0);
  Buf secs;
  bebytes::put_u32(secs, static_cast<uint32_t>(ntp_secs));
  for (size_t i = 0; i < 4 && 40 + i < len; ++i) r[40 + i] = secs[i];
  return r;
}

// A UDP socket on 127.0.0.1 that answers every datagram with `reply` (or stays silent when it is
// empty) and keeps what it was sent.
class FakeSntp {
 public:
  explicit FakeSntp(Buf reply) : reply_(std::move(reply)) {
    sock_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname reads it back for
    // addr().
    EXPECT_EQ(::bind(sock_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // serve() polls without a timeout, so a byte in this pipe is what wakes it at shutdown.
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    stop_r_ = UniqueFd(p[0]), stop_w_ = UniqueFd(p[1]);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must be joined before the descriptors, mutex and buffers it uses are destroyed.
  ~FakeSntp() {
    (void)!::write(stop_w_.get(), "x", 1);
    thread_.join();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Buf> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The stop pipe is looked at before the socket, so shutdown wins over a waiting datagram.
      if (fds[1].revents != 0) return;
      Buf got(512);
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n =
          ::recvfrom(sock_.get(), got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      got.resize(static_cast<size_t>(n));
      {
        // Logged before the reply goes out: once a query has its answer, requests() already shows
        // what was asked.
        std::lock_guard lock(mu_);
        requests_.push_back(got);
      }
      if (!reply_.empty()) {
        ::sendto(sock_.get(), reply_.data(), reply_.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }

  Buf reply_;
  UniqueFd sock_, stop_r_, stop_w_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<Buf> requests_;
  std::thread thread_;
};

// A reply the fake server sends must not miss the wait on a loaded machine; only a server that
// stays silent makes a query last this long.
constexpr auto kReplyWait = 10s;

// Fixed clocks that the test moves by hand.
struct Clocks {
  uint64_t unix = 1'700'000'000;
  std::chrono::steady_clock::time_point mono{};
  // The closures keep this object's address, so it must outlive any ClockCheck that uses them.
  ClockSources sources(std::chrono::milliseconds server_timeout = kReplyWait) {
    return {[this] { return unix; }, [this] { return mono; }, server_timeout};
  }
};

std::string offset_line(int64_t secs) {
  return "NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(secs) +
         "s (system clock skewed; OS clock untouched)\n";
}

TEST(Sntp, ReadsTheTransmitSecondsOfAReply) {
  // 44 bytes just reach the end of the seconds, 43 do not. A value of kNtpToUnix is Unix time 0,
  // and one less lies before 1970 and gives nothing. The largest 32-bit value gives 4294967295 -
  // 2208988800 = 2085978495.
  struct Case {
    Buf reply;
    std::optional<uint64_t> want;
  } cases[] = {
      {reply_of(48, kNtpToUnix + 1'700'000'123), 1'700'000'123},
      {reply_of(44, kNtpToUnix + 5), 5},
      {reply_of(43, kNtpToUnix + 5), std::nullopt},
      {reply_of(48, kNtpToUnix), 0},
      {reply_of(48, kNtpToUnix - 1), std::nullopt},
      {reply_of(200, 0xffffffff), 0xffffffff - kNtpToUnix},
  };
  for (const Case& c : cases) {
    FakeSntp server(c.reply);
    EXPECT_EQ(sntp_query(server.addr(), kReplyWait), c.want) << "reply of " << c.reply.size() << " bytes";
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    Buf want(48, 0);
    // In bits 00 100 011: no leap warning, version 4, client mode. The other 47 bytes of the
    // request stay zero.
    want[0] = 0x23;
    EXPECT_EQ(reqs[0], want);
  }
}

TEST(Sntp, ServersThatCannotBeAskedGiveNothing) {
  for (std::string server : {"", "127.0.0.1", "127.0.0.1:", ":123", "[::1]:123"}) {
    EXPECT_EQ(sntp_query(server, 50ms), std::nullopt) << server;
  }
  // The wait is short here because it has to run out in full.
  FakeSntp silent({});
  EXPECT_EQ(sntp_query(silent.addr(), 50ms), std::nullopt);
}

TEST(ClockCheck, OffsetOfAServerAheadIsCachedAndReportedOncePerMeasurement) {
  Clocks clk;
  FakeSntp server(reply_of(48, kNtpToUnix + clk.unix + 42));
  ScopedEnv env;
  env.set("ZOR_NTP_SERVER", server.addr());
  ClockCheck check(clk.sources());
  StderrCapture err;
  EXPECT_EQ(check.cached_clock_offset(), 42);
  EXPECT_EQ(check.ceremony_now(), clk.unix + 42);
  // One second short of the cache time, so the first measurement still serves and nothing new is
  // printed.
  clk.mono += 899s;
  EXPECT_EQ(check.cached_clock_offset(), 42);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(err.text(), offset_line(42));

  // Now exactly 900 s old, the offset is measured again, and the report is repeated though the
  // value is the same.
  clk.mono += 1s;
  EXPECT_EQ(check.cached_clock_offset(), 42);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(err.text(), offset_line(42) + offset_line(42));
}

TEST(ClockCheck, ServerBehindGivesANegativeOffset) {
  Clocks clk;
  FakeSntp server(reply_of(48, kNtpToUnix + clk.unix - 42));
  ScopedEnv env;
  env.set("ZOR_NTP_SERVER", server.addr());
  ClockCheck check(clk.sources());
  StderrCapture err;
  EXPECT_EQ(check.clock_offset(), -42);
  EXPECT_EQ(check.ceremony_now(), clk.unix - 42);
  EXPECT_EQ(err.text(), offset_line(-42));
}

TEST(ClockCheck, SilentServerMeansNoCorrectionAndNoSecondAskWithinTheCacheTime) {
  Clocks clk;
  FakeSntp silent({});
  ScopedEnv env;
  env.set("ZOR_NTP_SERVER", silent.addr());
  ClockCheck check(clk.sources(200ms));
  StderrCapture err;
  EXPECT_EQ(check.ceremony_now(), clk.unix);
  // A failed measurement is cached like a good one: 600 s later the offset is still 0 and the
  // server has seen one request.
  clk.mono += 600s;
  EXPECT_EQ(check.cached_clock_offset(), 0);
  EXPECT_EQ(silent.requests().size(), 1u);
  EXPECT_EQ(err.text(), "");
}

TEST(ClockCheck, OffAndTheCheckSwitchMeasureNothing) {
  Clocks clk;
  FakeSntp server(reply_of(48, kNtpToUnix + clk.unix + 42));
  ScopedEnv env;
  StderrCapture err;

  env.set("ZOR_NTP_SERVER", "off");
  ClockCheck off(clk.sources());
  EXPECT_EQ(off.clock_offset(), std::nullopt);
  EXPECT_EQ(off.ceremony_now(), clk.unix);

  env.set("ZOR_NTP_SERVER", server.addr());
  // This switch is not tied to one ClockCheck, so it has to be turned on again below or later
  // tests in the process would measure nothing.
  set_check_enabled(false);
  ClockCheck disabled(clk.sources());
  EXPECT_EQ(disabled.ceremony_now(), clk.unix);
  set_check_enabled(true);

  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(err.text(), "");

  // The process-wide clock follows the same switch.
  env.set("ZOR_NTP_SERVER", "off");
  // The real clock keeps running, so the result is bracketed by two readings instead of compared
  // with one.
  uint64_t before = unix_now_secs();
  uint64_t now = ceremony_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, unix_now_secs());
}

TEST(ClockCheck, CeremonyTimeSaturatesInsteadOfWrapping) {
  // The local clock moves between the measurement and the read: the sum is clamped, never wrapped.
  struct Case {
    // First row: the offset is 0 - 1000 = -1000, and 10 - 1000 clamps to 0. Second row: the offset
    // is +100, and UINT64_MAX - 1 + 100 clamps to UINT64_MAX.
    uint64_t at_measure, server, at_read, want;
  } cases[] = {
      {1000, 0, 10, 0},
      {0, 100, UINT64_MAX - 1, UINT64_MAX},
  };
  for (const Case& c : cases) {
    FakeSntp server(reply_of(48, kNtpToUnix + c.server));
    ScopedEnv env;
    env.set("ZOR_NTP_SERVER", server.addr());
    bool measured = false;
    // The first call returns at_measure and later calls return at_read, which makes the clock jump
    // right after the measurement.
    ClockSources src{[&] { return measured ? c.at_read : (measured = true, c.at_measure); },
                     [] { return std::chrono::steady_clock::time_point{}; }, kReplyWait};
    ClockCheck check(src);
    StderrCapture err;
    EXPECT_EQ(check.ceremony_now(), c.want);
  }
}

}  // namespace
}  // namespace zor::ntp

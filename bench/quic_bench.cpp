// QUIC transport figures over loopback: a handshake (beside a bare ngtcp2/GnuTLS one written against
// the libraries alone, taking turns), a dial up to the first stream byte answered, and one stream's
// throughput beside a raw UDP blast of the same bytes in the same run.
// Latency benchmarks report p50/p99 in microseconds as counters beside Google Benchmark's mean.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "barequic.hpp"
#include "net/quic.hpp"

namespace {

using namespace std::chrono_literals;
using zor::quic::Connection;
using zor::quic::deadline_in;
using zor::quic::Endpoint;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "bench/1";

// A server that accepts every connection and, on each stream, answers each chunk's first byte
// with one byte, or with nothing when it only drains.
class Server {
 public:
  explicit Server(bool echo)
      : ep_(Endpoint::bind(zor::identity::signing_key_generate(), "127.0.0.1:0", {kAlpn}).value()),
        echo_(echo) {
    th_ = std::thread([this] {
      for (;;) {
        auto c = ep_.accept();
        if (!c) return;
        // Owns only its connection, so it may end after the server is gone.
        std::thread([echo = echo_, c = *c] { serve(c, echo); }).detach();
      }
    });
  }
  ~Server() {
    ep_.close();
    th_.join();
  }
  const Endpoint& ep() const { return ep_; }

 private:
  static void serve(const Connection& c, bool echo) {
    for (;;) {
      auto s = c.accept_bi();
      if (!s) return;
      for (;;) {
        auto chunk = s->recv.read_chunk(1 << 20);
        if (!chunk || !*chunk) break;
        if (echo && !s->send.write_all(std::string_view("k"))) break;
      }
    }
  }
  Endpoint ep_;
  bool echo_;
  std::thread th_;
};

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double since_us(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// One byte out on the stream and the server's one-byte answer back.
bool round_trip(zor::quic::BiStream& s) {
  std::array<uint8_t, 1> got{};
  return s.send.write_all(std::string_view("q"), deadline_in(10s)) &&
         s.recv.read_exact(got, deadline_in(10s));
}

// handshake: connect() returning, the client's handshake done, the server's key proved and its
// confirmation in; beside a bare handshake of the libraries alone, which ends there too.
// first_byte: a dial as a caller sees it, connect, open a stream, send a byte and read the
// server's answer; the gap over the bare handshake is what a new connection's first stream
// bytes wait.
void BM_QuicDial(benchmark::State& state, bool first_byte) {
  Server server(first_byte);
  Endpoint client = Endpoint::bind(zor::identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  std::vector<double> us, bare_us;
  zor::bench::BareQuic bare;
  for (auto _ : state) {
    if (!first_byte) {
      const auto b0 = Clock::now();
      if (!bare.handshake()) {
        state.SkipWithError("the bare handshake failed");
        break;
      }
      bare_us.push_back(since_us(b0));
    }
    const auto t0 = Clock::now();
    auto c = client.connect(server.ep().local_addr(), server.ep().public_key(), kAlpn, deadline_in(10s));
    if (!c) {
      state.SkipWithError(c.error().message().c_str());
      break;
    }
    if (first_byte) {
      auto s = c->open_bi(deadline_in(10s));
      if (!s || !round_trip(*s)) {
        state.SkipWithError("first stream round trip failed");
        break;
      }
    }
    us.push_back(since_us(t0));
    c->close(0, "");
  }
  report(state, us);
  if (bare_us.empty() || us.empty()) return;
  const double own = state.counters["p50_us"];
  report(state, bare_us);
  state.counters["bare_p50_us"] = state.counters["p50_us"];
  state.counters["bare_p99_us"] = state.counters["p99_us"];
  report(state, us);
  state.counters["bare_p50_ratio"] = own / state.counters["bare_p50_us"];
}
BENCHMARK_CAPTURE(BM_QuicDial, handshake, false)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK_CAPTURE(BM_QuicDial, first_byte, true)->Unit(benchmark::kMicrosecond)->Iterations(300);

// One more stream round trip on a connection that is already up: the floor under the above.
void BM_QuicStreamRoundTrip(benchmark::State& state) {
  Server server(true);
  Endpoint client = Endpoint::bind(zor::identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  auto c =
      client.connect(server.ep().local_addr(), server.ep().public_key(), kAlpn, deadline_in(10s)).value();
  auto s = c.open_bi(deadline_in(10s)).value();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!round_trip(s)) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(since_us(t0));
  }
  report(state, us);
}
BENCHMARK(BM_QuicStreamRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

constexpr size_t kBlastBytes = 64 << 20;
constexpr size_t kDatagram = 1200;  // bytes, what a QUIC packet carries before path MTU discovery

// kBlastBytes through one stream, until the server has read the last byte.
void BM_QuicStreamThroughput(benchmark::State& state) {
  Endpoint server = Endpoint::bind(zor::identity::signing_key_generate(), "127.0.0.1:0", {kAlpn}).value();
  Endpoint client = Endpoint::bind(zor::identity::signing_key_generate(), "127.0.0.1:0", {}).value();
  auto c = client.connect(server.local_addr(), server.public_key(), kAlpn, deadline_in(10s)).value();
  auto sc = server.accept(deadline_in(10s)).value();
  const std::vector<uint8_t> block(1 << 20, 0x5a);
  for (auto _ : state) {
    auto s = c.open_bi(deadline_in(10s)).value();
    std::atomic<size_t> got{0};
    std::thread reader([&] {
      auto t = sc.accept_bi(deadline_in(30s));
      if (!t) return;
      for (;;) {
        auto chunk = t->recv.read_chunk(1 << 20, deadline_in(30s));
        if (!chunk || !*chunk) return;
        got += (*chunk)->size();
      }
    });
    for (size_t sent = 0; sent < kBlastBytes; sent += block.size()) {
      if (!s.send.write_all(block, deadline_in(30s))) break;
    }
    (void)s.send.finish();
    reader.join();
    if (got != kBlastBytes) {
      state.SkipWithError("stream lost bytes");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlastBytes));
}
BENCHMARK(BM_QuicStreamThroughput)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The same bytes as bare datagrams from one socket to another, unencrypted, unacknowledged and
// unpaced; what arrives is counted, and the time runs to the last datagram received.
void BM_UdpBlast(benchmark::State& state) {
  auto udp = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int buf = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    return fd;
  };
  const int rx = udp();
  const int tx = udp();
  sockaddr_in to{};
  socklen_t tolen = sizeof to;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &tolen);
  std::vector<uint8_t> dgram(kDatagram, 0x5a);
  size_t received_total = 0;
  for (auto _ : state) {
    size_t got = 0;
    const auto t0 = Clock::now();
    auto last = t0;
    std::thread reader([&] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        pollfd p{rx, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return;
        ssize_t n = ::recv(rx, buf.data(), buf.size(), 0);
        if (n > 0) got += static_cast<size_t>(n);
        last = Clock::now();
        if (got >= kBlastBytes) return;
      }
    });
    for (size_t sent = 0; sent < kBlastBytes;) {
      // Sixteen datagrams per system call, as the QUIC endpoint sends them.
      std::array<iovec, 16> iov{};
      std::array<mmsghdr, 16> msgs{};
      size_t batch = 0, bytes = 0;
      for (; batch < msgs.size() && sent + bytes < kBlastBytes; ++batch) {
        const size_t n = std::min(dgram.size(), kBlastBytes - sent - bytes);
        iov[batch] = {dgram.data(), n};
        msgs[batch].msg_hdr.msg_name = &to;
        msgs[batch].msg_hdr.msg_namelen = tolen;
        msgs[batch].msg_hdr.msg_iov = &iov[batch];
        msgs[batch].msg_hdr.msg_iovlen = 1;
        bytes += n;
      }
      const int n = ::sendmmsg(tx, msgs.data(), static_cast<unsigned>(batch), 0);
      for (int i = 0; i < n; ++i) sent += iov[static_cast<size_t>(i)].iov_len;
    }
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(last - t0).count());
    received_total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(received_total));
  state.counters["delivered_pct"] =
      100.0 * static_cast<double>(received_total) / static_cast<double>(state.iterations() * kBlastBytes);
  ::close(rx);
  ::close(tx);
}
BENCHMARK(BM_UdpBlast)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

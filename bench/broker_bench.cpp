// The session broker end to end over its local socket, each beside its baseline in the same run:
// - output throughput: a child writes 256 MiB into its terminal and a controller client receives
//   it as "output" events, alone and with 8 and 32 viewers attached; each run first reads the same
//   bytes from a bare terminal. "ratio" is the broker's throughput over the bare one; "bytes_MiB"
//   and "gaps" (seqs skipped) count what the controller received, "viewer_min_MiB", "viewer_gaps"
//   and "evicted" what the viewers did. The clients skim each frame (kind, seq, base64 length)
//   rather than decode it, so the figures are the broker's, not a JSON parser's;
// - keystroke round trip: one "input" frame to the "output" event that echoes it (p50, p99 in
//   microseconds), beside writing the byte into a bare terminal and reading its echo, the two
//   taking turns; "p50_ratio" and "p99_ratio" are the broker's over the bare echo's. The client
//   reads ahead, so each frame costs it one read, as the bare echo costs one.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "daemon/core/broker.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/ipc/transport.hpp"
#include "platform/process.hpp"
#include "proto/base64.hpp"

namespace {

using namespace std::chrono;
using zor::frame::Envelope;
using Json = zor::fields::Json;
using zor::bench::BarePty;
using zor::bench::percentiles;

constexpr uint64_t kBytes = uint64_t{256} << 20;
constexpr int kRoundTrips = 2000;  // each side
constexpr int kTurn = 100;        // round trips a side takes before the other's turn
constexpr int kWarmUp = 3;        // uncounted round trips that begin each turn

const std::string kWriter = "read x; exec head -c " + std::to_string(kBytes) + " /dev/zero";
const std::string kEcho = "stty raw -echo; printf R; exec cat";

std::shared_ptr<zor::broker::Broker>& broker() {
  static std::shared_ptr<zor::broker::Broker> b = [] {
    auto bound = zor::broker::Broker::bind(
        "zor-bench-broker-" + std::to_string(::getpid()) + ".sock");
    if (!bound) {
      std::fprintf(stdout, "bind failed: %s\n", bound.error().message().c_str());
      std::exit(1);
    }
    std::thread([b = *bound] { (void)zor::broker::Broker::serve(b); }).detach();
    return *bound;
  }();
  return b;
}

struct Client {
  Client() {
    auto s = zor::transport::connect("zor-bench-broker-" + std::to_string(::getpid()) + ".sock");
    if (!s) std::exit(1);
    stream = std::move(*s);
    (void)zor::transport::send_hello(stream, zor::frame::Role::Brain);
  }
  void send(std::string_view kind, Json payload) {
    (void)zor::codec::write_frame(stream, Envelope::make(std::string(kind), std::move(payload)));
  }
  std::optional<Envelope> recv() {
    auto e = zor::codec::read_frame(stream);
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  std::optional<Envelope> recv_kind(std::string_view kind) {
    while (auto e = recv()) {
      if (e->kind == kind) return e;
    }
    return std::nullopt;
  }
  uint64_t spawn(const std::string& script) {
    send("spawn", Json{{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}});
    auto e = recv_kind("spawned");
    return e ? e->payload.at("session_id").get<uint64_t>() : 0;
  }
  void input(uint64_t sid, std::string_view bytes) {
    send("input", Json{{"session_id", sid}, {"data_b64", zor::base64::encode(bytes)}});
  }
  zor::FdStream stream;
};

// What a client read of one session's output, frame by frame.
struct Tally {
  uint64_t bytes = 0;
  uint64_t gaps = 0;  // seqs skipped
  bool evicted = false;
};

// Frames read through a buffer of its own, so each frame costs no read calls of its own.
class FrameSkimmer {
 public:
  explicit FrameSkimmer(zor::FdStream& s) : s_(s) {}

  // The next frame's body; false at end of stream.
  bool next(std::string_view& body) {
    if (!fill(4)) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(buf_.data() + at_);
    const size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
    if (!fill(4 + n)) return false;
    body = std::string_view(buf_.data() + at_ + 4, n);
    at_ += 4 + n;
    return true;
  }

 private:
  bool fill(size_t want) {
    if (end_ - at_ >= want) return true;
    if (at_ > 0) {
      std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    if (buf_.size() < want) buf_.resize(std::max(want, buf_.size() * 2));
    while (end_ < want) {
      auto n = s_.read(std::as_writable_bytes(std::span(buf_.data() + end_, buf_.size() - end_)));
      if (!n || *n == 0) return false;
      end_ += *n;
    }
    return true;
  }

  zor::FdStream& s_;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  size_t at_ = 0, end_ = 0;
};

std::string_view field(std::string_view body, std::string_view key) {
  const size_t at = body.find(key);
  if (at == std::string_view::npos) return {};
  return body.substr(at + key.size());
}

// Output until "exit" (or "viewer_evicted"): bytes from the base64 length, gaps from the seqs.
Tally skim_until_exit(zor::FdStream& stream) {
  FrameSkimmer frames(stream);
  Tally t;
  uint64_t want = 0;
  std::string_view body;
  while (frames.next(body)) {
    const std::string_view kind = field(body, R"("kind":")");
    if (kind.starts_with("output\"")) {
      uint64_t seq = 0;
      const std::string_view s = field(body, R"("seq":)");
      std::from_chars(s.data(), s.data() + s.size(), seq);
      if (seq > want) t.gaps += seq - want;
      want = seq + 1;
      const std::string_view data = field(body, R"("data_b64":")");
      const size_t symbols = data.size() - 3;  // the closing quote and braces
      size_t pads = 0;
      while (pads < 2 && pads < symbols && data[symbols - 1 - pads] == '=') ++pads;
      t.bytes += symbols / 4 * 3 - pads;
    } else if (kind.starts_with("exit\"")) {
      break;
    } else if (kind.starts_with("viewer_evicted\"")) {
      t.evicted = true;
      break;
    }
  }
  return t;
}

// Reads the child's whole output from a bare terminal; its duration in seconds.
double bare_output_seconds(uint64_t& total) {
  const auto start = steady_clock::now();
  BarePty p(kWriter);
  if (::write(p.master, "\n", 1) != 1) return 0;
  std::vector<char> buf(8192);
  total = 0;
  for (;;) {
    ssize_t n = ::read(p.master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  return duration<double>(steady_clock::now() - start).count();
}

void BM_BrokerOutput(benchmark::State& state) {
  const auto viewers = static_cast<int>(state.range(0));
  broker();
  for (auto _ : state) {
    uint64_t bare_bytes = 0;
    const double bare = bare_output_seconds(bare_bytes);

    Client controller;
    const auto start = steady_clock::now();
    const uint64_t sid = controller.spawn(kWriter);
    std::vector<std::thread> watchers;
    std::vector<Tally> seen(static_cast<size_t>(viewers));
    std::atomic<int> subscribed{0};
    for (int i = 0; i < viewers; ++i) {
      watchers.emplace_back([&, i] {
        Client v;
        v.send("subscribe", Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
        (void)v.recv_kind("subscribed");
        ++subscribed;
        seen[static_cast<size_t>(i)] = skim_until_exit(v.stream);
      });
    }
    while (subscribed.load() < viewers) std::this_thread::yield();
    controller.input(sid, "\n");
    const Tally got = skim_until_exit(controller.stream);
    for (auto& t : watchers) t.join();
    const double seconds = duration<double>(steady_clock::now() - start).count();

    uint64_t viewer_min = viewers > 0 ? UINT64_MAX : 0, viewer_gaps = 0, evicted = 0;
    for (const auto& t : seen) {
      viewer_min = std::min(viewer_min, t.bytes);
      viewer_gaps += t.gaps;
      evicted += t.evicted ? 1 : 0;
    }
    const double mib = 1 << 20;
    state.counters["bare_MiB_s"] = static_cast<double>(bare_bytes) / mib / bare;
    state.counters["broker_MiB_s"] = static_cast<double>(got.bytes) / mib / seconds;
    state.counters["ratio"] =
        (static_cast<double>(got.bytes) / seconds) / (static_cast<double>(bare_bytes) / bare);
    state.counters["bytes_MiB"] = static_cast<double>(got.bytes) / mib;
    state.counters["gaps"] = static_cast<double>(got.gaps);
    if (viewers > 0) {
      state.counters["viewer_min_MiB"] = static_cast<double>(viewer_min) / mib;
      state.counters["viewer_gaps"] = static_cast<double>(viewer_gaps);
      state.counters["evicted"] = static_cast<double>(evicted);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes));
}

// The bare echo and the broker take turns, a block of round trips each, so both see the same
// machine: run one after the other, a slow spell of the host would land on one side only.
void BM_Keystroke(benchmark::State& state) {
  broker();
  std::vector<double> bare_us, broker_us;
  for (auto _ : state) {
    BarePty p(kEcho);
    if (!p.read_until('R')) state.SkipWithError("no ready marker");
    Client c;
    const uint64_t sid = c.spawn(kEcho);
    // From here on the client reads ahead, as one reading a stream of events would, so a frame
    // costs it one read rather than two.
    FrameSkimmer frames(c.stream);
    auto next = [&]() -> std::optional<Envelope> {
      std::string_view body;
      if (!frames.next(body)) return std::nullopt;
      auto e = zor::codec::decode_envelope(body);
      if (!e) return std::nullopt;
      return std::move(*e);
    };
    auto until = [&](char want) {
      while (auto e = next()) {
        if (e->kind != "output") continue;
        auto bytes = zor::base64::decode(e->payload.at("data_b64").get<std::string>());
        if (bytes && bytes->find(want) != std::string::npos) return true;
      }
      return false;
    };
    if (!until('R')) state.SkipWithError("no ready marker");
    auto bare_trip = [&](std::vector<double>* into) {
      const auto start = steady_clock::now();
      const bool ok = ::write(p.master, "x", 1) == 1 && p.read_until('x');
      if (into) into->push_back(duration<double, std::micro>(steady_clock::now() - start).count());
      return ok;
    };
    auto broker_trip = [&](std::vector<double>* into) {
      const auto start = steady_clock::now();
      c.input(sid, "x");
      const bool ok = until('x');
      if (into) into->push_back(duration<double, std::micro>(steady_clock::now() - start).count());
      return ok;
    };
    // A turn's first round trips find the other side's threads asleep; they are not counted.
    bool lost = false;
    for (int done = 0; done < kRoundTrips && !lost; done += kTurn) {
      for (int i = -kWarmUp; i < kTurn && !lost; ++i) lost = !bare_trip(i < 0 ? nullptr : &bare_us);
      for (int i = -kWarmUp; i < kTurn && !lost; ++i) lost = !broker_trip(i < 0 ? nullptr : &broker_us);
    }
    if (lost) state.SkipWithError("echo lost");
    c.send("kill", Json{{"session_id", sid}});
    while (auto e = next()) {
      if (e->kind == "exit") break;
    }
  }
  if (bare_us.empty() || broker_us.empty()) return;
  const auto [bare_p50, bare_p99] = percentiles(bare_us);
  const auto [p50, p99] = percentiles(broker_us);
  state.counters["bare_p50_us"] = bare_p50;
  state.counters["bare_p99_us"] = bare_p99;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["p50_ratio"] = p50 / bare_p50;
  state.counters["p99_ratio"] = p99 / bare_p99;
}

BENCHMARK(BM_BrokerOutput)->Arg(0)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return zor::bench::run_in_private_home(argc, argv); }

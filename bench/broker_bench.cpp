// The session broker end to end over its local socket, each beside its baseline in the same run:
// - idle cost: resident bytes per idle connection (hello sent, one request answered) and per idle
//   session (a sleeping child, its controller attached), beside a bare thread waiting in poll on a
//   socket; run first, before any thread has ended and left a warm stack behind;
// - output throughput: a child writes 256 MiB into its terminal and a controller client receives
//   it as "output" events, alone and with 8 and 32 viewers attached; each run first reads the same
//   bytes from a bare terminal. "ratio" is the broker's throughput over the bare one. A run in which
//   the controller or a viewer missed a byte, saw a gap in the seqs, or a viewer (all of which read
//   flat out) was evicted fails with a line saying so and reports no ratio. The clients skim each
//   frame (kind, seq, base64 length) rather than decode it, so the figures are the broker's, not a
//   JSON parser's;
// - keystroke round trip: one "input" frame to the "output" event that echoes it (p50, p99 in
//   microseconds), beside a bare socket relay (one thread in poll copying between a terminal and
//   an AF_UNIX socket, no framing: the floor of any design with a socket hop each way) and a bare
//   terminal echo, the three taking turns; "p50_ratio" and "p99_ratio" are the broker's over the
//   relay's, "p50_echo_ratio" and "p99_echo_ratio" over the bare echo's. The client reads ahead,
//   so each frame costs it one read, as the baselines cost one;
// - the count of what a client takes, beside what the machine holds: a controller alone, and with
//   32 viewers reading flat out, each run of 128 MiB made beside 40,000 idle local sockets (held
//   by helper processes of this binary) and beside none, the two taking turns. "cpu_ratio" is the
//   broker's CPU time per MiB beside the sockets over that beside none (the clients' own threads'
//   time taken out); "looks_per_MiB" the looks at the far end's count per MiB, beside the sockets;
//   "evicted" the viewers evicted or let go in either run, which must be none.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_broker.hpp"
#include "bench_support.hpp"
#include "daemon/core/broker.hpp"
#include "daemon/ipc/codec.hpp"
#include "daemon/ipc/msg.hpp"
#include "daemon/ipc/transport.hpp"
#include "platform/peerunread.hpp"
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
constexpr int kIdle = 128;        // idle connections or sessions measured together

const std::string kWriter = "read x; exec head -c " + std::to_string(kBytes) + " /dev/zero";
const std::string kEcho = "stty raw -echo; printf R; exec cat";

// Binds and serves the benchmark's broker at the first call; its socket name.
const std::string& broker() { return zor::bench::bench_broker("zor-bench-broker-"); }

struct Client {
  Client() {
    auto s = zor::transport::connect(broker());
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
  uint64_t spawn(const std::string& script, pid_t* pid = nullptr) {
    send("spawn", Json{{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}});
    auto e = recv_kind("spawned");
    if (e && pid != nullptr && e->payload.contains("pid")) *pid = e->payload.at("pid").get<pid_t>();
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

std::string fmt_lost(const char* who, uint64_t got, uint64_t want) {
  return " " + std::string(who) + " " + std::to_string(got) + " of " + std::to_string(want) + " bytes;";
}

// CPU seconds, user and system, of the process or of the calling thread.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Viewers of a session, each a client on a thread of its own that reads flat out until "exit".
class Viewers {
 public:
  // Returns once every one is subscribed.
  Viewers(uint64_t sid, int n) : seen_(static_cast<size_t>(n)) {
    std::atomic<int> subscribed{0};
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([&, sid, i] {
        const double start = cpu_seconds(RUSAGE_THREAD);
        Client v;
        v.send("subscribe", Json{{"session_id", sid}, {"from_seq", 0}, {"intent", "viewer"}});
        (void)v.recv_kind("subscribed");
        ++subscribed;
        seen_[static_cast<size_t>(i)] = skim_until_exit(v.stream);
        const double used = cpu_seconds(RUSAGE_THREAD) - start;
        for (double was = cpu_.load(); !cpu_.compare_exchange_weak(was, was + used);) {
        }
      });
    }
    while (subscribed.load() < n) std::this_thread::yield();
  }
  // What each read, once all are through; cpu_seconds, what their threads took.
  const std::vector<Tally>& join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return seen_;
  }
  double cpu_seconds_used() const { return cpu_.load(); }

 private:
  std::vector<Tally> seen_;
  std::vector<std::thread> threads_;
  std::atomic<double> cpu_{0};
};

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
    Viewers watching(sid, viewers);
    controller.input(sid, "\n");
    const Tally got = skim_until_exit(controller.stream);
    const std::vector<Tally>& seen = watching.join();
    const double seconds = duration<double>(steady_clock::now() - start).count();

    uint64_t viewer_min = viewers > 0 ? UINT64_MAX : 0, viewer_gaps = 0, evicted = 0;
    for (const auto& t : seen) {
      viewer_min = std::min(viewer_min, t.bytes);
      viewer_gaps += t.gaps;
      evicted += t.evicted ? 1 : 0;
    }
    std::string lost;
    // The bare read saw the same bytes: the child's and the echo of the line that started it.
    if (got.bytes != bare_bytes) lost += fmt_lost("the controller got", got.bytes, bare_bytes);
    if (got.gaps > 0) lost += " the controller saw " + std::to_string(got.gaps) + " seq(s) skipped;";
    if (viewers > 0 && viewer_min != bare_bytes) lost += fmt_lost("a viewer got", viewer_min, bare_bytes);
    if (viewer_gaps > 0) lost += " viewers saw " + std::to_string(viewer_gaps) + " seq(s) skipped;";
    if (evicted > 0) lost += " " + std::to_string(evicted) + " reading viewer(s) evicted;";
    if (!lost.empty()) {
      state.SkipWithError(("FAILED:" + lost).c_str());
      break;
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

// One thread in poll copying bytes between a terminal's master and one end of a socket pair, with
// no framing: what any relay with a socket hop each way costs at least. The client holds the other
// end. The thread ends when either side closes.
class BareRelay {
 public:
  explicit BareRelay(const std::string& script) : pty_(script) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    client = fds[0];
    ours_ = fds[1];
    thread_ = std::thread([this] { run(); });
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;
  ~BareRelay() {
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (client >= 0) ::close(client);
    if (ours_ >= 0) ::close(ours_);
  }
  // Reads the client's end until the byte arrives; false at end of stream.
  bool read_until(char want) { return zor::bench::read_until(client, want); }
  int client = -1;

 private:
  void run() {
    pollfd p[2] = {{pty_.master, POLLIN, 0}, {ours_, POLLIN, 0}};
    char buf[8192];
    for (;;) {
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const int from = p[i].fd, to = i == 0 ? ours_ : pty_.master;
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          const auto left = static_cast<size_t>(n - at);
          const ssize_t w = i == 0 ? ::send(to, buf + at, left, MSG_NOSIGNAL) : ::write(to, buf + at, left);
          if (w <= 0) return;
          at += w;
        }
      }
    }
  }
  BarePty pty_;
  int ours_ = -1;
  std::thread thread_;
};

// The bare echo, the bare relay and the broker take turns, a block of round trips each, so all see
// the same machine: run one after the other, a slow spell of the host would land on one side only.
void BM_Keystroke(benchmark::State& state) {
  broker();
  std::vector<double> bare_us, relay_us, broker_us;
  for (auto _ : state) {
    BarePty p(kEcho);
    if (!p.read_until('R')) state.SkipWithError("no ready marker");
    BareRelay relay(kEcho);
    if (!relay.read_until('R')) state.SkipWithError("no ready marker from the relay");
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
    auto timed = [](std::vector<double>* into, auto&& trip) {
      const auto start = steady_clock::now();
      const bool ok = trip();
      if (into) into->push_back(duration<double, std::micro>(steady_clock::now() - start).count());
      return ok;
    };
    auto bare_trip = [&] { return ::write(p.master, "x", 1) == 1 && p.read_until('x'); };
    auto relay_trip = [&] { return ::write(relay.client, "x", 1) == 1 && relay.read_until('x'); };
    auto broker_trip = [&] {
      c.input(sid, "x");
      return until('x');
    };
    // A turn's first round trips find the other sides' threads asleep; they are not counted.
    bool lost = false;
    auto turn = [&](std::vector<double>& into, auto&& trip) {
      for (int i = -kWarmUp; i < kTurn && !lost; ++i) lost = !timed(i < 0 ? nullptr : &into, trip);
    };
    for (int done = 0; done < kRoundTrips && !lost; done += kTurn) {
      turn(bare_us, bare_trip);
      turn(relay_us, relay_trip);
      turn(broker_us, broker_trip);
    }
    if (lost) state.SkipWithError("echo lost");
    c.send("kill", Json{{"session_id", sid}});
    while (auto e = next()) {
      if (e->kind == "exit") break;
    }
  }
  if (bare_us.empty() || relay_us.empty() || broker_us.empty()) return;
  const auto [bare_p50, bare_p99] = percentiles(bare_us);
  const auto [relay_p50, relay_p99] = percentiles(relay_us);
  const auto [p50, p99] = percentiles(broker_us);
  state.counters["bare_p50_us"] = bare_p50;
  state.counters["bare_p99_us"] = bare_p99;
  state.counters["relay_p50_us"] = relay_p50;
  state.counters["relay_p99_us"] = relay_p99;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["p50_ratio"] = p50 / relay_p50;
  state.counters["p99_ratio"] = p99 / relay_p99;
  state.counters["p50_echo_ratio"] = p50 / bare_p50;
  state.counters["p99_echo_ratio"] = p99 / bare_p99;
}

// Resident bytes of this process, from /proc.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The parent of a process, as its stat line names it; 0 when unreadable.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// The memory a process holds for itself alone (its private pages, clean and dirty).
std::optional<double> private_bytes(pid_t pid) {
  if (pid <= 1) return std::nullopt;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  std::getline(rollup, key);  // the range the figures are summed over
  double kb = 0, total = 0;
  bool any = false;
  while (rollup >> key >> kb) {
    if (key == "Private_Clean:" || key == "Private_Dirty:") {
      total += kb;
      any = true;
    }
    rollup.ignore(1 << 10, '\n');
  }
  if (!any) return std::nullopt;
  return total * 1024;
}

// Idle cost, in one go so that no thread ends before the last figure is taken (a later thread
// would find the ended one's stack and heap already warm): first bare threads blocked in poll on a
// socket, the baseline; then idle connections, each having sent its hello and had one request
// answered, so its thread waits for the next request as an idle client's does; then idle sessions,
// a sleeping child each, its spawning client attached as controller.
void BM_IdleCost(benchmark::State& state) {
  broker();
  struct Waiter {
    int fds[2] = {-1, -1};
    std::thread t;
  };
  for (auto _ : state) {
    std::vector<std::unique_ptr<Waiter>> waiters;
    std::atomic<int> waiting{0};
    double before = resident_bytes();
    for (int i = 0; i < kIdle; ++i) {
      auto w = std::make_unique<Waiter>();
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, w->fds) != 0) break;
      w->t = std::thread([fd = w->fds[1], &waiting] {
        ++waiting;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      });
      waiters.push_back(std::move(w));
    }
    while (waiting.load() < static_cast<int>(waiters.size())) std::this_thread::yield();
    const double bare = (resident_bytes() - before) / static_cast<double>(waiters.size());

    before = resident_bytes();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kIdle; ++i) {
      clients.push_back(std::make_unique<Client>());
      clients.back()->send("sessions", nullptr);
    }
    for (auto& c : clients) (void)c->recv_kind("sessions-reply");
    const double connection = (resident_bytes() - before) / kIdle;

    Client spawner;
    before = resident_bytes();
    std::vector<uint64_t> sids;
    std::vector<pid_t> programs;
    for (int i = 0; i < kIdle; ++i) {
      pid_t pid = 0;
      sids.push_back(spawner.spawn("exec sleep 1000", &pid));
      programs.push_back(pid);
    }
    // Each session's threads have started and wait: a "sessions" request is answered only after
    // every spawn before it.
    spawner.send("sessions", nullptr);
    (void)spawner.recv_kind("sessions-reply");
    const double session = (resident_bytes() - before) / kIdle;
    // Each session's program runs below a supervising process of its own: what that one holds
    // privately is the session's cost outside the broker.
    double supervisor = 0;
    int supervisors = 0;
    for (pid_t p : programs) {
      if (auto bytes = private_bytes(parent_of(p))) {
        supervisor += *bytes;
        ++supervisors;
      }
    }
    supervisor = supervisors > 0 ? supervisor / supervisors : 0;

    for (uint64_t sid : sids) spawner.send("kill", Json{{"session_id", sid}});
    for (size_t n = 0; n < sids.size(); ++n) (void)spawner.recv_kind("exit");
    for (auto& w : waiters) {
      ::close(w->fds[0]);
      w->t.join();
      ::close(w->fds[1]);
    }
    state.counters["bare_thread_KB"] = bare / 1000;
    state.counters["per_connection_KB"] = connection / 1000;
    state.counters["per_session_KB"] = session / 1000;
    state.counters["supervisor_private_KiB"] = supervisor / 1024;
  }
}

constexpr const char* kHoldFlag = "--hold-idle-sockets";
constexpr size_t kIdleSockets = 40000;
constexpr uint64_t kCountBytes = uint64_t{128} << 20;

// Local sockets that nobody uses, held by helper processes (this binary run with kHoldFlag, as
// many as one process's descriptor limit asks for), until the object goes.
class IdleSockets {
 public:
  explicit IdleSockets(size_t want) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const size_t each = std::min<size_t>(want, static_cast<size_t>(limit.rlim_max) - 64) / 2 * 2;
    while (held < want) {
      auto to_child = zor::process::make_pipe();
      auto from_child = zor::process::make_pipe();
      if (!to_child || !from_child) return;
      const size_t n = std::min(each, want - held);
      auto child = zor::process::spawn({.program = "/proc/self/exe",
                                        .args = {kHoldFlag, std::to_string(n)},
                                        .in = zor::process::Stdio::fd(to_child->first.get()),
                                        .out = zor::process::Stdio::fd(from_child->second.get())});
      if (!child) return;
      to_child->first.reset();
      from_child->second.reset();
      stops_.push_back(std::move(to_child->second));
      holders_.push_back(std::move(*child));
      // The holder says how many it holds, once it holds them.
      std::string line;
      char c;
      while (::read(from_child->first.get(), &c, 1) == 1 && c != '\n') line += c;
      const size_t got = std::strtoul(line.c_str(), nullptr, 10);
      if (got == 0) return;
      held += got;
    }
  }
  ~IdleSockets() {
    stops_.clear();  // each holder's input ends, and it exits
    for (auto& h : holders_) (void)h.wait();
  }

  size_t held = 0;

 private:
  std::vector<zor::UniqueFd> stops_;
  std::vector<zor::process::Child> holders_;
};

// The helper's side: n sockets in pairs, then their count on stdout, held until stdin ends.
int hold_idle_sockets(const char* count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const size_t want = std::strtoul(count, nullptr, 10);
  size_t held = 0;
  for (int pair[2]; held + 2 <= want && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;) held += 2;
  const std::string line = std::to_string(held) + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// One run of kCountBytes to a controller and the viewers, all reading flat out.
struct CountRun {
  double broker_cpu = 0;  // seconds, the clients' threads taken out
  double mib = 0;         // what the controller got
  uint64_t looks = 0;
  uint64_t evicted = 0;  // viewers evicted or let go
  bool whole = true;     // every client got every byte with no seq skipped
};

CountRun count_run(int viewers) {
  static const std::string writer = "read x; exec head -c " + std::to_string(kCountBytes) + " /dev/zero";
  CountRun r;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const uint64_t looks_before = zor::peerunread::looks();
  const double mine_before = cpu_seconds(RUSAGE_THREAD);
  Client controller;
  const uint64_t sid = controller.spawn(writer);
  Viewers watching(sid, viewers);
  controller.input(sid, "\n");
  const Tally got = skim_until_exit(controller.stream);
  const std::vector<Tally>& seen = watching.join();
  const double clients_cpu = watching.cpu_seconds_used() + cpu_seconds(RUSAGE_THREAD) - mine_before;
  r.broker_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before - clients_cpu;
  r.looks = zor::peerunread::looks() - looks_before;
  r.mib = static_cast<double>(got.bytes) / (1 << 20);
  r.whole = got.gaps == 0 && got.bytes >= kCountBytes;
  for (const auto& t : seen) {
    if (t.evicted || t.bytes != got.bytes) ++r.evicted;
    if (t.gaps > 0) r.whole = false;
  }
  return r;
}

void BM_CountBesideIdleSockets(benchmark::State& state) {
  const auto viewers = static_cast<int>(state.range(0));
  broker();
  static int turn = 0;
  for (auto _ : state) {
    CountRun none, beside;
    size_t held = 0;
    // The two take turns, first one then the other, so a slow spell of the host lands on both.
    const bool beside_first = turn++ % 2 == 1;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == beside_first) {
        IdleSockets idle(kIdleSockets);
        held = idle.held;
        beside = count_run(viewers);
      } else {
        none = count_run(viewers);
      }
    }
    if (held < kIdleSockets) {
      state.SkipWithError(("FAILED: only " + std::to_string(held) + " idle sockets could be held").c_str());
      break;
    }
    if (!none.whole || !beside.whole) {
      state.SkipWithError("FAILED: a client missed bytes or saw a seq skipped");
      break;
    }
    const double none_per = none.broker_cpu / none.mib, beside_per = beside.broker_cpu / beside.mib;
    state.counters["idle_sockets"] = static_cast<double>(held);
    state.counters["cpu_ms_per_MiB"] = 1000 * beside_per;
    state.counters["cpu_ms_per_MiB_none"] = 1000 * none_per;
    state.counters["cpu_ratio"] = beside_per / none_per;
    state.counters["looks_per_MiB"] = static_cast<double>(beside.looks) / beside.mib;
    state.counters["looks_per_MiB_none"] = static_cast<double>(none.looks) / none.mib;
    state.counters["evicted"] = static_cast<double>(none.evicted + beside.evicted);
  }
}

BENCHMARK(BM_IdleCost)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BrokerOutput)->Arg(0)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_CountBesideIdleSockets)->Arg(0)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == kHoldFlag) return hold_idle_sockets(argv[2]);
  return zor::bench::run_in_private_home(argc, argv, zor::bench::end_bench_broker);
}

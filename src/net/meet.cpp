/*
 * Finds a subnet's responder by dialing several derived peer keys at once, then connects to the
 * address that a successful probe brings back. meet starts one task for each key; the task runs
 * run_probe and queues its outcome in the shared Probes, where meet waits for it. A probe
 * registers its connection before using it, so that cancelling can close it. Tasks may outlive
 * meet, which is why they share Probes by shared_ptr. Errors surface only when no probe yields an
 * address, and then the last one recorded is returned.
 */
#include "net/meet.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "net/rendezvous.hpp"

namespace zor::meet {

namespace {

using endpoint::NetEndpoint;
using endpoint::PeerAddr;
using Probe = tl::expected<PeerAddr, MeetError>;

constexpr uint32_t kMaxReply = 4096;  // bytes of address JSON
constexpr uint8_t kProbeByte = 0x01;

tl::unexpected<MeetError> protocol(std::string text) {
  return tl::unexpected(MeetError::protocol(std::move(text)));
}

// hold is given the probe's connection once it is up; false means the meet no longer wants it.
Probe run_probe(const NetEndpoint& ep, const identity::VerifyingKey& peer, std::chrono::milliseconds probe_limit,
                const std::function<bool(const quic::Connection&)>& hold) {
  // Fixed once as a point in time, so all steps draw on one budget: with 7000 ms, a dial taking 5
  // seconds leaves 2 for the whole exchange.
  const quic::Deadline limit = quic::deadline_in(probe_limit);
  auto failed = [&](std::string_view step, const std::string& why) {
    // Past the deadline any failed step is reported as the timeout, whatever text the transport
    // gave for it.
    if (quic::Clock::now() >= limit) return protocol("meet probe timed out");
    return protocol(fmt::format("{}: {}", step, why));
  };
  // The address list is empty, so the dial depends on addresses remembered for this key on the
  // endpoint.
  auto conn = ep.connect(PeerAddr{identity::node_id_hex(peer), {}}, endpoint::MEET_ALPN, limit);
  if (!conn) {
    if (quic::Clock::now() >= limit) return protocol("meet probe timed out");
    // A failed dial keeps the Endpoint kind; failures of the later steps become Protocol errors.
    return tl::unexpected(MeetError::endpoint(conn.error()));
  }
  if (!hold(*conn)) return protocol("probe task: cancelled");
  auto s = conn->open_bi(limit);
  if (!s) return failed("open_bi", s.error().message());
  const uint8_t probe[1] = {kProbeByte};
  if (auto w = s->send.write_all(probe, limit); !w) return failed("write probe", w.error().message());
  // Ending the send side before reading tells the far side that the request is complete.
  if (auto f = s->send.finish(); !f) return failed("finish probe", f.error().message());
  std::array<uint8_t, 4> len_bytes{};
  if (auto r = s->recv.read_exact(len_bytes, limit); !r) return failed("read len", r.error().message());
  const uint32_t n = uint32_t{len_bytes[0]} << 24 | uint32_t{len_bytes[1]} << 16 |
                     uint32_t{len_bytes[2]} << 8 | uint32_t{len_bytes[3]};
  // Tested before the buffer is allocated, because a u32 length could ask for almost 4 GiB.
  if (n > kMaxReply) return protocol(fmt::format("meet reply too large: {}", n));
  std::string text(n, '\0');
  auto body = std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
  if (auto r = s->recv.read_exact(body, limit); !r) return failed("read addr", r.error().message());
  auto json = fields::parse(text);
  if (!json) return protocol("decode addr: " + json.error().message());
  auto addr = endpoint_addr::from_json(*json);
  if (!addr) return protocol("decode addr: " + addr.error().message());
  conn->close(0, "met");
  return std::move(*addr);
}

// What the meet and its probe threads share.
struct Probes {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<Probe> results;
  bool cancelled = false;
  std::vector<quic::Connection> live;  // closed on cancel, which wakes a probe blocked on it

  // Setting the flag and closing the list under one lock leaves no gap: a connection is either in
  // live and closed here, or arrives later and is turned away by hold. Clearing the list makes a
  // second call harmless, and meet does call it twice on success.
  void cancel() {
    std::lock_guard lk(mu);
    cancelled = true;
    for (const auto& c : live) c.close(0, "");
    live.clear();
  }
};

}  // namespace

std::string MeetError::text() const {
  if (const auto* t = std::get_if<std::string>(&v_)) return *t;
  return std::get<endpoint::EndpointError>(v_).message();
}

std::string MeetError::message() const {
  if (kind() == Kind::Protocol) return fmt::format("rendezvous meet protocol error: {}", text());
  return fmt::format("rendezvous meet: {}", text());
}

tl::expected<PeerAddr, MeetError> meet_probe(NetEndpoint ep, identity::VerifyingKey peer,
                                             std::chrono::milliseconds probe_limit) {
  // Nothing can cancel a lone probe, so hold accepts every connection and only the limit cuts it
  // short.
  return run_probe(ep, peer, probe_limit, [](const quic::Connection&) { return true; });
}

tl::expected<quic::Connection, MeetError> meet(const NetEndpoint& ep, std::string_view subnet,
                                               uint64_t window, tasks::TaskGroup& group,
                                               std::chrono::milliseconds probe_limit) {
  auto probes = std::make_shared<Probes>();
  // Covers each way out, such as an invalid derived key found after earlier probes have already
  // started.
  struct CancelAtEnd {
    std::shared_ptr<Probes> p;
    ~CancelAtEnd() { p->cancel(); }
  } cancel_at_end{probes};

  MeetError last = MeetError::protocol("rendezvous window empty");
  // Counts only tasks that really started, since the loop below waits for one result from each.
  size_t started = 0;
  for (const auto& key : rendezvous::rendezvous_keys(subnet, window)) {
    const identity::KeyBytes bytes =
        identity::verifying_key_bytes(identity::signing_key_public(rendezvous::rendezvous_id(key)));
    auto peer = identity::verifying_key_from_bytes(bytes);
    if (!peer) return protocol("derived id invalid: " + peer.error().message());
    try {
      // Everything is captured by value because the task can still be running after meet's
      // arguments are gone.
      const bool spawned = group.spawn("meet-probe", [probes, ep, who = *peer, probe_limit] {
        auto hold = [&probes](const quic::Connection& c) {
          std::lock_guard lk(probes->mu);
          if (probes->cancelled) return false;
          probes->live.push_back(c);
          return true;
        };
        Probe r = protocol("probe task: ended without a result");
        try {
          r = run_probe(ep, who, probe_limit, hold);
        } catch (const std::exception& e) {
          // A thrown exception is turned into a result too; without one, the wait in meet, which
          // has no deadline, would not end.
          r = protocol(fmt::format("probe task: {}", e.what()));
        }
        std::lock_guard lk(probes->mu);
        probes->results.push_back(std::move(r));
        probes->cv.notify_all();
      });
      if (!spawned) {
        last = MeetError::protocol("probe task: no thread");
        continue;
      }
      ++started;
    } catch (const std::exception& e) {
      last = MeetError::protocol(fmt::format("probe task: {}", e.what()));
    }
  }

  std::optional<PeerAddr> found;
  {
    std::unique_lock lk(probes->mu);
    // With three probes started, two failures and then an address end the loop on the third pass;
    // three failures end it with the third error in last. If none started, it does not wait at
    // all.
    for (size_t done = 0; done < started && !found; ++done) {
      probes->cv.wait(lk, [&] { return !probes->results.empty(); });
      Probe r = std::move(probes->results.front());
      probes->results.pop_front();
      if (r) {
        found = std::move(*r);
      } else {
        last = std::move(r.error());
      }
    }
  }
  if (!found) return tl::unexpected(std::move(last));
  // The lock must be released before this point, as cancel takes the same mutex.
  probes->cancel();
  // probe_limit covers the probes only; this dial is given no deadline.
  auto conn = ep.connect(std::move(*found), endpoint::PAIR_ALPN);
  if (!conn) return tl::unexpected(MeetError::endpoint(conn.error()));
  return std::move(*conn);
}

}  // namespace zor::meet

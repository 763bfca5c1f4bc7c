/*
 * Joins this machine to a subnet by connecting to a responder, running the pairing ceremony and
 * saving what it produced. join holds one lock throughout and passes the same in-memory stores
 * through connect_responder, run_once and the record functions; they are written out near the end,
 * subnets first and roster second. A failed confirmation leads to one more connection and run, one
 * time step back. Times and pauses come from the JoinClock, except for waits made inside the
 * network calls.
 */
#include "daemon/peer/pairhost.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "daemon/start/machineid.hpp"
#include "net/meet.hpp"
#include "net/pairing/ceremony.hpp"
#include "net/pairing/ntp.hpp"
#include "net/pairing/quiclink.hpp"
#include "net/rendezvous.hpp"
#include "store/epoch.hpp"
#include "store/peeraddrs.hpp"

namespace zor::pairhost {

namespace {

using pairing::CeremonyError;

// Serialises joins: each one loads the stores at its start and saves them whole at its end.
std::mutex& join_mutex() {
  // Allocated and never destroyed, so a join still running while the process destroys its statics
  // does not touch a dead mutex.
  static auto& mu = *new std::mutex;
  return mu;
}

// Gives both parts or nothing: without either a label or a machine id the ceremony runs with no
// intro.
std::optional<pairing::Intro> own_intro() {
  auto label = roster::default_label();
  auto machine = machineid::machine_id();
  if (!label || !machine) return std::nullopt;
  return pairing::Intro{std::move(*label), std::move(*machine)};
}

enum class RunEnd { Done, Failed, TimedOut };

// error is set only when end is Failed; join dereferences it on that branch alone.
struct Run {
  RunEnd end = RunEnd::Done;
  std::optional<CeremonyError> error;
};

// back selects the time step the code is checked against: 0 for the current one, 1 for the one
// before. Each run gets a full deadline of its own, so a retry does not inherit the time the first
// run used.
Run run_once(const quic::Connection& conn, const endpoint::NetEndpoint& ep, std::string_view subnet,
             std::string_view code, subnet::SubnetStore& subnets, roster::RosterStore& roster, uint64_t back,
             const std::optional<pairing::Intro>& intro, const JoinClock& clock) {
  // The clock check may ask time servers; that wait is not the ceremony's to pay for.
  const uint64_t now = clock.ceremony_now();
  const auto start = clock.mono_now();
  // Compares by subtraction because start plus a very long ceremony_deadline could overflow; such
  // a deadline becomes kNoDeadline.
  const quic::Deadline deadline = quic::kNoDeadline - start > clock.ceremony_deadline
                                      ? start + clock.ceremony_deadline
                                      : quic::kNoDeadline;
  quiclink::QuicPairLink link(conn, deadline);
  auto result = ceremony::run_ceremony(link, ep.public_key(), subnet, code, subnets, roster, now, back, intro);
  // A run that ended on its own counts whatever the clock says; only a wait cut off by the
  // deadline makes it a time-out.
  if (result) return {};
  if (link.timed_out()) return {RunEnd::TimedOut, std::nullopt};
  return {RunEnd::Failed, std::move(result.error())};
}

}  // namespace

JoinClock JoinClock::system() {
  return JoinClock{
      [] { return ntp::ceremony_now(); },
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
      kCeremonyDeadline,
  };
}

PairJoinError map_ceremony_error(const CeremonyError& e) {
  using K = CeremonyError::Kind;
  switch (e.kind()) {
    case K::Transport:
    case K::Protocol:
      return PairJoinError::other(e.text());
    case K::Busy:
      return PairJoinError::rate_limited(e.retry_after_secs());
    case K::StepRejected:
      return PairJoinError::clock_skew();
    case K::UnknownSubnet:
      return PairJoinError::unknown_subnet(e.text());
    case K::ConfirmFailed:
      return PairJoinError::wrong_code();
  }
  // Reached only by a kind the switch does not list.
  return PairJoinError::other(e.message());
}

std::string peer_node_id(const quic::Connection& conn) {
  return identity::node_id_hex(conn.remote_key());
}

std::optional<fields::Json> peer_addr_json(const quic::Connection& conn) {
  endpoint::PeerAddr addr = endpoint::endpoint_addr_of(conn);
  if (addr.addrs.empty()) return std::nullopt;
  return endpoint_addr::to_json(addr);
}

void store_peer_addr(const quic::Connection& conn, std::string_view node_id) {
  auto json = peer_addr_json(conn);
  if (!json) return;
  if (auto ok = peeraddrs::PeerAddrStore::update(peeraddrs::PeerAddrStore::path(), node_id, std::move(*json));
      !ok) {
    std::fputs(fmt::format("PEER_ADDR_SEED_FAIL:{}: {}\n", node_id, ok.error().message()).c_str(), stderr);
  }
}

void record_responder(roster::RosterStore& roster, std::string_view subnet, const quic::Connection& conn,
                      uint64_t now) {
  std::string pubkey = peer_node_id(conn);
  auto address = peer_addr_json(conn);
  if (!address) return;
  // A member is identified by subnet and key together, since the same machine can have a row in
  // several subnets. A known row gets only a new address and keeps its label, machine id and
  // last_seen; a new row starts with an empty label, an empty machine id and lease 0.
  auto known = std::find_if(roster.members.begin(), roster.members.end(), [&](const roster::RosterEntry& m) {
    return m.subnet == subnet && m.pubkey_hex == pubkey;
  });
  if (known != roster.members.end()) {
    known->address = std::move(*address);
    return;
  }
  (void)roster.merge_entry(roster::RosterEntry{std::move(pubkey), std::string(subnet), "", "",
                                               std::move(*address), std::to_string(now), 0});
}

void record_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets,
                 std::string_view own_node_id, uint64_t now) {
  // A missing label or machine id is recorded as empty text rather than stopping the join.
  std::string label = roster::default_label().value_or("");
  std::string machine = machineid::machine_id().value_or("");
  uint64_t lease = epoch::EpochCounter::load().current();
  std::string last_seen = std::to_string(now);
  for (const auto& record : subnets.subnets) {
    roster.record_member(record.name, own_node_id, label, machine, std::nullopt, last_seen, lease);
  }
}

tl::expected<quic::Connection, PairJoinError> connect_responder(const endpoint::NetEndpoint& ep,
                                                                std::string_view subnet,
                                                                std::optional<endpoint::PeerAddr> responder,
                                                                const JoinClock& clock) {
  // A given address is tried once, with no fallback to the meet when it fails.
  if (responder) {
    auto conn = ep.connect(std::move(*responder), endpoint::PAIR_ALPN);
    if (!conn) return tl::unexpected(PairJoinError::no_seed_holder(conn.error().message()));
    return std::move(*conn);
  }
  auto start = clock.mono_now();
  for (;;) {
    // Worked out again for each attempt, because the waiting can carry the loop past the end of a
    // window.
    uint64_t window = rendezvous::time_window(clock.ceremony_now());
    auto conn = meet::meet(ep, subnet, window);
    if (conn) return std::move(*conn);
    // Checked only after a failed attempt, so a running meet is not cut short. A failure at 74.9 s
    // still pauses and tries again at about 75.4 s; if that fails too, its error is the one
    // returned.
    if (clock.mono_now() - start >= kMeetGiveUp) {
      return tl::unexpected(PairJoinError::no_seed_holder(conn.error().message()));
    }
    clock.sleep(kMeetPause);
  }
}

tl::expected<std::string, PairJoinError> join(const endpoint::NetEndpoint& ep, std::string_view subnet,
                                              std::string_view code,
                                              std::optional<endpoint::PeerAddr> responder,
                                              const JoinClock& clock) {
  // Taken before the loads: a second join that loaded earlier would later save its old copy over
  // this one's result.
  std::lock_guard serial(join_mutex());
  subnet::SubnetStore subnets = subnet::SubnetStore::load();
  roster::RosterStore roster = roster::RosterStore::load();
  std::optional<pairing::Intro> intro = own_intro();

  // responder is copied here, not moved, because the retry below may have to connect to the same
  // address again.
  auto conn = connect_responder(ep, subnet, responder, clock);
  if (!conn) return tl::unexpected(std::move(conn.error()));

  Run first = run_once(*conn, ep, subnet, code, subnets, roster, 0, intro, clock);
  if (first.end == RunEnd::TimedOut) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.ceremony_deadline).count();
    return tl::unexpected(PairJoinError::other(fmt::format("ceremony exceeded {}s", secs)));
  }
  if (first.end == RunEnd::Failed) {
    // Kept for the retry as well: if the second connection or run fails for whatever reason,
    // including a time-out, the caller still gets this first error.
    PairJoinError mapped = map_ceremony_error(*first.error);
    if (first.error->kind() != CeremonyError::Kind::ConfirmFailed) return tl::unexpected(std::move(mapped));
    // The code may have been read just before the responder's code moved on: try the step before.
    { auto dropped = std::move(*conn); }
    // conn is moved-from at this point and must not be used until the retry's connection replaces
    // it.
    clock.sleep(kRetryPause);
    auto again = connect_responder(ep, subnet, responder, clock);
    if (!again) return tl::unexpected(std::move(mapped));
    Run retry = run_once(*again, ep, subnet, code, subnets, roster, 1, intro, clock);
    if (retry.end != RunEnd::Done) return tl::unexpected(std::move(mapped));
    std::fputs(fmt::format("{}\n", kRetryNotice).c_str(), stderr);
    conn = std::move(again);
  }

  std::string responder_id = peer_node_id(*conn);
  // The outcome is not checked: failing to store the address does not fail the join.
  store_peer_addr(*conn, responder_id);
  record_responder(roster, subnet, *conn, clock.ceremony_now());

  // Comes before the roster is saved, so when only the roster save fails the subnets are already
  // on disk although the join reports an error.
  if (auto ok = subnets.save(); !ok) {
    return tl::unexpected(PairJoinError::other(fmt::format("seed save: {}", ok.error().message())));
  }
  // Runs after the ceremony so that the loop over subnets also covers a record the ceremony added.
  record_self(roster, subnets, identity::node_id_hex(ep.public_key()), clock.ceremony_now());
  if (auto ok = roster.save(); !ok) {
    return tl::unexpected(PairJoinError::other(fmt::format("roster save: {}", ok.error().message())));
  }
  return fmt::format("joined subnet '{}'", subnet);
}

}  // namespace zor::pairhost

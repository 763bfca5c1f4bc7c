#include "net/quicadmit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "net/quiccore.hpp"

namespace zor::quic::detail {
namespace {

using namespace std::chrono_literals;
using Verdict = Admission::Verdict;

// One unfinished handshake (or, when established, one waiting to be accepted) in the table; times
// in milliseconds of the engine's clock.
struct Held {
  std::string source;
  uint64_t admitted_ms;
  uint64_t progress_ms;
  bool established = false;
  bool flight_sent = false;  // the server's flight is out: it waits for the client's answer
};

struct Case {
  const char* what;
  std::vector<Held> held;
  std::string newcomer;
  bool validated;
  uint64_t now_ms;
  Verdict verdict;
  int gives_way;  // index into held, or -1 for none
};

// Every slot held, one at a time: which handshake gives way to a newcomer is decided by the clock
// the engine hands in, so the silence and age rules are tried on both sides of their bounds.
TEST(QuicAdmission, WhoGivesWayWhenEverySlotIsHeld) {
  Limits limits;
  limits.backlog = 4;
  limits.retry_after = 100;
  limits.retry_after_per_source = 100;
  limits.per_source = 3;
  limits.handshake_give_way = 500ms;
  limits.handshake_give_way_age = 1500ms;
  const std::vector<Held> one_each = {{"a", 0, 100}, {"b", 0, 50}, {"c", 0, 200}, {"d", 0, 150}};
  // Each source trickles: every handshake got new data lately, the first admitted the longest ago.
  const std::vector<Held> trickling = {{"a", 100, 1480}, {"b", 0, 1490}, {"c", 200, 1470}, {"d", 300, 1495}};
  // Two wait for the answer to their flight, long silent; two are heard from lately.
  const std::vector<Held> waiting = {
      {"a", 0, 100, false, true}, {"b", 200, 300, false, true}, {"c", 0, 1400}, {"d", 0, 1400}};
  const Case cases[] = {
      {"each source holds one, none silent long enough", one_each, "e", true, 549, Verdict::Busy, -1},
      {"the one silent the longest, once past the bound", one_each, "e", true, 550, Verdict::Admit, 1},
      {"whatever the newcomer's source already holds", one_each, "a", true, 600, Verdict::Admit, 1},
      {"an unproved newcomer makes nobody give way", one_each, "e", false, 5000, Verdict::Retry, -1},
      {"new handshake data ends a silence: admitted long ago, heard from lately",
       {{"a", 0, 900}, {"b", 0, 900}, {"c", 0, 900}, {"d", 0, 900}}, "e", true, 1000, Verdict::Busy, -1},
      {"a finished handshake waiting to be accepted never gives way",
       {{"a", 0, 0, true}, {"b", 0, 0, true}, {"c", 0, 0, true}, {"d", 0, 0, true}}, "e", true, 5000,
       Verdict::Busy, -1},
      {"a silent one goes before the oldest of the source holding the most",
       {{"a", 0, 900}, {"a", 10, 900}, {"a", 20, 900}, {"b", 30, 100}}, "e", true, 1000, Verdict::Admit, 3},
      {"with none silent, the oldest of the source holding the most",
       {{"a", 20, 900}, {"a", 10, 900}, {"a", 30, 900}, {"b", 0, 900}}, "e", true, 1000, Verdict::Admit, 1},
      {"past its own source's bound the newcomer waits, silence or not",
       {{"a", 0, 0}, {"a", 0, 0}, {"a", 0, 0}, {"b", 0, 0}}, "a", true, 5000, Verdict::Busy, -1},
      {"trickling handshakes, none unfinished for long enough", trickling, "e", true, 1499, Verdict::Busy, -1},
      {"a trickling one gives way once its age is past the bound, the oldest first", trickling, "e", true,
       1500, Verdict::Admit, 1},
      {"the one past either bound the longest goes first: a silence since 200 before the oldest's age",
       {{"a", 0, 1400}, {"b", 200, 200}, {"c", 300, 1400}, {"d", 400, 1400}}, "e", true, 1600, Verdict::Admit, 1},
      {"and the oldest's age before a silence that began later",
       {{"a", 0, 1400}, {"b", 200, 1100}, {"c", 300, 1400}, {"d", 400, 1400}}, "e", true, 1700, Verdict::Admit, 0},
      {"an unproved newcomer makes no trickling one give way", trickling, "e", false, 5000, Verdict::Retry, -1},
      {"a handshake waiting for the answer to its flight is not silent, however long", waiting, "e", true, 1499,
       Verdict::Busy, -1},
      {"but it ages", waiting, "e", true, 1500, Verdict::Admit, 0},
      {"a slot still free takes the newcomer with nobody giving way",
       {{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}}, "e", true, 5000, Verdict::Admit, -1},
  };
  for (const auto& c : cases) {
    Admission admission(limits);
    std::vector<std::shared_ptr<ConnState>> conns;
    for (const auto& h : c.held) {
      auto s = std::make_shared<ConnState>();
      s->server = true;
      s->established = h.established;
      s->admitted_at = h.admitted_ms * NGTCP2_MILLISECONDS;
      s->progress_at = h.progress_ms * NGTCP2_MILLISECONDS;
      s->flight_sent = h.flight_sent;
      admission.enter(*s, h.source);
      conns.push_back(std::move(s));
    }
    auto d = admission.judge(c.newcomer, c.validated, conns, c.now_ms * NGTCP2_MILLISECONDS);
    const auto at = std::find(conns.begin(), conns.end(), d.gives_way);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.verdict)) << c.what;
    EXPECT_EQ(at == conns.end() ? -1 : at - conns.begin(), c.gives_way) << c.what;
  }
}

// Every slot held, newcomers one after another, each taking the slot it is given: a source whose
// handshake just gave way makes no overdue one give way, however soon it dials again, while a source
// not seen does; once the handshake bound has passed it may again.
TEST(QuicAdmission, ASourceThatJustLostAHandshakeTakesNoOverdueSlot) {
  Limits limits;
  limits.backlog = 2;
  limits.retry_after = 100;
  limits.retry_after_per_source = 100;
  limits.handshake_give_way = 500ms;
  limits.handshake_give_way_age = 1500ms;
  limits.handshake_timeout = 10s;
  Admission admission(limits);
  std::vector<std::shared_ptr<ConnState>> conns;
  auto hold = [&](const std::string& source, uint64_t at_ms) {
    auto s = std::make_shared<ConnState>();
    s->server = true;
    s->admitted_at = s->progress_at = at_ms * NGTCP2_MILLISECONDS;
    admission.enter(*s, source);
    conns.push_back(std::move(s));
  };
  // The source whose handshake gave way to the newcomer, or "busy".
  auto newcomer = [&](const std::string& source, uint64_t now_ms) -> std::string {
    auto d = admission.judge(source, true, conns, now_ms * NGTCP2_MILLISECONDS);
    if (d.verdict != Verdict::Admit || !d.gives_way)
      return d.verdict == Verdict::Busy ? "busy" : "no way given";
    admission.leave(*d.gives_way);
    std::erase(conns, d.gives_way);
    hold(source, now_ms);
    return d.gives_way->source;
  };
  hold("a", 0);
  hold("b", 100);
  EXPECT_EQ(newcomer("c", 600), "a");
  EXPECT_EQ(newcomer("a", 700), "busy") << "dialing again at once after losing a slot";
  EXPECT_EQ(newcomer("d", 700), "b") << "a source not seen";
  EXPECT_EQ(newcomer("b", 1200), "busy");
  EXPECT_EQ(newcomer("a", 10'600), "c") << "the handshake bound has passed since a lost its slot";
}

}  // namespace
}  // namespace zor::quic::detail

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
  bool whole;  // its client's first flight is in whole: it waits for the client's answer
  bool established = false;
};

struct Case {
  const char* what;
  std::vector<Held> held;
  std::string newcomer;
  bool validated;
  bool whole;  // the newcomer's first flight is in whole
  uint64_t now_ms;
  Verdict verdict;
  int gives_way;  // index into held, or -1 for none
};

std::shared_ptr<ConnState> hold(Admission& admission, const Held& h) {
  auto s = std::make_shared<ConnState>();
  s->server = true;
  s->established = h.established;
  s->admitted_at = s->progress_at = h.admitted_ms * NGTCP2_MILLISECONDS;
  s->hello_whole = h.whole;
  admission.enter(*s, h.source);
  return s;
}

Limits four_slots() {
  Limits limits;
  limits.backlog = 4;
  limits.retry_after = 100;
  limits.retry_after_per_source = 100;
  limits.per_source = 3;
  limits.handshake_give_way = 500ms;
  limits.handshake_give_way_age = 1500ms;
  return limits;
}

// Every slot held, one at a time: which handshake gives way to a newcomer is decided by the clock
// the engine hands in and by whose first flight is whole, so the bounds are tried on both sides.
TEST(QuicAdmission, WhoGivesWayWhenEverySlotIsHeld) {
  const Limits limits = four_slots();
  // Each source trickles its first flight; the first admitted the longest ago.
  const std::vector<Held> trickling = {
      {"a", 0, false}, {"b", 100, false}, {"c", 200, false}, {"d", 300, false}};
  // Each waits for its client's answer.
  const std::vector<Held> waiting = {{"a", 100, true}, {"b", 0, true}, {"c", 200, true}, {"d", 300, true}};
  const Case cases[] = {
      {"first flights not whole, none admitted long enough ago", trickling, "e", true, true, 499,
       Verdict::Busy, -1},
      {"the one admitted the longest ago, once past the bound", trickling, "e", true, true, 500,
       Verdict::Admit, 0},
      {"a newcomer from the source of the one that gives way", trickling, "a", true, true, 600,
       Verdict::Admit, 0},
      {"a newcomer whose first flight is not in yet is read on trial", trickling, "e", true, false, 600,
       Verdict::Trial, -1},
      {"and is busy when nobody would give way to it", trickling, "e", true, false, 499, Verdict::Busy, -1},
      {"an unproved newcomer makes nobody give way", trickling, "e", false, true, 5000, Verdict::Retry, -1},
      {"a whole first flight waits for the client's answer however long", waiting, "e", true, true, 1499,
       Verdict::Busy, -1},
      {"until the age bound, the oldest first", waiting, "e", true, true, 1500, Verdict::Admit, 1},
      {"a first flight not whole goes before one further past the age bound",
       {{"a", 0, true}, {"b", 1050, false}, {"c", 200, true}, {"d", 300, true}},
       "e",
       true,
       true,
       1600,
       Verdict::Admit,
       1},
      {"with none overdue, the oldest of the source holding the most",
       {{"a", 20, true}, {"a", 10, true}, {"a", 30, true}, {"b", 0, true}},
       "e",
       true,
       true,
       1000,
       Verdict::Admit,
       1},
      {"past its own source's bound the newcomer waits, overdue or not",
       {{"a", 0, false}, {"a", 0, false}, {"a", 0, false}, {"b", 0, false}},
       "a",
       true,
       true,
       5000,
       Verdict::Busy,
       -1},
      {"a finished handshake waiting to be accepted never gives way",
       {{"a", 0, true, true}, {"b", 0, true, true}, {"c", 0, true, true}, {"d", 0, true, true}},
       "e",
       true,
       true,
       5000,
       Verdict::Busy,
       -1},
      {"a slot still free takes the newcomer, first flight whole or not",
       {{"a", 0, false}, {"b", 0, false}, {"c", 0, false}},
       "e",
       true,
       false,
       5000,
       Verdict::Admit,
       -1},
  };
  for (const auto& c : cases) {
    Admission admission(limits);
    std::vector<std::shared_ptr<ConnState>> conns;
    for (const auto& h : c.held) conns.push_back(hold(admission, h));
    auto d = admission.judge(c.newcomer, c.validated, conns, c.now_ms * NGTCP2_MILLISECONDS, c.whole);
    const auto at = std::find(conns.begin(), conns.end(), d.gives_way);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.verdict)) << c.what;
    EXPECT_EQ(at == conns.end() ? -1 : at - conns.begin(), c.gives_way) << c.what;
  }
}

// Every slot held, newcomers one after another, each taking the slot it is given. Nothing is held
// against the source of a handshake that gave way, nor against its dialer: an honest dialer behind
// the address (or in the /64) of a trickler whose slot just went, and a dialer whose own handshake
// gave way on a slow link and dials again at once, are judged as anyone else.
TEST(QuicAdmission, NothingIsHeldAgainstTheSourceOfAHandshakeThatGaveWay) {
  Limits limits = four_slots();
  limits.backlog = 2;
  Admission admission(limits);
  std::vector<std::shared_ptr<ConnState>> conns;
  // The source whose handshake gave way to the newcomer, "busy" or "trial".
  auto newcomer = [&](const std::string& source, uint64_t now_ms, bool whole) -> std::string {
    auto d = admission.judge(source, true, conns, now_ms * NGTCP2_MILLISECONDS, whole);
    if (d.verdict == Verdict::Busy) return "busy";
    if (d.verdict == Verdict::Trial) return "trial";
    if (!d.gives_way) return "no way given";
    admission.leave(*d.gives_way);
    std::erase(conns, d.gives_way);
    conns.push_back(hold(admission, {source, now_ms, whole}));
    return d.gives_way->source;
  };
  conns.push_back(hold(admission, {"a", 0, false}));
  conns.push_back(hold(admission, {"b", 100, false}));
  EXPECT_EQ(newcomer("c", 600, true), "a");
  EXPECT_EQ(newcomer("a", 700, true), "b") << "an honest dialer sharing the source of the trickler that lost";
  EXPECT_EQ(newcomer("e", 2100, true), "c") << "c's handshake, waiting for its answer, past the age bound";
  EXPECT_EQ(newcomer("c", 2200, true), "a") << "c dialing again at once";
  EXPECT_EQ(newcomer("f", 2300, false), "busy") << "nobody to give way";
}

}  // namespace
}  // namespace zor::quic::detail

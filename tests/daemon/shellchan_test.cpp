// Shell line delivery: the acknowledgement protocol against a scripted broker end, and lines that
// reach a real shell session's input through the real broker.
#include "daemon/host/shellchan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "broker_fixture.hpp"
#include "daemon/start/daemon.hpp"
#include "daemon/host/brain.hpp"
#include "daemon/ipc/codec.hpp"
#include "proto/base64.hpp"
#include "store/perch.hpp"
#include "store/spool.hpp"

namespace zor::shellchan {
namespace {

using broker::testing::BrokerTest;
using broker::testing::eventually;
using frame::Envelope;
using Json = fields::Json;
using namespace std::chrono_literals;

// A spool that can't be read fails the test here and yields an empty list, so a caller that
// expects no pending rows still ends up with a failed test.
std::vector<int64_t> pending_ids(const fs::path& dir) {
  std::vector<int64_t> ids;
  auto rows = spool::pending(dir);
  EXPECT_TRUE(rows);
  if (rows) {
    for (const auto& m : *rows) ids.push_back(m.id);
  }
  return ids;
}

// The scripted tests write this address out by hand as "o/shells/s", so a change of its form has
// to be made there too.
TEST(ShellChan, AddressJoinsOwnerAndShell) {
  EXPECT_EQ(shell_address("agent-1", "sh"), "agent-1/shells/sh");
}

// The broker end is a thread that checks the hello and then plays the test's script.
class ScriptedDelivery : public zor::testing::TempHome {
 protected:
  using Script = std::function<void(transport::Stream&)>;

  // Set before a test body runs, so that socket names used with bind and deliver belong to this
  // test's own home.
  ScriptedDelivery() { env().set("XDG_RUNTIME_DIR", home().string()); }

  fs::path shell() const { return perch::shell_dir(base(), "o", "s").value(); }
  fs::path base() const { return home() / "base"; }

  // ASSERT_TRUE leaves only this helper, not the test that called it; the failure is recorded and
  // the test goes on with fewer rows.
  void spool_rows(std::initializer_list<std::string_view> bodies) {
    for (auto b : bodies) ASSERT_TRUE(spool_for_shell(base(), "o", "s", b));
  }

  // Runs deliver on the test's thread against the script on another. The listener is bound before
  // either starts, so the connect can't come too early. The join ends the script before the result
  // is returned, which lets scripts capture the test's locals by reference. A row must be pending:
  // a delivery that never connects would leave the far thread in accept and the join waiting.
  ChanResult<uint64_t> deliver_with(const Script& script) {
    auto listener = transport::bind("scripted.sock");
    EXPECT_TRUE(listener);
    std::thread far([&] {
      auto conn = listener->accept();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(transport::accept_hello(*conn, frame::Role::Brain));
      script(*conn);
    });
    auto r = deliver("scripted.sock", base(), "o", "s");
    far.join();
    return r;
  }
};

// A failed read gives an empty envelope, so the caller's check of the kind fails instead of an
// error being dereferenced.
Envelope take(transport::Stream& s) {
  auto e = codec::read_frame(s);
  EXPECT_TRUE(e) << (e ? "" : e.error().message());
  return e ? std::move(*e) : Envelope{};
}

void put(transport::Stream& s, std::string_view kind, Json payload) {
  ASSERT_TRUE(codec::write_frame(s, Envelope::make(std::string(kind), std::move(payload))));
}

// Answers the session list with the shell's session 5 behind one of another endpoint, and checks
// the subscribe that follows.
void list_and_attach(transport::Stream& s) {
  EXPECT_EQ(take(s).kind, "sessions");
  // Session 3's endpoint begins with the wanted address and session 6 has exactly the same one.
  // Expecting 5 below therefore requires a match of the whole endpoint, and the first such match.
  put(s, "sessions-reply",
      fields::to_json(msg::SessionsReply{{msg::SessionInfo{3, "o/shells/s2", 0, {}},
                                          msg::SessionInfo{5, "o/shells/s", 0, {}},
                                          msg::SessionInfo{6, "o/shells/s", 0, {}}}}));
  Envelope sub = take(s);
  EXPECT_EQ(sub.kind, "subscribe");
  auto req = msg::read_payload<msg::SubscribeReq>(sub).value();
  EXPECT_EQ(req.session_id, 5u);
  EXPECT_EQ(req.intent, msg::AttachIntent::Control);
}

// Reads the next input request and checks its op id and bytes.
void expect_input(transport::Stream& s, uint64_t op_id, std::string_view bytes) {
  // The kind is asserted before the payload is decoded, so another request ends the check here.
  Envelope e = take(s);
  ASSERT_EQ(e.kind, "input");
  auto req = msg::read_payload<msg::InputReq>(e).value();
  EXPECT_EQ(req.session_id, 5u);
  EXPECT_EQ(req.op_id, op_id);
  // Delivery marks a row only on its acknowledgement, so the input has to ask for one.
  EXPECT_TRUE(req.ack);
  EXPECT_EQ(base64::decode(req.data_b64).value(), bytes);
}

void applied(transport::Stream& s, uint64_t op_id, bool now) {
  put(s, "applied", fields::to_json(msg::AppliedEvent{5, op_id, now}));
}

TEST_F(ScriptedDelivery, EachRowWaitsForItsOwnAcknowledgement) {
  // The rows get ids 1 to 9 in this order. With 1 to 6 and 8 marked, 7 and 9 are left, and the gap
  // shows that the op id is the row's id and not a running count.
  spool_rows({"r1", "r2", "r3", "r4", "r5", "r6", "seven", "r8", "nine\n"});
  const int64_t done[] = {1, 2, 3, 4, 5, 6, 8};
  ASSERT_TRUE(spool::mark_delivered(shell(), done));

  auto r = deliver_with([](transport::Stream& s) {
    list_and_attach(s);
    expect_input(s, 7, "seven\n");
    // Output that arrives between an input and its acknowledgement has to be passed over without
    // ending the delivery.
    put(s, "output", fields::to_json(msg::OutputEvent{5, 0, "eA=="}));
    put(s, "exit", fields::to_json(msg::ExitEvent{6, 0}));  // another session's end
    applied(s, 9, true);                                    // not this row's
    applied(s, 7, true);
    // A body that ends with LF still gets one more.
    expect_input(s, 9, "nine\n\n");
    applied(s, 9, false);  // written by an earlier delivery: delivered all the same
    // The read fails once delivery hangs up, which shows that no third input follows.
    auto end = codec::read_frame(s);
    EXPECT_FALSE(end);
  });
  ASSERT_TRUE(r) << r.error().message();
  // Rows 7 and 9 both count, though the second acknowledgement carried false.
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(pending_ids(shell()).empty());
}

// In each case the first row is acknowledged, the second is sent but never acknowledged, and the
// third is never sent. The first must be marked and the other two must stay pending.
TEST_F(ScriptedDelivery, AFailureKeepsTheRowInFlightAndTheRestPending) {
  struct Case {
    std::string name;
    Script after_first;  // plays after row 1 was acknowledged and row 2's input was read
    // Compared as a prefix, so the misfit case can leave out the decoder's own wording after
    // "read: ".
    std::string text;
  };
  const Case cases[] = {
      {"exit",
       [](transport::Stream& s) {
         // Session 5 is the attached one, so this exit ends the delivery, unlike that of session 6
         // in the test above.
         put(s, "exit", fields::to_json(msg::ExitEvent{5, 0}));
       },
       "shell binary exited mid-delivery"},
      {"error",
       [](transport::Stream& s) {
         put(s, "error", fields::to_json(msg::ErrorEvent{"input enqueue failed: x"}));
       },
       "broker error: input enqueue failed: x"},
      {"closed", [](transport::Stream& s) { s.shutdown(); }, "read: the broker closed the connection"},
      {"misfit",
       [](transport::Stream& s) {
         // The frame is well formed, but data_b64 holds a number where text belongs, so it is the
         // payload that fails to decode.
         put(s, "output", Json{{"session_id", 5}, {"seq", 1}, {"data_b64", 7}});
       },
       "read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one spool. Rows the previous case left pending, such as 2 and 3 after the
    // first, are marked here so that only the three new ones are sent; their ids are read back
    // because they keep growing.
    const auto before = pending_ids(shell());
    for (int64_t id : before) ASSERT_TRUE(spool::mark_delivered(shell(), std::span(&id, 1)));
    spool_rows({"a", "b", "c"});
    const auto rows = pending_ids(shell());
    ASSERT_EQ(rows.size(), 3u);
    auto r = deliver_with([&](transport::Stream& s) {
      list_and_attach(s);
      expect_input(s, rows[0], "a\n");
      applied(s, rows[0], true);
      expect_input(s, rows[1], "b\n");
      c.after_first(s);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << r.error().message();
    // The second row stays although its input went out: without an acknowledgement nobody knows
    // whether it was applied, and a later delivery sends it again under the same id.
    EXPECT_EQ(pending_ids(shell()), (std::vector<int64_t>{rows[1], rows[2]}));
  }
}

TEST_F(ScriptedDelivery, NothingPendingMakesNoConnectionAndTheListMustNameTheShell) {
  // Nobody listens under this name, so a result of zero shows that the spool is looked at before
  // any connect. The same call with a row pending fails below.
  auto none = deliver("nobody-listens.sock", base(), "o", "s");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);

  spool_rows({"line"});
  auto refused = deliver("nobody-listens.sock", base(), "o", "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("broker connect: ", 0), 0u) << refused.error().message();

  auto missing = deliver_with([](transport::Stream& s) {
    EXPECT_EQ(take(s).kind, "sessions");
    // The only endpoint listed extends the wanted address, so a prefix match would wrongly attach
    // to it.
    put(s, "sessions-reply",
        fields::to_json(msg::SessionsReply{{msg::SessionInfo{1, "o/shells/s/x", 0, {}}}}));
    // Delivery hangs up without subscribing when the list has no match.
    EXPECT_FALSE(codec::read_frame(s));
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no broker session for o/shells/s (shell offline?)");

  auto listing = deliver_with([](transport::Stream& s) {
    EXPECT_EQ(take(s).kind, "sessions");
    put(s, "error", fields::to_json(msg::ErrorEvent{"busy"}));
  });
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "sessions: busy");
  // None of the failed deliveries above has marked the line.
  EXPECT_EQ(pending_ids(shell()).size(), 1u);

  // The name is refused while the spool is being looked up, hence "peek spool: " and not "broker
  // connect: ".
  auto bad_name = deliver("nobody-listens.sock", base(), "o", "..");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message().rfind("peek spool: ", 0), 0u);
  EXPECT_EQ(spool_for_shell(base(), "a/b", "s", "x").error().message().rfind("spool: ", 0), 0u);
}

// ---- through the real broker ----------------------------------------------------------------

class BrokerDelivery : public BrokerTest {
 protected:
  fs::path base() const { return home() / "base"; }
  fs::path shell() const { return perch::shell_dir(base(), "o", "s").value(); }

  // A brain that spawned a shell session writing its input into file; kept so tests can read its
  // output.
  brain::Brain spawn_shell(const fs::path& file, std::string script_before = "") {
    auto b = brain::Brain::cold_start(name(), brain::now_ms());
    EXPECT_TRUE(b);
    // With sh -c the first argument after the script becomes $0, so the file's path reaches the
    // redirection without being quoted into the script. The exec puts cat in the shell's place,
    // and whatever the session is sent from then on lands in the file.
    msg::SpawnReq req{"/bin/sh",
                      {"-c", script_before + "exec cat > \"$0\"", file.string()},
                      24,
                      80,
                      shell_address("o", "s"),
                      {},
                      {},
                      {}};
    EXPECT_TRUE(b->spawn(req));
    return std::move(*b);
  }
};

TEST_F(BrokerDelivery, LinesReachTheShellOnceEvenWhenRedelivered) {
  start();
  const fs::path file = home() / "got.txt";
  brain::Brain owner = spawn_shell(file);
  ASSERT_TRUE(spool_for_shell(base(), "o", "s", "one"));
  ASSERT_TRUE(spool_for_shell(base(), "o", "s", "two\n"));
  auto r = deliver(name(), base(), "o", "s");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2u);
  EXPECT_TRUE(pending_ids(shell()).empty());
  // Polled because an acknowledgement comes from the broker and cat may write the file later. The
  // body "two\n" gets its extra LF, hence the empty line.
  EXPECT_TRUE(
      eventually([&] { return fs::exists(file) && zor::testing::read_file(file) == "one\ntwo\n\n"; }));

  // As if the marks had been lost: the same ids go again, and the journal keeps them out.
  {
    auto conn = spool::open(shell());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(db::exec_batch(conn->get(), "UPDATE messages SET delivered = 0"));
  }
  ASSERT_TRUE(spool_for_shell(base(), "o", "s", "three"));
  auto again = deliver(name(), base(), "o", "s");
  ASSERT_TRUE(again) << again.error().message();
  // The two repeats count as delivered along with the new line, though only "three" reaches the
  // shell.
  EXPECT_EQ(*again, 3u);
  // Repeats would have been sent ahead of "three", so once it is in the file the exact comparison
  // below would show them.
  EXPECT_TRUE(eventually([&] { return zor::testing::read_file(file).find("three") != std::string::npos; }));
  EXPECT_EQ(zor::testing::read_file(file), "one\ntwo\n\nthree\n");
  EXPECT_EQ(broker().session_count(), 1u);
}

TEST_F(BrokerDelivery, ASessionWhoseLogRolledOverStillTakesLines) {
  start({}, 4);
  const fs::path file = home() / "got.txt";
  // Each line is printed only once the one before it has arrived, so there are at least as many
  // chunks as lines, more than the ring of four holds, however the reads fall.
  brain::Brain owner = spawn_shell(file, "for i in 1 2 3 4 5 6 7 8 9 10; do read x; echo chatter$i.; done; ");
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(owner.inject("go\n"));
    // The full stop after the number keeps "chatter1." from matching "chatter10.".
    std::string seen;
    ASSERT_TRUE(owner.wait_for_output(fmt::format("chatter{}.", i), seen));
  }
  // Without a dropped chunk the delivery below would attach to a complete log and the test would
  // show nothing about rollover.
  ASSERT_GT(owner.snapshot().next_output_seq, 4u) << "the log has not dropped a chunk yet";

  ASSERT_TRUE(spool_for_shell(base(), "o", "s", "hello"));
  auto r = deliver(name(), base(), "o", "s");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 1u);
  EXPECT_TRUE(eventually([&] { return fs::exists(file) && zor::testing::read_file(file) == "hello\n"; }));
}

// flush_to_shell is given no socket name, so the test has to serve the daemon's own names for it
// to find.
TEST_F(BrokerDelivery, FlushFindsThisHomesDaemonAndBroker) {
  // This home's daemon: a seed responder and a broker under this home's socket names.
  auto seed = transport::bind(daemon::seed_socket_name());
  ASSERT_TRUE(seed);
  zor::testing::JoiningThread responder([&] {
    // Connections are served one at a time, each until its peer hangs up; the shutdown of the
    // listener makes accept fail and ends the loop.
    while (auto conn = seed->accept()) {
      if (!transport::accept_hello(*conn, frame::Role::Brain)) continue;
      while (auto env = codec::read_frame(*conn)) {
        if (env->kind == "ping") (void)codec::write_frame(*conn, Envelope::make("pong", nullptr));
      }
    }
  }, [&] { seed->shutdown(); });
  auto b = broker::Broker::bind(daemon::broker_socket_name());
  ASSERT_TRUE(b) << b.error().message();
  zor::testing::JoiningThread serving([b = *b] { (void)broker::Broker::serve(b); },
                                      [b = *b] { (void)b->shutdown(std::chrono::steady_clock::now() + 10000ms); });

  const fs::path file = home() / "flushed.txt";
  {
    auto owner = brain::Brain::cold_start(daemon::broker_socket_name(), 1);
    ASSERT_TRUE(owner);
    msg::SpawnReq req{
        "/bin/sh", {"-c", "exec cat > \"$0\"", file.string()}, 24, 80, shell_address("o", "s"), {}, {}, {}};
    ASSERT_TRUE(owner->spawn(req));
    ASSERT_TRUE(spool_for_shell(base(), "o", "s", "flushed"));
    auto r = flush_to_shell(base(), "o", "s");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 1u);
    EXPECT_TRUE(eventually([&] { return fs::exists(file) && zor::testing::read_file(file) == "flushed\n"; }));
    // The cat would otherwise wait for more input and keep its session in the broker, and the
    // count polled below would not reach zero.
    ASSERT_TRUE(owner->kill());
  }
  EXPECT_TRUE(eventually([&] { return (*b)->session_count() == 0; }));
  (*b)->stop_accepting();
  serving.join();
  // Has to come before the join, since the responder is otherwise still waiting in accept.
  seed->shutdown();
  responder.join();
}

}  // namespace
}  // namespace zor::shellchan

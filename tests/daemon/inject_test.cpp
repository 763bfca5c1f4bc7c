#include "daemon/core/inject.hpp"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/tb_support.hpp"
#include "support/support.hpp"

namespace zor::inject {
namespace {

using namespace std::chrono_literals;
using zor::testing::StderrCapture;

TEST(CommitDeadline, ParsesDigitsElseFiveSeconds) {
  zor::testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, 5000ms}, {"0", 0ms}, {"+250", 250ms}, {"100", 100ms}, {"abc", 5000ms}, {" 100", 5000ms},
      {"100 ", 5000ms},       {"-5", 5000ms}, {"+", 5000ms}, {"", 5000ms}, {"++1", 5000ms},
      {"18446744073709551616", 5000ms}, {"18446744073709551615", 1'000'000'000'000ms},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.set("ZOR_INJECT_COMMIT_DEADLINE_MS", *c.value);
    } else {
      env.unset("ZOR_INJECT_COMMIT_DEADLINE_MS");
    }
    EXPECT_EQ(inject_commit_deadline(), c.want) << c.value.value_or("(unset)");
  }
}

TEST(InjectFloor, OfferTakeAndClose) {
  InjectFloor f;
  EXPECT_FALSE(f.offer("early"));
  f.open();
  EXPECT_TRUE(f.offer("ab"));
  EXPECT_TRUE(f.offer("c"));
  EXPECT_EQ(f.take_or_close(), "abc");
  EXPECT_TRUE(f.is_open());  // taking bytes leaves it open for bytes offered meanwhile
  EXPECT_TRUE(f.offer("d"));
  EXPECT_EQ(f.take_or_close(), "d");
  EXPECT_EQ(f.take_or_close(), std::nullopt);
  EXPECT_FALSE(f.is_open());
  EXPECT_FALSE(f.offer("late"));
}

// The session's input queue as the worker sees it: what was queued, in order.
struct Sink {
  std::mutex mu;
  std::vector<std::string> chunks;
  bool accept = true;
  InputSink fn() {
    return [this](std::string_view b) {
      std::lock_guard lock(mu);
      if (!accept) return false;
      chunks.emplace_back(b);
      return true;
    };
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return chunks;
  }
  std::string joined() {
    std::string s;
    for (const auto& c : got()) s += c;
    return s;
  }
};

class InjectTest : public ::testing::Test {
 protected:
  std::shared_ptr<Translation> start(const std::string& mode) {
    auto t = translation::start(tasks_, "agent-1", sink_.fn(), tb::script(dir_.path(), mode, log()));
    EXPECT_TRUE(t);
    return t;
  }
  std::string log() const { return (dir_.path() / "received.log").string(); }
  // A faulted translation's binary is reaped by the worker; wait so no child outlives the test.
  static bool reaped(const std::shared_ptr<Translation>& t) {
    return tb::eventually([&] { return t->binary->reaped_status().has_value(); });
  }
  void deliver(const std::shared_ptr<Translation>& t, std::string bytes) {
    deliver_endpoint_input("agent-1", std::move(bytes), t.get(), sink_.fn());
  }

  zor::testing::TempDir dir_;
  tasks::TaskGroup tasks_;
  zor::testing::ScopedEnv env_;
  Sink sink_;
};

TEST_F(InjectTest, CommitTypesTheTextThenReleasesHeldOperatorBytesInOrder) {
  env_.set("COMPUTERNAME", "box");
  // The commit comes in its own time: no deadline that a loaded machine could meet first.
  env_.set("ZOR_INJECT_COMMIT_DEADLINE_MS", "600000");
  StderrCapture err;
  auto t = start("tb-gated");
  ASSERT_TRUE(t);
  deliver(t, "hello");
  // The gated binary types the text and commits only after an "input" notice.
  ASSERT_TRUE(tb::eventually([&] { return t->floor->is_open(); }));
  ASSERT_TRUE(tb::eventually([&] { return sink_.joined() == "hello"; }));
  EXPECT_TRUE(dispatch_input(t.get(), "op1"));
  EXPECT_TRUE(dispatch_input(t.get(), "op2"));
  notify_input(t.get());
  ASSERT_TRUE(tb::eventually([&] { return !t->floor->is_open(); }));
  EXPECT_EQ(sink_.got(), (std::vector<std::string>{"hello", "op1op2"}));
  EXPECT_FALSE(dispatch_input(t.get(), "op3"));  // closed floor: straight to the queue
  EXPECT_FALSE(t->faulted->load());

  auto lines = tb::wait_for_lines(log(), 3);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"type":"init","endpoint_id":"agent-1","node":"box"})");
  EXPECT_EQ(lines[1], R"({"type":"event","envelope":"hello"})");
  EXPECT_EQ(lines[2], R"({"type":"input"})");
  std::string text = err.text();
  EXPECT_NE(text.find("ENDPOINT_INJECT:agent-1 (5 bytes → translation binary)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("WEDGE_TRACE: inject_worker: COMMIT received → flush+release\n"), std::string::npos);
  // The per-input dispatch line is written only under ZOR_WEDGE_TRACE.
  EXPECT_EQ(text.find("WEDGE_TRACE: dispatch_input:"), std::string::npos);
}

TEST_F(InjectTest, NoCommitFaultsAfterTheDeadlineAndLaterInputGoesRaw) {
  env_.set("ZOR_INJECT_COMMIT_DEADLINE_MS", "100");
  StderrCapture err;
  auto t = start("tb-silent");
  ASSERT_TRUE(t);
  deliver(t, "first");
  // The fault line follows the flag: wait for the line, so the text checks below cannot race it.
  ASSERT_TRUE(tb::eventually([&] { return err.text().find("TRANSLATION_FAULT: ") != std::string::npos; }));
  deliver(t, "second");
  EXPECT_EQ(sink_.got(), (std::vector<std::string>{"second"}));
  std::string text = err.text();
  // Which trace ends the wait depends on whether the worker got the processor again before the
  // deadline had passed; both are the same no-commit fault.
  EXPECT_TRUE(text.find("WEDGE_TRACE: inject_worker: cmd_rx ended (Timeout) → no commit → flush+fault\n") !=
                  std::string::npos ||
              text.find("WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault\n") !=
                  std::string::npos)
      << text;
  EXPECT_NE(text.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
                      "reverting to raw inject\n"),
            std::string::npos);
  EXPECT_NE(text.find("ENDPOINT_INJECT:agent-1 (6 bytes, idle-direct — activity not yet gated)\n"),
            std::string::npos);
  // Once faulted, operator input no longer notifies the binary (whose input is closed anyway).
  notify_input(t.get());
  EXPECT_TRUE(reaped(t));
}

TEST_F(InjectTest, ZeroDeadlineFaultsAtOnce) {
  env_.set("ZOR_INJECT_COMMIT_DEADLINE_MS", "0");
  StderrCapture err;
  auto t = start("tb-commit");
  ASSERT_TRUE(t);
  deliver(t, "x");
  ASSERT_TRUE(tb::eventually([&] { return t->faulted->load(); }));
  EXPECT_NE(err.text().find("WEDGE_TRACE: inject_worker: DEADLINE elapsed (no commit) → break → flush+fault\n"),
            std::string::npos);
  EXPECT_TRUE(reaped(t));
}

TEST_F(InjectTest, JobsQueuedAtAFaultAreWrittenRawInOrder) {
  env_.set("ZOR_INJECT_COMMIT_DEADLINE_MS", "1000");
  StderrCapture err;
  auto t = start("tb-silent");
  ASSERT_TRUE(t);
  // The first job's invalid byte reaches the binary as U+FFFD; the queued ones stay raw bytes.
  deliver(t, "one\xff");
  ASSERT_EQ(tb::wait_for_lines(log(), 2).size(), 2u);  // the binary holds the first job
  deliver(t, "two\xfe");
  deliver(t, "three");
  ASSERT_TRUE(tb::eventually([&] { return t->faulted->load(); }));
  ASSERT_TRUE(tb::eventually([&] { return sink_.got().size() == 2; }));
  EXPECT_EQ(sink_.got(), (std::vector<std::string>{"two\xfe", "three"}));
  auto lines = tb::read_lines(log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "{\"type\":\"event\",\"envelope\":\"one\xef\xbf\xbd\"}");
  EXPECT_TRUE(reaped(t));
}

TEST_F(InjectTest, BinaryThatNeverReadsFaultsOnTheEventWrite) {
  env_.set("ZOR_INJECT_COMMIT_DEADLINE_MS", "50");
  StderrCapture err;
  auto t = start("tb-deaf");
  ASSERT_TRUE(t);
  for (int i = 0; i < 6000; ++i) notify_input(t.get());  // fills the pipe; none of these waits
  deliver(t, "msg");
  // The fault line follows the flag: wait for the line, so the text checks below cannot race it.
  ASSERT_TRUE(tb::eventually([&] { return err.text().find("TRANSLATION_FAULT: ") != std::string::npos; }));
  EXPECT_NE(err.text().find("TRANSLATION_FAULT: stdin write failed — terminating binary"), std::string::npos);
  EXPECT_TRUE(reaped(t));
}

TEST_F(InjectTest, RefusedRawInputIsReported) {
  StderrCapture err;
  sink_.accept = false;
  deliver_endpoint_input("agent-2", "abc", nullptr, sink_.fn());
  EXPECT_NE(err.text().find("ENDPOINT_INJECT:agent-2 (3 bytes, idle-direct — activity not yet gated)\n"
                            "ENDPOINT_INJECT:agent-2 (3 bytes refused by the input queue — dropped)\n"),
            std::string::npos)
      << err.text();
}

TEST_F(InjectTest, ReleasingTheTranslationEndsWorkerAndBinary) {
  auto t = start("tb-commit");
  ASSERT_TRUE(t);
  std::weak_ptr<translation::TranslationBinary> binary = t->binary;
  t.reset();
  EXPECT_TRUE(tb::eventually([&] { return binary.expired(); }));
}

TEST(TranslationStart, UnstartableBinaryDegradesToRaw) {
  StderrCapture err;
  tasks::TaskGroup tasks;
  auto t = translation::start(tasks, "agent-1", [](std::string_view) { return true; }, "/nonexistent/tb");
  EXPECT_FALSE(t);
  EXPECT_NE(err.text().find("TRANSLATION_SPAWN_FAILED:/nonexistent/tb: "), std::string::npos);
  EXPECT_NE(err.text().find(" — degrading to raw inject\n"), std::string::npos);
}

}  // namespace
}  // namespace zor::inject

/*
 * Tests the info.json record kept in a folder: its exact bytes, what reading accepts, how setters
 * change it under a lock, and how liveness is judged. Most tests put a record or raw text in a
 * temporary folder, call one function and compare the file or the answer. Each setter reads the
 * record, changes it and writes it back, so it needs a record that reads. The liveness tests use
 * real process ids, and the concurrency tests start helper processes that compete for the lock.
 */
#include "store/info.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "store/child.hpp"
#include "support/support.hpp"

namespace zor::info {
namespace {

using zor::testing::Child;
using zor::testing::read_file;
using zor::testing::TempDir;
using zor::testing::write_file;

// The closing brace is left off so that tests can append more keys before adding it. The values
// must stay equal to those in base_record(), since file bytes are compared with this text.
const std::string kBase =
    R"({"id":"quill-psyche","started":"epoch-ms:1700000000000","pid":4242,"session_id":"7","state":"psyche")";

InfoJson base_record() {
  return InfoJson::make("quill-psyche", "epoch-ms:1700000000000", 4242, "7", "psyche");
}

// A pid that surely names no process: a child that has been reaped.
pid_t dead_pid() {
  Child c({"files-exit"});
  // The pid is taken before wait(), which reaps the child; until then it would still name a
  // zombie.
  pid_t pid = c.pid();
  c.wait();
  return pid;
}

TEST(InfoJson, GoldenFileBytes) {
  TempDir dir;
  InfoJson r = base_record();
  ASSERT_TRUE(write_info(dir.path(), r));
  // Optional fields that are not set are left out of the file, not written as null.
  EXPECT_EQ(read_file(dir.path() / "info.json"), kBase + "}");

  r.parent_pid = 1;
  r.status = "online";
  r.viewer_count = 2;
  r.psyche_host_error = PsycheHostError{"spawn failed", "2023-11-14T22:13:20Z", 3};
  r.input_backpressure = true;
  ASSERT_TRUE(write_info(dir.path(), r));
  EXPECT_EQ(read_file(dir.path() / "info.json"),
            kBase + R"(,"parent_pid":1,"status":"online","viewer_count":2,)" +
                R"("psyche_host_error":{"reason":"spawn failed","ts":"2023-11-14T22:13:20Z","attempts":3},)" +
                R"("input_backpressure":true})");
  EXPECT_EQ(read_info(dir.path()), r);
}

TEST(InfoJson, ReadRules) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Each ",null" is five characters, so substr(5) below removes exactly one value and makes the
  // array one too short.
  const std::string nulls18(",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null");
  // Unknown keys, null optionals and a pid given as text are accepted. One bad optional value
  // refuses the whole record, as with an error object that lacks "attempts". 4294967296 is 2^32,
  // one past the 32-bit range.
  const Case cases[] = {
      {kBase + "}", true},
      {kBase + R"(,"extra":{"k":1}})", true},
      {kBase + R"(,"status":null,"cwd":null})", true},
      {R"({"state":"psyche","id":"a","started":"s","pid":"1234","session_id":"x"})", true},
      {R"({"id":"a","started":"s","pid":1,"session_id":"x"})", false},               // no state
      {R"({"id":"a","started":"s","pid":-1,"session_id":"x","state":"p"})", false},  // negative pid
      {R"({"id":"a","started":"s","pid":4294967296,"session_id":"x","state":"p"})", false},
      {R"({"id":"a","started":"s","pid":1.5,"session_id":"x","state":"p"})", false},
      {kBase + R"(,"id":"again"})", false},  // a key given twice
      {kBase + R"(,"viewer_count":4294967296})", false},
      {kBase + R"(,"psyche_host_error":{"reason":"r","ts":"t"}})", false},
      {R"(["a","s",1,"x","p")" + nulls18 + "]", true},  // 20 positional values
      {R"(["a","s",1,"x","p")" + nulls18.substr(5) + "]", false},
      {"not json", false},
      {kBase + "} trailing", false},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps the rewritten record and lock file of one from reaching the
    // next.
    TempDir dir;
    write_file(dir.path() / "info.json", c.text);
    EXPECT_EQ(read_info(dir.path()).has_value(), c.readable) << c.text;
    // An unreadable record also refuses every locked update.
    EXPECT_EQ(set_status(dir.path(), "online").has_value(), c.readable) << c.text;
  }
}

TEST(InfoJson, TextPidAndUnknownKeysAcrossAnUpdate) {
  TempDir dir;
  write_file(dir.path() / "info.json",
             R"({"id":"a","started":"s","pid":"1234","session_id":"x","state":"p","extra":true,"cwd":"/w"})");
  ASSERT_TRUE(set_last_active_ms(dir.path(), 5));
  // The update goes through the typed record: the pid keeps its text form and "cwd" survives, but
  // the unknown key "extra" is lost.
  EXPECT_EQ(
      read_file(dir.path() / "info.json"),
      R"({"id":"a","started":"s","pid":"1234","session_id":"x","state":"p","cwd":"/w","last_active_ms":5})");
}

TEST(InfoJson, UpdatersSetAndRemoveTheirKeys) {
  TempDir dir;
  ASSERT_TRUE(write_info(dir.path(), base_record()));
  auto file = [&] { return read_file(dir.path() / "info.json"); };

  ASSERT_TRUE(set_status(dir.path(), "online"));
  ASSERT_TRUE(set_driven_by(dir.path(), "brain-1"));
  ASSERT_TRUE(set_viewer_count(dir.path(), 3));
  ASSERT_TRUE(set_rest_state(dir.path(), "dormant", 99));
  ASSERT_TRUE(set_last_active_ms(dir.path(), 12));
  ASSERT_TRUE(set_input_backpressure(dir.path(), true));
  // Keys follow the record's own order, not that of the calls: last_active_ms was set fifth yet
  // comes right after status.
  EXPECT_EQ(file(), kBase +
                        R"(,"status":"online","last_active_ms":12,"driven_by":"brain-1","viewer_count":3,)" +
                        R"("rest_state":"dormant","dormant_since_ms":99,"input_backpressure":true})");

  // nullopt, a count of 0 and false each remove their key. rest_state stays with its new value,
  // and only its dormant_since_ms goes.
  ASSERT_TRUE(set_driven_by(dir.path(), std::nullopt));
  ASSERT_TRUE(set_viewer_count(dir.path(), 0));
  ASSERT_TRUE(set_rest_state(dir.path(), "active", std::nullopt));
  ASSERT_TRUE(set_input_backpressure(dir.path(), false));
  EXPECT_EQ(file(), kBase + R"(,"status":"online","last_active_ms":12,"rest_state":"active"})");
}

TEST(InfoJson, LockedUpdateNeedsARecord) {
  TempDir dir;
  auto r = set_status(dir.path(), "online");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NotFound);
  EXPECT_EQ(r.error().message(), "info.json absent or unreadable");
  struct stat st;
  // The lock file is made even though the update then fails. It stays empty, and no info.json is
  // created in its place.
  ASSERT_EQ(::stat((dir.path() / ".info.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "info.json"));

  // A missing folder is an error too; a setter must not create it.
  auto missing = set_status(dir.path() / "gone", "online");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

TEST(InfoLiveness, PidAlive) {
  // Zero needs refusing by itself, since for kill() it means the caller's process group and not a
  // process.
  EXPECT_FALSE(pid_alive(0));
  EXPECT_TRUE(pid_alive(static_cast<uint64_t>(::getpid())));
  EXPECT_FALSE(pid_alive(dead_pid()));
  // 2147483648 does not fit a 32-bit signed pid and would turn negative if narrowed.
  EXPECT_FALSE(pid_alive(uint64_t{INT32_MAX} + 1));
  // A value beyond 32 bits whose low half is our own pid must not be narrowed into it.
  EXPECT_FALSE(pid_alive((uint64_t{1} << 32) + static_cast<uint64_t>(::getpid())));

  Child exited({"files-exit"});
  // Waited for without being reaped: a zombie until wait() below.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child unreaped, so it is certainly a zombie at the
  // check. Signal 0 can still be sent to a zombie, so that probe alone would call it alive.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(pid_alive(exited.pid()));
  exited.wait();
}

TEST(InfoLiveness, IsOnline) {
  const std::string me = std::to_string(::getpid());
  const std::string dead = std::to_string(dead_pid());
  const std::string beyond = std::to_string((uint64_t{1} << 32) + static_cast<uint64_t>(::getpid()));
  struct Case {
    std::optional<std::string> text;
    bool online;
  };
  // A text status decides first: "online" wins over a dead pid, and other text, even "Online",
  // means offline. Without a text status a non-negative numeric pid decides, which is why status 7
  // with a dead pid is offline. Where neither can be used, as with no file, bad JSON or pid -5,
  // the answer is online.
  const Case cases[] = {
      {std::nullopt, true},
      {"not json", true},
      {R"({"status":"online","pid":)" + dead + "}", true},
      {R"({"status":"offline","pid":)" + me + "}", false},
      {R"({"status":"Online"})", false},
      {R"({"pid":)" + me + "}", true},
      {R"({"pid":)" + dead + "}", false},
      {R"({"pid":)" + beyond + "}", false},
      {R"({"pid":"1234"})", true},
      {R"({"pid":-5})", true},
      {R"({"status":7,"pid":)" + dead + "}", false},
      {"[1,2]", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) write_file(dir.path() / "info.json", *c.text);
    EXPECT_EQ(is_online(dir.path()), c.online) << c.text.value_or("(no file)");
  }
}

TEST(InfoLiveness, IsAgentOnline) {
  TempDir owlery;
  pid_t me = ::getpid();
  // No record exists yet, so the pid passed in decides. Once one is written below, its status
  // overrules that pid both ways.
  EXPECT_TRUE(is_agent_online("quill", static_cast<uint32_t>(me), owlery.path()));
  EXPECT_FALSE(is_agent_online("quill", static_cast<uint32_t>(dead_pid()), owlery.path()));
  fs::create_directories(owlery.path() / "quill");
  write_file(owlery.path() / "quill" / "info.json", R"({"status":"online"})");
  EXPECT_TRUE(is_agent_online("quill", static_cast<uint32_t>(dead_pid()), owlery.path()));
  write_file(owlery.path() / "quill" / "info.json", R"({"status":"offline"})");
  EXPECT_FALSE(is_agent_online("quill", static_cast<uint32_t>(me), owlery.path()));
  // A name that is not one path component reads no record.
  EXPECT_TRUE(is_agent_online("../quill", static_cast<uint32_t>(me), owlery.path()));
}

TEST(InfoConcurrency, LockedIncrementsFromProcessesAndThreadsAreNeverLost) {
  TempDir dir;
  ASSERT_TRUE(write_info(dir.path(), base_record()));
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::atomic<bool> went_back{false};
  std::thread reader([&] {
    uint64_t last = 0;
    while (!stop) {
      // The reader takes part while updates run, to show that it meets neither a half-written file
      // nor an older value after a newer one.
      auto r = read_info(dir.path());
      if (!r) {
        ++unreadable;
        continue;
      }
      uint64_t now = r->last_active_ms.value_or(0);
      if (now < last) went_back = true;
      last = now;
    }
  });
  {
    std::vector<std::unique_ptr<Child>> children;
    // Four processes, each given 4 and 250, must bring last_active_ms to 4 * 4 * 250 = 4000. A
    // lower total would mean that one update overwrote another.
    for (int p = 0; p < 4; ++p) {
      children.push_back(std::make_unique<Child>(
          std::vector<std::string>{"files-info-increment", dir.path().string(), "4", "250", "nosync"}));
    }
    for (auto& c : children) {
      int status = c->wait();
      // EXPECT, not ASSERT: returning early would destroy the reader thread while still joinable,
      // which ends the whole program.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(read_info(dir.path())->last_active_ms, 4000u);
  EXPECT_EQ(unreadable, 0);
  EXPECT_FALSE(went_back);
}

TEST(InfoConcurrency, AKilledHolderDoesNotBlockOthers) {
  TempDir dir;
  ASSERT_TRUE(write_info(dir.path(), base_record()));
  Child holder({"files-info-hold-lock", dir.path().string()});
  // Waiting for this line makes sure the child has the lock before the waiter asks for it;
  // otherwise the waiter might get in first and prove nothing.
  ASSERT_EQ(holder.read_line(), "locked");

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(set_status(dir.path(), "offline"));
    done = true;
  });
  // The lock has to go with the killed process. If it stayed behind, the waiter would not finish
  // and join() would hang.
  holder.kill_now();
  holder.wait();
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(read_info(dir.path())->status, "offline");
}

}  // namespace
}  // namespace zor::info

// The broker's accept loop at the descriptor limit, and the bound on a client's hello.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_fixture.hpp"
#include "platform/localsock.hpp"
#include "platform/process.hpp"

namespace zor::broker::testing {
namespace {

// A thread of this process with that name sleeps in a wait.
bool thread_asleep(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name &&
        zor::testing::stat_state((task.path() / "stat").string()) == 'S') {
      return true;
    }
  }
  return false;
}

int highest_open_fd() {
  int highest = 2;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  return highest;
}

// The process's descriptor table made full: the soft limit lowered to just above what is open,
// every free slot below it taken. free() hands slots back; the destructor restores everything.
class FullTable {
 public:
  FullTable() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest_open_fd()) + 1;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    filled_with_ = errno;
  }
  // What stopped the filling: EMFILE when the table is full.
  int filled_with() const { return filled_with_; }
  ~FullTable() {
    free(fillers_.size());
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void free(size_t n) {
    for (; n > 0 && !fillers_.empty(); --n) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  int filled_with_ = 0;
};

using BrokerAccept = BrokerTest;

TEST_F(BrokerAccept, AtTheDescriptorLimitAClientIsRefusedAtOnceAndServiceResumesOnceDescriptorsFree) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit low = lim;
  low.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(highest_open_fd()) + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::string name = unique_socket_name();
  auto bound = Broker::bind_with(name, home() / "daemon-effects.log", nullptr, kOutputRingCapacity);
  ASSERT_TRUE(bound) << bound.error().message();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max) << "binding raises the soft limit to the hard one";

  // The accept loop is started before the table fills and runs only once it is full, so its first
  // accept already finds no descriptor (a blocked accept would have taken one beforehand).
  std::promise<void> go;
  std::thread serving([b = *bound, ready = go.get_future()]() mutable {
    ready.wait();
    (void)Broker::serve(b);
  });
  struct Stop {
    std::shared_ptr<Broker> b;
    std::thread& t;
    std::promise<void>& go;
    ~Stop() {
      try {
        go.set_value();
      } catch (const std::future_error&) {
      }
      b->stop_accepting();
      t.join();
    }
  } stop{*bound, serving, go};

  // The broker's record publisher starts with it; it must be in its wait before the table fills,
  // since the sanitizers' check of its first call needs a descriptor of its own.
  ASSERT_TRUE(eventually([] { return thread_asleep("publisher"); }, kFrameWait));

  // The refused client's socket is made before the table fills as well: with no descriptor
  // free, even the sanitizers' own checks could not run.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (localsock::run_dir().value() / name).string();
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  UniqueFd refused(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(refused.valid());

  zor::testing::StderrCapture err;
  // A client sends its hello first: it is read off, so the stream ends after the frame, not resets.
  const std::string hello =
      codec::encode_frame(Envelope::make("hello", frame::Hello::table().write(frame::Hello::make(frame::Role::Brain))))
          .value();
  int filled_with = 0, connected = -1, answered = -1;
  std::array<char, 4096> heard{};
  size_t heard_bytes = 0;
  ssize_t last = 1;
  {  // nothing here may fail a check: a failure could not even be printed while the table is full
    FullTable full;
    go.set_value();
    connected = ::connect(refused.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    (void)!::send(refused.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{refused.get(), POLLIN, 0};
    answered = ::poll(&p, 1, static_cast<int>(kFrameWait.count()));
    while (answered == 1 && heard_bytes < heard.size() &&
           (last = ::read(refused.get(), heard.data() + heard_bytes, heard.size() - heard_bytes)) > 0) {
      heard_bytes += static_cast<size_t>(last);
    }
    refused.reset();
    filled_with = full.filled_with();
  }
  EXPECT_EQ(filled_with, EMFILE);
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(answered, 1) << "the client is refused at once, not left waiting";
  EXPECT_EQ(last, 0) << "the stream ends after the frame";
  const std::string refusal =
      "connection refused: the broker has no descriptor to spare to serve it (the process is at its open-file "
      "limit); try again later";
  EXPECT_EQ(std::string(heard.data(), heard_bytes), error_frame(refusal));
  EXPECT_TRUE(eventually([&] {
    return err.text().find("BROKER_CONNECTION_REFUSED: " + refusal + " (1 connection)") != std::string::npos;
  }, kFrameWait)) << err.text();

  // With descriptors free again, the loop that refused serves the next client.
  Client served(name);
  served.send(msg::kind::kSessions);
  auto reply = served.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, msg::kind::kSessionsReply);
}

// The bound is zero, so every connection's thread reads after its deadline however soon it runs:
// a hello is taken only because it was already there, as one that came in time is when a loaded
// machine starts the connection's thread late. The clients connect before the broker accepts any.
TEST_F(BrokerAccept, AHelloThatCameInTimeIsTakenHoweverLateItIsReadAndOneNotWholeIsClosed) {
  Tuning tuning;
  tuning.hello_timeout = 0ms;
  const std::string name = unique_socket_name();
  auto bound = Broker::bind_with(name, home() / "daemon-effects.log", nullptr, kOutputRingCapacity, tuning);
  ASSERT_TRUE(bound) << bound.error().message();
  Client prompt(name);
  Client silent(name, false);
  Client partial(name, false);
  const std::byte half_header[2] = {};
  ASSERT_TRUE(write_all(partial.stream(), half_header));
  std::thread serving([b = *bound] { (void)Broker::serve(b); });
  struct Stop {
    std::shared_ptr<Broker> b;
    std::thread& t;
    ~Stop() {
      (void)b->shutdown(std::chrono::steady_clock::now() + 10000ms);
      t.join();
    }
  } stop{*bound, serving};

  EXPECT_TRUE(silent.closed_without_frame());
  EXPECT_TRUE(partial.closed_without_frame());
  // The bound is on the hello alone: a client that said it in time may then stay quiet.
  prompt.send(msg::kind::kSessions);
  auto reply = prompt.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, msg::kind::kSessionsReply);
}

// A broker whose process may hold 40 descriptors serves on through clients that come and go faster
// than it frees them, beside a session whose client reads nothing: it is at its limit again and
// again, refusing some clients, and stays up with nothing reported against it (no check of it may
// need a descriptor it cannot have). It serves a client once they are gone.
TEST_F(BrokerAccept, ABrokerAtItsDescriptorLimitThroughChurnStaysUpAndServes) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd said(out[0]), told(out[1]);
  const auto err_path = home() / "broker.err";
  const std::string name = unique_socket_name();
  auto broker = process::spawn({.program = ZOR_TEST_HELPER,
                                .args = {"broker-serve", name, "40"},
                                .out = process::Stdio::fd(told.get()),
                                .err = process::Stdio::path(err_path.string(), O_WRONLY | O_CREAT | O_TRUNC)});
  ASSERT_TRUE(broker) << broker.error().message();
  told.reset();
  std::string ready;
  char ch;
  while (ready.find('\n') == std::string::npos && ::read(said.get(), &ch, 1) == 1) ready += ch;
  ASSERT_EQ(ready, "ready\n") << zor::testing::read_file(err_path);

  // A client that asks for a flood and reads none of it, so a write waits on it.
  auto stalled = transport::connect(name);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(transport::send_hello(*stalled, frame::Role::Brain));
  msg::SpawnReq flood;
  flood.program = "sh";
  flood.args = {"-c", "exec head -c 50000000 /dev/zero"};
  flood.rows = 24;
  flood.cols = 80;
  ASSERT_TRUE(codec::write_frame(*stalled, Envelope::make(std::string(msg::kind::kSpawn), fields::to_json(flood))));

  // Clients that each ask for the sessions list, or to view a session, and go, answered or not:
  // at the limit some are refused, and some go before their answer comes.
  constexpr int kThreads = 12, kEach = 60;
  std::atomic<int> answered{0};
  {
    std::vector<std::thread> churn;
    for (int t = 0; t < kThreads; ++t) {
      churn.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto s = transport::connect(name);
          if (!s || !transport::send_hello(*s, frame::Role::Brain)) continue;
          const bool view = (t + i) % 3 == 0;
          const auto req = view ? Envelope::make(std::string(msg::kind::kSubscribe),
                                                 Json{{"session_id", 1 + i % 4}, {"from_seq", 0}, {"intent", "viewer"}})
                                : Envelope::make(std::string(msg::kind::kSessions), nullptr);
          if (!codec::write_frame(*s, req)) continue;
          if (i % 2 == 0) continue;  // gone before the answer
          pollfd p{s->fd(), POLLIN, 0};
          if (::poll(&p, 1, 2000) == 1 && codec::read_frame(*s)) ++answered;
        }
      });
    }
    for (auto& t : churn) t.join();
  }
  stalled->shutdown();
  EXPECT_GT(answered.load(), 0);

  auto ended = broker->wait_for(0ms);
  ASSERT_TRUE(ended && !*ended) << zor::testing::read_file(err_path);
  Client served(name);
  served.send(msg::kind::kSessions);
  auto reply = served.recv();
  ASSERT_TRUE(reply) << zor::testing::read_file(err_path);
  EXPECT_EQ(reply->kind, msg::kind::kSessionsReply);
  EXPECT_TRUE(broker->kill(SIGKILL));
  EXPECT_TRUE(broker->wait());
  const std::string reported = zor::testing::read_file(err_path);
  EXPECT_EQ(reported.find("runtime error"), std::string::npos) << reported;
  EXPECT_EQ(reported.find("Sanitizer"), std::string::npos) << reported;
}

}  // namespace
}  // namespace zor::broker::testing

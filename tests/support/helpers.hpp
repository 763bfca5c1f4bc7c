// Small helpers the test binaries share: polling a condition, whether a pid has ended or a thread
// sleeps, counting our zombie children and our threads, reading a child's lines, a thread that is
// joined however its test ends, and a clock that moves only when its test moves it. Any test thread
// may call them; only the clock keeps anything between calls.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"

namespace zor::testing {

// Polls cond every step until it holds or limit has passed; the condition's last answer. The
// limit is a guard against a hang, not a bound on the thing waited for: a starved sanitizer run
// beside a busy machine may take many seconds for what takes milliseconds alone.
template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// The scheduler's state letter in a /proc stat file ('R' running, 'S' asleep in a wait, 'Z' a
// zombie), or 0 when the file is gone.
inline char stat_state(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name in parentheses may hold blanks: the state follows the last ')'.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// The process has ended: it is gone from /proc, or it is a zombie.
inline bool gone(pid_t pid) {
  const char state = stat_state("/proc/" + std::to_string(pid) + "/stat");
  return state == 0 || state == 'Z';
}

// A thread of this process (by its gettid) sleeps in a wait: a test that needs another thread
// parked before it acts waits for this rather than for time to pass.
inline bool asleep(pid_t tid) {
  return stat_state("/proc/self/task/" + std::to_string(tid) + "/stat") == 'S';
}

// Our children that have exited and were not reaped.
inline size_t zombie_children() {
  auto children = own_children();
  return static_cast<size_t>(
      std::count_if(children.begin(), children.end(), [](const auto& c) { return c.second == 'Z'; }));
}

#ifdef ZOR_TEST_HELPER
// The supervisor with the tests' hook (see tests/CMakeLists.txt), built beside the helper.
inline std::string sparing_supervisor() {
  return (std::filesystem::path(ZOR_TEST_HELPER).parent_path() / "zor-test-supervisor").string();
}
#endif

// The command name of a process ("" when gone).
inline std::string comm_of(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Every process below pid (its children, theirs, ...), live or exited, as /proc lists them.
inline std::vector<pid_t> below(pid_t pid) {
  std::vector<pid_t> out, next{pid};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    DIR* d = ::opendir(("/proc/" + std::to_string(p) + "/task").c_str());
    if (d == nullptr) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream list("/proc/" + std::to_string(p) + "/task/" + e->d_name + "/children");
      pid_t c;
      while (list >> c) {
        out.push_back(c);
        next.push_back(c);
      }
    }
    ::closedir(d);
  }
  return out;
}

// The next line on fd without its line feed; what there is when the stream ends first.
inline std::string read_line(int fd) {
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
  return got;
}

// The threads of this process.
inline size_t thread_count() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A thread a test starts, joined when it goes out of scope, so a failed ASSERT that returns early
// ends only its own test instead of the binary ("terminate called without an active exception").
// When the scope ends with the thread still joinable, stop runs first: it must make the body return
// (set its flag, close what it waits on). join() is the normal path and runs no stop.
class JoiningThread {
 public:
  template <class F>
  explicit JoiningThread(F&& body, std::function<void()> stop = {})
      : stop_(std::move(stop)), thread_(std::forward<F>(body)) {}
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;
  ~JoiningThread() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  void join() { thread_.join(); }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// A monotonic clock for the time rule under test that moves only when the test moves it, and that
// tells the test when the code under test has looked at it since it last moved. Copies share one
// clock, and the function of fn() keeps it alive.
class StepClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::function<TimePoint()> fn() const {
    return [s = state_] {
      std::lock_guard lock(s->mu);
      ++s->looks;
      s->looked.notify_all();
      return TimePoint{} + s->now;
    };
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(state_->mu);
    state_->now += by;
    state_->looks = 0;
  }
  // Waits until the clock was read `looks` times since it last moved, at most `limit`.
  bool wait_looks(int looks, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    return state_->looked.wait_for(lock, limit, [&] { return state_->looks >= looks; });
  }

 private:
  struct State {
    std::mutex mu;  // guards now and looks
    std::condition_variable looked;
    std::chrono::milliseconds now{0};
    int looks = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zor::testing

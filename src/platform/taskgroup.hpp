// TaskGroup: the threads of one owner (a broker, a network host), each joinable and named, with one
// stop signal they may poll. A task that ends hands its thread to the group, and the next task to
// end, spawn or join joins it, so a long-lived owner keeps no list of finished threads. Any thread may call
// any member, a task included; a task never waits for itself. The group's state is shared with its
// threads, so a thread still running when the group is destroyed keeps what it touches alive.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zor::tasks {

// The deadline an owner that is dropped without a shutdown call gives its tasks.
inline constexpr std::chrono::milliseconds kShutdownWait{5000};

class TaskGroup {
 public:
  TaskGroup();
  // Stops the group and joins the tasks that have ended; those still running are let go, keeping
  // the group's state until they end. An owner that must know calls join_until first.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own, named name; fn may take the group's stop token. False when
  // the group is stopping or no thread could be had: fn is then dropped without running.
  template <class F>
  bool spawn(std::string name, F&& fn) {
    return spawn_task(std::move(name), std::make_unique<BodyOf<std::decay_t<F>>>(std::forward<F>(fn)));
  }

  // Raises the stop signal; later spawns are refused. Tasks see it through their token.
  void request_stop();
  bool stop_requested() const;
  std::stop_token stop_token() const;

  // Joins every task that ends by the deadline and gives the names of those still running then, in
  // the order they were started. The calling thread's own task is neither waited for nor named.
  std::vector<std::string> join_until(std::chrono::steady_clock::time_point deadline);
  // Tasks started and not yet ended.
  size_t running() const;

  struct State;

  // A task's callable, which may be move-only.
  struct Body {
    virtual ~Body() = default;
    virtual void run(std::stop_token stop) = 0;
  };

 private:
  template <class F>
  struct BodyOf final : Body {
    explicit BodyOf(F&& fn) : f(std::move(fn)) {}
    explicit BodyOf(const F& fn) : f(fn) {}
    void run(std::stop_token stop) override {
      if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        f(std::move(stop));
      } else {
        f();
      }
    }
    F f;
  };

  bool spawn_task(std::string name, std::unique_ptr<Body> body);

  std::shared_ptr<State> state_;
};

}  // namespace zor::tasks

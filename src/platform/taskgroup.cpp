#include "platform/taskgroup.hpp"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace zor::tasks {

namespace {

constexpr size_t kThreadNameMax = 15;  // bytes the kernel keeps of a thread's name

struct Task {
  std::string name;
  std::thread thread;
};

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

}  // namespace

struct TaskGroup::State {
  mutable std::mutex mu;  // guards tasks, ended, next_id; a leaf lock
  std::condition_variable cv;  // signalled when a task ends
  std::map<uint64_t, Task> tasks;  // running, by start order
  std::vector<std::thread> ended;  // threads whose task has returned, not yet joined
  uint64_t next_id = 0;
  std::stop_source stop;
};

namespace {

// The ending task joins the threads that ended before it, so at most one ended thread waits for a
// join however long the group goes without a spawn. No two ending tasks can wait for each other:
// each joins only threads that were handed over before it handed over its own.
void finish(TaskGroup::State& s, uint64_t id) {
  std::vector<std::thread> prior;
  {
    std::lock_guard lock(s.mu);
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) return;
    prior.swap(s.ended);
    s.ended.push_back(std::move(it->second.thread));
    s.tasks.erase(it);
    s.cv.notify_all();
  }
  join_all(prior);
}

bool is_self(const Task& t) { return t.thread.get_id() == std::this_thread::get_id(); }

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  state_->stop.request_stop();
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mu);
    ended.swap(state_->ended);
    for (auto& [id, t] : state_->tasks) t.thread.detach();
  }
  join_all(ended);
}

bool TaskGroup::spawn_task(std::string name, std::unique_ptr<Body> fn) {
  std::vector<std::thread> ended;
  bool started = false;
  {
    std::lock_guard lock(state_->mu);
    ended.swap(state_->ended);
    if (!state_->stop.stop_requested()) {
      const uint64_t id = state_->next_id++;
      auto& task = state_->tasks[id];
      task.name = name;
      try {
        // The thread finds its entry filled in: it cannot end before this lock is let go.
        task.thread = std::thread([state = state_, id, name = std::move(name), fn = std::move(fn)]() mutable {
          ::pthread_setname_np(::pthread_self(), name.substr(0, kThreadNameMax).c_str());
          {
            auto body = std::move(fn);
            body->run(state->stop.get_token());
          }  // what the task captured is released before the group hears it ended
          finish(*state, id);
        });
        started = true;
      } catch (const std::system_error&) {
        state_->tasks.erase(id);
      }
    }
  }
  join_all(ended);
  return started;
}

void TaskGroup::request_stop() { state_->stop.request_stop(); }

bool TaskGroup::stop_requested() const { return state_->stop.stop_requested(); }

std::stop_token TaskGroup::stop_token() const { return state_->stop.get_token(); }

std::vector<std::string> TaskGroup::join_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (!state_->ended.empty()) {
      std::vector<std::thread> ended;
      ended.swap(state_->ended);
      lock.unlock();
      join_all(ended);
      lock.lock();
      continue;
    }
    bool others = false;
    for (const auto& [id, t] : state_->tasks) others = others || !is_self(t);
    if (!others) return {};
    if (state_->cv.wait_until(lock, deadline) == std::cv_status::timeout && state_->ended.empty()) {
      std::vector<std::string> names;
      for (const auto& [id, t] : state_->tasks) {
        if (!is_self(t)) names.push_back(t.name);
      }
      return names;
    }
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

}  // namespace zor::tasks

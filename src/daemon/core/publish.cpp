#include "daemon/core/publish.hpp"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/diag.hpp"
#include "store/perch.hpp"

namespace zor::broker {

namespace {

// No record to update: the perch folder or its info.json is not there, or the name cannot be a
// folder's at all.
bool no_record(const IoError& e) {
  return e.kind() == IoKind::NotFound || e.os_error() == ENAMETOOLONG || e.os_error() == ENOTDIR;
}

// A name longer than a folder's name may be has no perch: neither its path nor a copy of it in the
// writer's queue is worth making.
bool may_have_perch(std::string_view endpoint) { return !endpoint.empty() && endpoint.size() <= NAME_MAX; }

template <class F>
IoResult<void> with_perch(std::string_view endpoint, F&& update) {
  if (!may_have_perch(endpoint)) return {};
  auto dir = perch::perch_dir(endpoint);
  if (!dir) return {};
  auto done = update(*dir);
  if (!done && no_record(done.error())) return {};
  return done;
}

}  // namespace

IoResult<void> publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by,
                                 lockfile::Wait wait) {
  return with_perch(endpoint, [&](const perch::fs::path& dir) {
    return info::set_driven_by(dir, by ? std::optional<std::string_view>(*by) : std::nullopt, wait);
  });
}

IoResult<void> publish_viewer_count(std::string_view endpoint, uint64_t count, lockfile::Wait wait) {
  auto n = static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  return with_perch(endpoint, [&](const perch::fs::path& dir) { return info::set_viewer_count(dir, n, wait); });
}

IoResult<void> publish_input_backpressure(std::string_view endpoint, bool on, lockfile::Wait wait) {
  return with_perch(endpoint,
                    [&](const perch::fs::path& dir) { return info::set_input_backpressure(dir, on, wait); });
}

struct Publisher::State {
  struct Pending {
    std::optional<std::optional<std::string>> driven_by;
    std::optional<uint64_t> viewer_count;
    std::optional<bool> input_backpressure;

    bool empty() const { return !driven_by && !viewer_count && !input_backpressure; }
    // Takes from older whatever this has no newer value for.
    void keep_older(Pending older) {
      if (!driven_by) driven_by = std::move(older.driven_by);
      if (!viewer_count) viewer_count = older.viewer_count;
      if (!input_backpressure) input_backpressure = older.input_backpressure;
    }
    std::string fields() const {
      std::string out;
      for (const auto& [has, name] : {std::pair{driven_by.has_value(), std::string_view("driven_by")},
                                      std::pair{viewer_count.has_value(), std::string_view("viewer_count")},
                                      std::pair{input_backpressure.has_value(), std::string_view("input_backpressure")}}) {
        if (!has) continue;
        if (!out.empty()) out.push_back(',');
        out.append(name);
      }
      return out;
    }
  };

  std::mutex mu;  // guards everything below but failing; a leaf lock, never held while writing
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<std::string, Pending> pending;
  uint64_t offered = 0;  // offers made
  uint64_t done = 0;     // offers made before the start of the last finished pass
  bool running = false;  // the writer task takes offers
  bool threadless = false;  // no writer could be started: callers write
  std::optional<std::chrono::steady_clock::time_point> deadline;  // set by stop

  // "<endpoint> <field>" whose last try failed, so a run of failures is reported once. The
  // writer's own.
  std::set<std::string> failing;

  void run();
  // Tries each value of p once; gives back those that failed.
  Pending write(const std::string& endpoint, Pending p, lockfile::Wait wait, bool report_once);
};

Publisher::State::Pending Publisher::State::write(const std::string& endpoint, Pending p, lockfile::Wait wait,
                                                  bool report_once) {
  Pending failed;
  auto settle = [&](const char* field, const IoResult<void>& r) {
    const std::string key = endpoint + " " + field;
    if (r) {
      if (report_once) failing.erase(key);
      return true;
    }
    if (!report_once || failing.insert(key).second) {
      diag::line(fmt::format("BROKER_PUBLISH_FAILED:{}: {} not written ({}); trying again until it lands", endpoint,
                             field, r.error().message()));
    }
    return false;
  };
  if (p.driven_by && !settle("driven_by", publish_driven_by(endpoint, *p.driven_by, wait))) {
    failed.driven_by = std::move(p.driven_by);
  }
  if (p.viewer_count && !settle("viewer_count", publish_viewer_count(endpoint, *p.viewer_count, wait))) {
    failed.viewer_count = p.viewer_count;
  }
  if (p.input_backpressure &&
      !settle("input_backpressure", publish_input_backpressure(endpoint, *p.input_backpressure, wait))) {
    failed.input_backpressure = p.input_backpressure;
  }
  return failed;
}

void Publisher::State::run() {
  std::unique_lock lock(mu);
  for (;;) {
    wake.wait(lock, [&] { return deadline || !pending.empty(); });
    if (pending.empty() || (deadline && std::chrono::steady_clock::now() >= *deadline)) break;
    const uint64_t taken = offered;
    auto batch = std::exchange(pending, {});
    // Lock waits are cut into slices, so a stop that comes while one runs bounds the next.
    std::chrono::steady_clock::time_point wait_end = std::chrono::steady_clock::now() + kLockSlice;
    if (deadline) wait_end = std::min(wait_end, *deadline);
    lock.unlock();
    std::vector<std::pair<std::string, Pending>> again;
    for (auto& [endpoint, p] : batch) {
      Pending failed = write(endpoint, std::move(p), lockfile::Wait::until(wait_end), true);
      if (!failed.empty()) again.emplace_back(endpoint, std::move(failed));
    }
    lock.lock();
    for (auto& [endpoint, failed] : again) pending[endpoint].keep_older(std::move(failed));
    done = taken;
    idle.notify_all();
    if (!again.empty()) {
      const bool stopping = deadline.has_value();
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kRetryPause;
      if (deadline) until = std::min(until, *deadline);
      wake.wait_until(lock, until, [&] { return deadline.has_value() != stopping; });
    }
  }
  auto left = std::exchange(pending, {});
  running = false;
  idle.notify_all();
  lock.unlock();
  for (const auto& [endpoint, p] : left) {
    diag::line(fmt::format("BROKER_PUBLISH_GAVE_UP:{}: {} not written by the shutdown's deadline", endpoint,
                           p.fields()));
  }
}

Publisher::Publisher(std::shared_ptr<tasks::TaskGroup> tasks) : state_(std::make_shared<State>()) {
  if (!tasks) tasks = own_tasks_ = std::make_shared<tasks::TaskGroup>();
  state_->running = true;
  if (!tasks->spawn("publisher", [state = state_] { state->run(); })) {
    // Without the writer every offer is written by its caller (see offer).
    state_->running = false;
    state_->threadless = true;
  }
}

Publisher::~Publisher() {
  const auto deadline = std::chrono::steady_clock::now() + info::kInfoLockWait;
  stop(deadline);
  if (own_tasks_) (void)own_tasks_->join_until(deadline + kLockSlice);
}

void Publisher::stop(std::chrono::steady_clock::time_point deadline) {
  // The tries end a quarter of the time left (at most kStopMargin) before the deadline, so that a
  // writer slowed down by a loaded machine has still ended by then.
  const auto left = deadline - std::chrono::steady_clock::now();
  const auto margin = std::min<std::chrono::steady_clock::duration>(kStopMargin, std::max(left / 4, left.zero()));
  {
    std::lock_guard lock(state_->mu);
    if (!state_->deadline) state_->deadline = deadline - margin;
  }
  state_->wake.notify_all();
}

namespace {

template <class F>
void offer(Publisher::State& s, std::string_view endpoint, F&& set) {
  using Pending = Publisher::State::Pending;
  if (!may_have_perch(endpoint)) return;
  {
    std::lock_guard lock(s.mu);
    if (s.running) {
      set(s.pending[std::string(endpoint)]);
      ++s.offered;
    } else if (!s.threadless) {
      return;  // the writer has ended with the broker
    }
  }
  if (s.threadless) {
    Pending p;
    set(p);
    (void)s.write(std::string(endpoint), std::move(p), lockfile::Wait::up_to(info::kInfoLockWait), false);
    return;
  }
  s.wake.notify_one();
}

}  // namespace

void Publisher::driven_by(std::string_view endpoint, std::optional<std::string> by) {
  offer(*state_, endpoint, [&](State::Pending& p) { p.driven_by = std::move(by); });
}

void Publisher::viewer_count(std::string_view endpoint, uint64_t count) {
  offer(*state_, endpoint, [&](State::Pending& p) { p.viewer_count = count; });
}

void Publisher::input_backpressure(std::string_view endpoint, bool on) {
  offer(*state_, endpoint, [&](State::Pending& p) { p.input_backpressure = on; });
}

void Publisher::flush() {
  std::unique_lock lock(state_->mu);
  const uint64_t want = state_->offered;
  state_->idle.wait(lock, [&] { return state_->done >= want || !state_->running; });
}

}  // namespace zor::broker

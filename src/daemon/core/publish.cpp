#include "daemon/core/publish.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "store/info.hpp"
#include "store/perch.hpp"

namespace zor::broker {

namespace {

constexpr std::chrono::milliseconds kRetryPause{50};  // before a value that met a held lock is tried again

template <class F>
bool with_perch(std::string_view endpoint, F&& update) {
  if (endpoint.empty()) return true;
  auto dir = perch::perch_dir(endpoint);
  if (!dir) return true;
  // A record that is absent or unreadable is skipped; only a lock held past its wait is worth
  // another try.
  auto done = update(*dir);
  return done || done.error().kind() != IoKind::TimedOut;
}

}  // namespace

bool publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by) {
  return with_perch(endpoint, [&](const perch::fs::path& dir) {
    return info::set_driven_by(dir, by ? std::optional<std::string_view>(*by) : std::nullopt);
  });
}

bool publish_viewer_count(std::string_view endpoint, uint64_t count) {
  auto n = static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
  return with_perch(endpoint, [&](const perch::fs::path& dir) { return info::set_viewer_count(dir, n); });
}

bool publish_input_backpressure(std::string_view endpoint, bool on) {
  return with_perch(endpoint,
                    [&](const perch::fs::path& dir) { return info::set_input_backpressure(dir, on); });
}

Publisher::Publisher() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the thread every offer is written by its caller (see offer).
  }
}

Publisher::~Publisher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

template <class F>
void Publisher::offer(std::string_view endpoint, F&& set) {
  if (endpoint.empty()) return;
  if (!thread_.joinable()) {
    Pending p;
    set(p);
    write(std::string(endpoint), std::move(p), false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    set(pending_[std::string(endpoint)]);
    ++offered_;
  }
  wake_.notify_one();
}

void Publisher::driven_by(std::string_view endpoint, std::optional<std::string> by) {
  offer(endpoint, [&](Pending& p) { p.driven_by = std::move(by); });
}

void Publisher::viewer_count(std::string_view endpoint, uint64_t count) {
  offer(endpoint, [&](Pending& p) { p.viewer_count = count; });
}

void Publisher::input_backpressure(std::string_view endpoint, bool on) {
  offer(endpoint, [&](Pending& p) { p.input_backpressure = on; });
}

void Publisher::flush() {
  std::unique_lock lock(mu_);
  const uint64_t want = offered_;
  idle_.wait(lock, [&] { return done_ >= want || !thread_.joinable(); });
}

void Publisher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;
    const uint64_t taken = offered_;
    auto batch = std::exchange(pending_, {});
    lock.unlock();
    for (auto& [endpoint, p] : batch) write(endpoint, std::move(p), true);
    lock.lock();
    done_ = taken;
    idle_.notify_all();
    // What met a held lock waits a little before its next try, unless the broker is going away.
    if (!pending_.empty() && !stop_) wake_.wait_for(lock, kRetryPause, [&] { return stop_; });
  }
}

void Publisher::write(const std::string& endpoint, Pending p, bool may_retry) {
  Pending again;
  bool retry = false;
  if (p.driven_by && !publish_driven_by(endpoint, *p.driven_by))
    again.driven_by = std::move(p.driven_by), retry = true;
  if (p.viewer_count && !publish_viewer_count(endpoint, *p.viewer_count))
    again.viewer_count = p.viewer_count, retry = true;
  if (p.input_backpressure && !publish_input_backpressure(endpoint, *p.input_backpressure)) {
    again.input_backpressure = p.input_backpressure, retry = true;
  }
  if (!retry || !may_retry) return;
  std::lock_guard lock(mu_);
  if (stop_) return;
  Pending& now = pending_[endpoint];
  if (!now.driven_by) now.driven_by = std::move(again.driven_by);
  if (!now.viewer_count) now.viewer_count = again.viewer_count;
  if (!now.input_backpressure) now.input_backpressure = again.input_backpressure;
}

}  // namespace zor::broker

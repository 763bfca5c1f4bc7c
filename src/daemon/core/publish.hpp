// The agent-record fields that mirror a session's state (driven_by, viewer_count,
// input_backpressure), written into the info.json of the perch the session's endpoint names. An
// empty endpoint, or one that is not a single path component (a shell's "<owner>/shells/<name>"),
// publishes nothing.
//
// The publish_* functions write at once, waiting for the record's lock file as long as wait allows.
// A Publisher writes from a task of its own, so callers that hold a session's lock only hand over
// the latest value: values are coalesced per endpoint and field, and only the newest one offered is
// written. A value whose write fails is tried again until it lands or a newer one replaces it. The
// broker owns one Publisher, running in its task group; stop bounds its last writes by the
// broker's shutdown deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ioerror.hpp"
#include "platform/lockfile.hpp"
#include "platform/taskgroup.hpp"
#include "store/info.hpp"

namespace zor::broker {

inline constexpr std::chrono::milliseconds kRetryPause{50};   // before a failed value is tried again
inline constexpr std::chrono::milliseconds kLockSlice{100};  // the writer's longest wait for a record's lock at a time
inline constexpr std::chrono::milliseconds kStopMargin{1000};  // most of a stop's deadline left unused

// Success also when there is no record to write: an endpoint without a perch folder or an
// info.json in it (the record is made by whoever hosts the agent, never by the broker). Any other
// failure is given back, a lock held elsewhere past wait as TimedOut.
IoResult<void> publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by,
                                 lockfile::Wait wait = lockfile::Wait::up_to(info::kInfoLockWait));
IoResult<void> publish_viewer_count(std::string_view endpoint, uint64_t count,
                                    lockfile::Wait wait = lockfile::Wait::up_to(info::kInfoLockWait));
IoResult<void> publish_input_backpressure(std::string_view endpoint, bool on,
                                          lockfile::Wait wait = lockfile::Wait::up_to(info::kInfoLockWait));

class Publisher {
 public:
  // Starts the writer as the task "publisher" of tasks, or of a group of its own when none is
  // given; when no thread can be had, each offer is written once by its caller.
  explicit Publisher(std::shared_ptr<tasks::TaskGroup> tasks = {});
  // Stops as stop does, with a deadline kInfoLockWait away unless stop was called. Joins the
  // writer only when it runs in a group of its own; a given group's owner joins it.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Never waits on the disk or the record's lock; any thread may call, under any lock.
  void driven_by(std::string_view endpoint, std::optional<std::string> by);
  void viewer_count(std::string_view endpoint, uint64_t count);
  void input_backpressure(std::string_view endpoint, bool on);

  // Waits until every value offered before the call has been tried once.
  void flush();

  // The writer goes on with what is pending and with later offers until nothing is left or the
  // deadline comes, every lock wait and retry ending a little before it (so the writer has ended
  // by then); what is still unwritten is given up with a BROKER_PUBLISH_GAVE_UP line. Later calls
  // keep the first deadline.
  void stop(std::chrono::steady_clock::time_point deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<tasks::TaskGroup> own_tasks_;  // when none was given
};

}  // namespace zor::broker

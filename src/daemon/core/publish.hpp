// The agent-record fields that mirror a session's state (driven_by, viewer_count,
// input_backpressure), written into the info.json of the perch the session's endpoint names. An
// empty endpoint, or one that is not a single path component (a shell's "<owner>/shells/<name>"),
// publishes nothing.
//
// The publish_* functions write at once and take the record's lock file (bounded by the record
// lock's wait); they return false only when that wait ran out. A Publisher writes from a thread of
// its own, so callers that hold a session's lock only hand over the latest value: values are
// coalesced per endpoint and field, and only the newest one offered is written. The broker owns one
// Publisher and joins its thread when the last holder lets it go.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zor::broker {

bool publish_driven_by(std::string_view endpoint, const std::optional<std::string>& by);
bool publish_viewer_count(std::string_view endpoint, uint64_t count);
bool publish_input_backpressure(std::string_view endpoint, bool on);

class Publisher {
 public:
  // Starts the writing thread; when no thread can be had, each offer is written by its caller.
  Publisher();
  // Writes what is still pending, then joins the thread.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Never waits on the disk or the record's lock; any thread may call, under any lock.
  void driven_by(std::string_view endpoint, std::optional<std::string> by);
  void viewer_count(std::string_view endpoint, uint64_t count);
  void input_backpressure(std::string_view endpoint, bool on);

  // Waits until every value offered before the call has been written or given up.
  void flush();

 private:
  struct Pending {
    std::optional<std::optional<std::string>> driven_by;
    std::optional<uint64_t> viewer_count;
    std::optional<bool> input_backpressure;
  };
  template <class F>
  void offer(std::string_view endpoint, F&& set);
  void run();
  // Writes one endpoint's values; on the thread, what met a held record lock is put back unless a
  // newer value came meanwhile.
  void write(const std::string& endpoint, Pending p, bool may_retry);

  std::mutex mu_;  // guards pending_, stop_, offered_, done_; a leaf lock, never held while writing
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<std::string, Pending> pending_;
  uint64_t offered_ = 0;  // offers made
  uint64_t done_ = 0;     // offers made before the start of the last finished pass
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zor::broker

// The WEDGE_TRACE diagnostics of the broker: the process-wide switch (the presence of
// ZOR_WEDGE_TRACE, read once), its tagged line (through the process's diagnostic writer), and the
// trace counters. The counters are atomics that start at 0, are never reset and change only while
// the switch is on; any thread may touch them without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace zor::broker {

// True when ZOR_WEDGE_TRACE is present, whatever its value; fixed at the first call.
bool wedge_trace_enabled();

// Writes "WEDGE_TRACE: <text>" to stderr. It does not look at the switch: callers decide.
void trace(std::string_view text);

struct TraceCounters {
  std::atomic<uint64_t> drain_appends{0};          // output chunks appended to any session
  std::atomic<uint64_t> acquire_wait_total_us{0};  // output-log lock waits in the output callback
  std::atomic<uint64_t> acquire_wait_max_us{0};
  std::atomic<uint64_t> total_evicted{0};  // viewers evicted
  std::atomic<uint64_t> ctrl_ok{0};        // controller enqueues that succeeded
  std::atomic<uint64_t> ctrl_drop{0};      // chunks a full controller queue skipped
};

TraceCounters& counters();

// Raises target to at least value.
void atomic_max(std::atomic<uint64_t>& target, uint64_t value);

}  // namespace zor::broker

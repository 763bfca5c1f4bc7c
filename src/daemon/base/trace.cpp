/*
 * Backs the broker's tracing with function-local statics, each initialised once, on first use,
 * even when threads race.
 */
#include "daemon/base/trace.hpp"

#include <string>

#include "platform/diag.hpp"
#include "platform/env.hpp"

namespace zor::broker {

bool wedge_trace_enabled() {
  static const bool on = env::is_set("ZOR_WEDGE_TRACE");
  return on;
}

void trace(std::string_view text) {
  std::string line = "WEDGE_TRACE: ";
  line.append(text);
  diag::line(line);
}

TraceCounters& counters() {
  static TraceCounters c;
  return c;
}

void atomic_max(std::atomic<uint64_t>& target, uint64_t value) {
  uint64_t seen = target.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends once another thread has stored value or
  // more.
  while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace zor::broker

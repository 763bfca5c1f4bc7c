// The ceremony clock: the system clock corrected by one SNTP exchange, so that a joiner with a
// skewed clock still computes the seed holder's 30-second step. The correction lives only in this
// process (the OS clock is never touched) and is measured at most every 900 seconds; every failure
// degrades to no correction. ZOR_NTP_SERVER picks the server ("host:port"), or "off"; unset means
// the two default servers in turn. Blocking; any thread may call. A ClockCheck's mutex is held for
// the whole measurement, so concurrent callers wait for one measurement and share its result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace zor::ntp {

inline constexpr std::chrono::milliseconds kServerTimeout{1500};  // per server, send and receive
inline constexpr std::chrono::seconds kOffsetTtl{900};

// The system clock in whole seconds since 1970; 0 before it.
uint64_t unix_now_secs();

// The server's Unix seconds from one exchange with "host:port", or nothing on any failure. Only
// the first resolved address is tried, from an IPv4 socket.
std::optional<uint64_t> sntp_query(std::string_view server, std::chrono::milliseconds timeout);

// The process-wide check switch, on at start. Off: no measurement yields a result.
void set_check_enabled(bool on);
bool check_enabled();

struct ClockSources {
  std::function<uint64_t()> unix_now = unix_now_secs;
  std::function<std::chrono::steady_clock::time_point()> mono_now = std::chrono::steady_clock::now;
  std::chrono::milliseconds server_timeout = kServerTimeout;
};

// One offset cache. The process has one (below); tests make their own with fixed clocks.
class ClockCheck {
 public:
  explicit ClockCheck(ClockSources sources = {});

  // Measures now: server seconds minus local seconds, from the first server that answers.
  std::optional<int64_t> clock_offset() const;
  // The cached offset, measuring when the last measurement (failed ones too) is 900 s old or
  // there was none; a non-zero new offset is reported on stderr.
  int64_t cached_clock_offset();
  // unix_now plus the cached offset, saturating at 0 and at the largest u64.
  uint64_t ceremony_now();

 private:
  ClockSources sources_;
  std::mutex mu_;  // guards offset_ and measured_at_, held across a measurement
  int64_t offset_ = 0;
  std::optional<std::chrono::steady_clock::time_point> measured_at_;
};

// The process-wide cache, never destroyed.
ClockCheck& process_clock();

std::optional<int64_t> clock_offset();
int64_t cached_clock_offset();
uint64_t ceremony_now();

}  // namespace zor::ntp

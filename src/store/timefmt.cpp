/*
 * Turns Unix seconds into UTC text by integer arithmetic alone; a clock reading is clamped at zero
 * first, so a negative count never wraps to a huge unsigned one.
 */
#include "store/timefmt.hpp"

#include <fmt/format.h>

namespace zor::timefmt {

std::string format_utc(uint64_t s) {
  // Civil-from-days on unsigned values: every step stays in range for any 64-bit input.
  uint64_t days = s / 86400, rest = s % 86400;
  uint64_t hour = rest / 3600, minute = (rest % 3600) / 60, second = rest % 60;
  // Counts days from 0000-03-01, so a leap day falls at the end of its year. For s = 0, z is
  // 719468, era 4, yoe 369, doy 306 and mp 10, which gives 1 January.
  uint64_t z = days + 719468;
  uint64_t era = z / 146097;
  uint64_t doe = z - era * 146097;
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  uint64_t year = yoe + era * 400;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  uint64_t mp = (5 * doy + 2) / 153;
  uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year before, so for s = 0 the year 1969 becomes
  // 1970.
  if (month < 3) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string now_utc() {
  return format_utc(unix_seconds(std::chrono::system_clock::now()));
}

}  // namespace zor::timefmt

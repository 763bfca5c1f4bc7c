// UTC time text "YYYY-MM-DDTHH:MM:SSZ" (proleptic Gregorian, every 64-bit second count) and the
// whole Unix seconds of a clock reading. Pure apart from reading the system clock; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace zor::timefmt {

std::string format_utc(uint64_t seconds);
// The current time; a clock set before 1970 counts as 0 seconds.
std::string now_utc();
// Whole seconds since 1970-01-01T00:00:00Z, fraction dropped; 0 before it.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace zor::timefmt

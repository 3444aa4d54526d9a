// The wall clock in the machine's time zone.
#pragma once

#include <chrono>
#include <string>

namespace lv {

struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  int utc_offset_seconds = 0;  // east of UTC
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point when);
inline LocalTime LocalNow() { return ToLocalTime(std::chrono::system_clock::now()); }

// RFC 3339 to the second with the zone: 2026-11-11T11:19:20+08:00, or a
// trailing Z at UTC.
std::string FormatRfc3339(const LocalTime& when);

}  // namespace lv

/*
 * Splits a clock reading into local calendar fields with localtime_r, which fills a struct owned
 * by the caller.
 */
#include <time.h>

#include "base/local_time.h"

namespace lv {

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  // Flooring instead of truncating keeps the microsecond remainder within 0 to 999999 before 1970
  // too: -0.25 s becomes second -1 plus 750000.
  const time_t seconds = static_cast<time_t>(floor<std::chrono::seconds>(since_epoch).count());
  struct tm parts {};
  localtime_r(&seconds, &parts);
  LocalTime t;
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.microsecond =
      static_cast<int>(duration_cast<microseconds>(since_epoch - floor<std::chrono::seconds>(since_epoch)).count());
  t.utc_offset_seconds = static_cast<int>(parts.tm_gmtoff);
  return t;
}

}  // namespace lv

/*
 * Converts a clock reading to local calendar fields with the Windows time-zone calls, then derives
 * the UTC offset by turning those fields back into ticks and subtracting the UTC ticks.
 */
#include <windows.h>

#include "base/local_time.h"

namespace lv {

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // FILETIME counts 100 ns steps since 1601-01-01 UTC.
  const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch()).count();
  const ULONGLONG ticks = static_cast<ULONGLONG>(since_epoch) * 10ULL + 116444736000000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_parts{}, local_parts{};
  FileTimeToSystemTime(&utc, &utc_parts);
  // A null zone means the machine's current one. If the conversion fails, the UTC fields stand in
  // and the offset below rounds to zero.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc_parts, &local_parts)) local_parts = utc_parts;
  FILETIME local{};
  SystemTimeToFileTime(&local_parts, &local);
  const ULONGLONG local_ticks = (static_cast<ULONGLONG>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
  LocalTime t;
  t.year = local_parts.wYear;
  t.month = local_parts.wMonth;
  t.day = local_parts.wDay;
  t.hour = local_parts.wHour;
  t.minute = local_parts.wMinute;
  t.second = local_parts.wSecond;
  t.microsecond = static_cast<int>(since_epoch % 1000000);
  // SYSTEMTIME keeps only milliseconds: round the difference to a minute.
  const long long diff = static_cast<long long>(local_ticks) - static_cast<long long>(ticks);
  // Half a minute, 300000000 ticks, is added away from zero because the division truncates: a
  // difference of 287999995000 ticks gives 480 minutes.
  const long long minutes = (diff + (diff >= 0 ? 300000000LL : -300000000LL)) / 600000000LL;
  t.utc_offset_seconds = static_cast<int>(minutes * 60);
  return t;
}

}  // namespace lv

/*
 * Renders a broken-down local time as RFC 3339 text, choosing the zone suffix from the stored
 * offset.
 */
#include "base/local_time.h"

#include "base/format.h"

namespace lv {

std::string FormatRfc3339(const LocalTime& t) {
  std::string text = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.utc_offset_seconds == 0) return text + "Z";
  // The sign is printed separately, so -12600 seconds gives -03:30.
  const int offset = t.utc_offset_seconds < 0 ? -t.utc_offset_seconds : t.utc_offset_seconds;
  return text + Sprintf("%s%02d:%02d", t.utc_offset_seconds < 0 ? "-" : "+", offset / 3600, offset / 60 % 60);
}

}  // namespace lv

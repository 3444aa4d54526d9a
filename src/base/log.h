// The process-wide log.
//
// Each program picks its line form once at start: the node writes
// "2026/11/11 11:19:20 [node] message", the launcher
// "2026/11/11 11:19:20.123456 message". Lines go to a sink (standard error
// by default, or a file); writes are serialised so lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/local_time.h"

namespace lv::log {

struct Style {
  bool microseconds = false;
  std::string prefix;  // after the time, before the message
};

inline Style NodeStyle() { return Style{false, "[node] "}; }
inline Style DesktopStyle() { return Style{true, ""}; }

using Sink = std::function<void(std::string_view line)>;

// Sets the line form and where lines go; a null sink means standard error.
void Configure(Style style, Sink sink = nullptr);

// One line, with a trailing newline added when missing.
void Print(std::string_view message);

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  Print(Sprintf(format, args...));
}

// The whole line as it would be written at `when` (for tests).
std::string FormatLine(const Style& style, const LocalTime& when, std::string_view message);

}  // namespace lv::log

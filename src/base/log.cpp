/*
 * Formats log lines and hands each one to the configured sink, or to standard error when none is
 * set. Print and Configure share one lazily created logger and its mutex, so style and sink change
 * together and never between the formatting and the writing of a line.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>

namespace lv::log {
namespace {

struct Logger {
  std::mutex mu;
  Style style = NodeStyle();
  Sink sink;
};

Logger& Instance() {
  static Logger* logger = new Logger();  // outlives static destructors
  return *logger;
}

}  // namespace

void Configure(Style style, Sink sink) {
  Logger& logger = Instance();
  std::lock_guard lock(logger.mu);
  logger.style = std::move(style);
  logger.sink = std::move(sink);
}

std::string FormatLine(const Style& style, const LocalTime& t, std::string_view message) {
  std::string line;
  if (style.microseconds) {
    line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d.%06d ", t.year, t.month, t.day, t.hour, t.minute, t.second,
                   t.microsecond);
  } else {
    line = Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  line += style.prefix;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void Print(std::string_view message) {
  Logger& logger = Instance();
  const LocalTime now = LocalNow();
  // The sink runs under this non-recursive mutex, so it must not call Print or Configure itself.
  std::lock_guard lock(logger.mu);
  const std::string line = FormatLine(logger.style, now, message);
  if (logger.sink) {
    logger.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace lv::log

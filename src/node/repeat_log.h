// Log lines that the other side of a connection causes, with runs of one
// identical line summarised: a peer that repeats a message thousands of
// times a second costs a few lines, not one each.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"

namespace lv::node {

inline constexpr std::string_view kRepeatSummary = "（以上訊息重複 %d 次）";

class RepeatLog {
 public:
  // The first `shown` lines of a run are logged; the rest are counted and
  // summarised at most once per `interval`, and when the run ends.
  explicit RepeatLog(
      std::function<Clock::time_point()> now = [] { return Clock::now(); }, int shown = 3,
      Clock::duration interval = std::chrono::seconds(10));

  void Print(std::string line);
  // Summarises the repeats not told yet (the source went quiet).
  void Flush();

 private:
  void FlushLocked();

  const std::function<Clock::time_point()> now_;
  const int shown_;
  const Clock::duration interval_;

  std::mutex mu_;  // guards everything below; taken before the log's own lock
  std::string last_;
  int64_t run_ = 0;     // times `last_` came in a row
  int64_t untold_ = 0;  // repeats neither logged nor summarised yet
  Clock::time_point told_{};
};

}  // namespace lv::node

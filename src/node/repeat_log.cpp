#include "node/repeat_log.h"

#include "base/log.h"

namespace lv::node {

RepeatLog::RepeatLog(std::function<Clock::time_point()> now, int shown, Clock::duration interval)
    : now_(std::move(now)), shown_(shown), interval_(interval) {}

void RepeatLog::Print(std::string line) {
  std::lock_guard lock(mu_);
  if (run_ > 0 && line == last_) {
    ++run_;
    if (run_ <= shown_) {
      log::Print(line);
      return;
    }
    ++untold_;
    if (now_() - told_ >= interval_) FlushLocked();
    return;
  }
  FlushLocked();
  last_ = std::move(line);
  run_ = 1;
  log::Print(last_);
}

void RepeatLog::Flush() {
  std::lock_guard lock(mu_);
  FlushLocked();
}

void RepeatLog::FlushLocked() {
  if (untold_ > 0) log::Printf(kRepeatSummary, untold_);
  untold_ = 0;
  told_ = now_();
}

}  // namespace lv::node

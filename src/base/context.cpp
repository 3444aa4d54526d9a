/*
 * Implements cancellation as shared states that end once, each with a reason, and then run their
 * registered callbacks. A derived source has its own state and registers a callback on its parent,
 * so an ending travels down from parent to child but not up. Deadlines are served by one
 * background thread, which ends states through the same path as an explicit cancel. Each state's
 * mutex guards its fields and is released while a callback runs.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace lv {

const Error kErrCanceled = NewError("context canceled");
const Error kErrDeadlineExceeded = NewError("context deadline exceeded");

namespace context_detail {

struct State {
  std::mutex mu;
  std::condition_variable changed;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback being run by Finish, and the thread running it, so that
  // an unregistration from another thread can wait for it to return.
  uint64_t running_id = 0;
  std::thread::id running_thread;

  // The first caller wins: later calls return at once and leave the first reason in place. Setting
  // done before the loop means no callback can be added behind it, since OnCancel then runs new
  // ones itself.
  void Finish(const Error& why) {
    std::unique_lock lock(mu);
    if (done) return;
    done = true;
    err = why;
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      // Callbacks run unlocked because they may come back to this state; a derived source's
      // callback, for one, calls Err() on it, which takes this mutex.
      lock.unlock();
      node.mapped()();
      lock.lock();
      running_id = 0;
      changed.notify_all();
    }
    changed.notify_all();
  }
};

}  // namespace context_detail

namespace {

using context_detail::State;

// One thread for every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Leaked on purpose: contexts may be cancelled from static destructors.
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<State>& state) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    pending_.emplace(when, state);
    // The new entry may be the earliest: a loop asleep until second 10 must wake to see one due at
    // second 3.
    wake_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (first->first > Clock::now()) {
        wake_.wait_until(lock, first->first);
        continue;
      }
      // The queue holds weak references, so a pending deadline doesn't keep a dropped context
      // alive. The lock is released before Finish, whose callbacks may create contexts that call
      // Add.
      std::weak_ptr<State> weak = first->second;
      pending_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) state->Finish(kErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::weak_ptr<State>> pending_;
  bool started_ = false;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> kNever = std::make_shared<State>();
  return Context(kNever);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

Clock::duration Context::Remaining(Clock::duration fallback) const {
  auto deadline = Deadline();
  // A deadline already 2 s past gives zero, not -2 s.
  if (!deadline) return fallback;
  auto left = *deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::WaitFor(Clock::duration span) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, span, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mu);
  if (state_->done) {
    lock.unlock();
    callback();
    return CancelRegistration();
  }
  const uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(callback));
  return CancelRegistration(state_, id);
}

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(id_);
  // A callback that is running on another thread may still use what the
  // owner of this registration is about to destroy.
  if (state_->running_thread != std::this_thread::get_id()) {
    state_->changed.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

CancelSource::CancelSource(const Context& parent) : context_(std::make_shared<State>()) {
  // The parent's callback list must not own the child, or an abandoned child state would live as
  // long as its parent.
  std::weak_ptr<State> weak = context_.state_;
  parent_link_ = parent.OnCancel([weak, parent] {
    if (auto state = weak.lock()) state->Finish(parent.Err());
  });
}

CancelSource::CancelSource(const Context& parent, Clock::time_point deadline) : CancelSource(parent) {
  auto parent_deadline = parent.Deadline();
  // No timer entry is needed: with the parent due in 5 s and this one in 10 s, Deadline() reports
  // 5 s and the parent link delivers the end.
  if (parent_deadline && *parent_deadline <= deadline) {
    // The parent ends first; its deadline is this context's too.
    std::lock_guard lock(context_.state_->mu);
    context_.state_->deadline = parent_deadline;
    return;
  }
  {
    std::lock_guard lock(context_.state_->mu);
    context_.state_->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    context_.state_->Finish(kErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(deadline, context_.state_);
  }
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
  if (this != &other) {
    Cancel();
    parent_link_ = std::move(other.parent_link_);
    context_ = std::move(other.context_);
    parent_unlinked_ = std::move(other.parent_unlinked_);
  }
  return *this;
}

CancelSource::~CancelSource() { Cancel(); }

void CancelSource::Cancel() {
  if (!context_.state_) return;  // moved from
  // Reset modifies the registration without a lock of its own, so the exchange lets just one of
  // several concurrent callers do it. If the parent is ending this context at that moment, Reset
  // waits for it, and the parent's reason stays.
  if (!parent_unlinked_->exchange(true)) parent_link_.Reset();
  context_.state_->Finish(kErrCanceled);
}

}  // namespace lv

/*
 * Chooses default inputs, puts input lists into one canonical order, tidies device names and
 * watches for changes. Each poll of the watcher lists the inputs, sorts them and compares them
 * with the stored list; on a visible difference it stores the new list and then runs the callback.
 * The stored list is shared between the poll and its readers, with mu_ guarding it.
 */
#include "node/capture.h"

#include <algorithm>
#include <mutex>

namespace lv::node {
namespace {

int Rank(const InputKind& kind) {
  if (kind == kKindCamera) return 1;
  if (kind == kKindAudio) return 2;
  return 0;  // screens, and anything unknown with them
}

// Compares position by position, so both lists must already be in Sort order; the same inputs in
// another order would count as a change.
bool SameForPeople(const std::vector<Input>& a, const std::vector<Input>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].width != b[i].width || a[i].height != b[i].height ||
        a[i].primary != b[i].primary || a[i].loopback != b[i].loopback) {
      return false;
    }
  }
  return true;
}

}  // namespace

Defaults PickDefaults(const std::vector<Input>& inputs) {
  std::vector<const Input*> screens, cameras, audio;
  for (const Input& in : inputs) {
    if (in.kind == kKindScreen) screens.push_back(&in);
    else if (in.kind == kKindCamera) cameras.push_back(&in);
    else if (in.kind == kKindAudio) audio.push_back(&in);
  }
  auto first = [](const std::vector<const Input*>& list, auto wanted) -> const Input* {
    for (const Input* in : list) {
      if (wanted(*in)) return in;
    }
    return nullptr;
  };
  Defaults picked;
  // With a primary screen A and a secondary screen B, B wins. With A alone nothing matches here
  // and the next line takes A.
  const Input* video = first(screens, [](const Input& in) { return !in.primary; });
  if (!video && !screens.empty()) video = screens.front();
  if (!video && !cameras.empty()) video = cameras.front();
  if (video) picked.video = *video;
  const Input* sound = first(audio, [](const Input& in) { return in.loopback; });
  if (!sound) sound = first(audio, [](const Input& in) { return in.primary; });
  if (!sound && !audio.empty()) sound = audio.front();
  if (sound) picked.audio = *sound;
  return picked;
}

void Sort(std::vector<Input>& inputs) {
  std::stable_sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) {
    const int ra = Rank(a.kind), rb = Rank(b.kind);
    if (ra != rb) return ra < rb;
    return a.id < b.id;
  });
}

std::string CleanName(std::string_view name) {
  auto trim = [](std::string_view s) {
    const char* space = " \t\r\n\v\f";
    const size_t start = s.find_first_not_of(space);
    if (start == std::string_view::npos) return std::string_view();
    return s.substr(start, s.find_last_not_of(space) - start + 1);
  };
  name = trim(name);
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  // The second trim removes blanks that stood inside the quotes, so a quoted " Mic " ends as Mic.
  return std::string(trim(name));
}

void Watcher::Refresh(const Context& ctx) {
  Result<std::vector<Input>> fresh = cap_->List(ctx);
  // A failed listing keeps the previous list and reports nothing, so one bad poll does not look
  // like every device vanishing.
  if (!fresh) return;
  std::vector<Input> list = std::move(*fresh);
  Sort(list);
  {
    std::unique_lock lock(mu_);
    if (SameForPeople(list_, list)) return;
    list_ = list;
  }
  // The lock is already released here, so the callback can call list() without deadlocking.
  if (on_change_) on_change_(list);
}

void Watcher::Run(const Context& ctx) {
  Ticker ticker(interval_, clock_);
  Refresh(ctx);
  while (ticker.Wait(ctx)) Refresh(ctx);
}

std::vector<Input> Watcher::list() const {
  std::shared_lock lock(mu_);
  return list_;
}

}  // namespace lv::node

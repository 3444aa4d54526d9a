/*
 * Turns the launcher's state into what the tray shows: labels, tooltip and menu, plus the response
 * to a mouse or keyboard event. The text functions depend on nothing but the state they are given.
 * Tray::Update stores a new state under a mutex and posts a message without data; the state itself
 * is fetched through Published.
 */
#include "desktop/tray.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"
#include "discovery/discovery.h"

namespace lv::desktop {

namespace {

std::string OrDefault(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = TrimSpace(text);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string HubName(const TrayState& state) { return OrDefault(state.hub_name, "未命名總機"); }

bool HighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

TrayEventResponse WindowsTrayEventAction(uint32_t event) {
  switch (event) {
    case kTrayEventContextMenu:
    case kTrayEventRightUp: return TrayEventResponse::kMenu;
    case kTrayEventLeftUp:
    case kTrayEventLeftDouble:
    case kTrayEventSelect:
    case kTrayEventKeySelect: return TrayEventResponse::kOpen;
    default: return TrayEventResponse::kNothing;
  }
}

std::string LocalLabel(const TrayState& state) { return "本機：" + OrDefault(state.local_name, "未命名電腦"); }

std::string HubLabel(const TrayState& state) { return "目前總機：" + HubName(state); }

std::string RoleLabel(const TrayState& state) {
  return Sprintf("%s・%s・%s", state.local_hub ? "這台就是總機" : "這台連線到遠端總機",
                 state.hub_online ? "已連線" : "離線／重連中", EndpointLabel(state));
}

std::string EndpointLabel(const TrayState& state) {
  const std::string connection = OrDefault(state.connection_addr, "未知端點");
  const std::string announced =
      discovery::AdvertisedEndpoint(TrimSpace(state.advertised_addr), TrimSpace(state.connection_addr));
  // No announced address gives the "unconfirmed" wording. One equal to the connection address is
  // shown once for both, and a different one is shown beside it, marked as the last known when the
  // hub is offline.
  if (announced.empty()) return "連線 " + connection + "・公告 未確認";
  if (announced == connection) return (state.hub_online ? "連線／公告 " : "上次連線／公告 ") + connection;
  return Sprintf(state.hub_online ? "連線 %s・公告 %s" : "連線 %s・上次公告 %s", connection, announced);
}

std::string Tooltip(const TrayState& state) {
  return TruncateUtf16(Sprintf("Lumenvale・總機 %s・%s", HubName(state), EndpointLabel(state)), 127);
}

std::string TruncateUtf16(std::string_view text, int limit) {
  if (limit < 1) return std::string();
  const std::u16string units = Utf8ToUtf16(text);
  if (units.size() <= static_cast<size_t>(limit)) return std::string(text);
  if (limit == 1) return "…";
  // One unit is set aside for the ellipsis. With limit 4, "ab😀cd" has 6 units, so keep is 3; unit
  // 2 is the first half of the emoji, so keep drops to 2 and the result is "ab…". The early return
  // for limit 1 keeps the index below from going under zero.
  size_t keep = static_cast<size_t>(limit) - 1;
  if (HighSurrogate(units[keep - 1])) --keep;
  return Utf16ToUtf8(std::u16string_view(units).substr(0, keep)) + "…";
}

void CopyUtf16(std::span<char16_t> dest, std::string_view text) {
  if (dest.empty()) return;
  const std::u16string units = Utf8ToUtf16(text);
  // One place is reserved for the NUL: a destination of 4 units takes "abcdef" as "abc" and the
  // terminator. The empty check above keeps the subtraction from wrapping round.
  const size_t count = std::min(units.size(), dest.size() - 1);
  std::copy_n(units.begin(), count, dest.begin());
  dest[count] = u'\0';
}

std::vector<TrayMenuItem> TrayMenuItems(const TrayState& state) {
  auto command = [](Action action, std::string text) {
    // The menu id is the Action's numeric value, so a chosen id can be turned back into its
    // Action; labels and separators carry 0.
    return TrayMenuItem{kMenuString, static_cast<uint32_t>(action), std::move(text)};
  };
  return {
      {kMenuGrayed, 0, LocalLabel(state)},
      {kMenuGrayed, 0, HubLabel(state)},
      {kMenuGrayed, 0, RoleLabel(state)},
      {kMenuSeparator, 0, ""},
      command(Action::kOpen, "開啟 Lumenvale 視窗"),
      command(Action::kSwitchHub, "切換總機…"),
      command(Action::kResumeSearch, "恢復自動尋找"),
      {kMenuSeparator, 0, ""},
      command(Action::kStop, "停止並結束 Lumenvale"),
  };
}

void Tray::Update(const TrayState& state) {
  {
    std::lock_guard lock(published_mu_);
    published_ = state;
  }
  // The state is stored before the post, so whoever handles the message finds this state or a
  // newer one. The lock is already released here, so that Published is not held up by the post.
  // Without a window no message is sent, but the state stays stored.
  if (window_.load() != 0) Post(kTrayStateMessage, 0, 0);
}

std::optional<TrayState> Tray::Published() {
  std::lock_guard lock(published_mu_);
  return published_;
}

}  // namespace lv::desktop

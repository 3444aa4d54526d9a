/*
 * Picks the hub address for the launcher and moves a recorded local hub out of the way where
 * needed. Configured, rejoined and searched addresses all end in UseRemote, which stops that hub
 * before it hands out the address. Cancellation is tested again between the slow steps, so that a
 * stop arriving during one is answered as an error and not as a choice.
 */
#include "desktop/choice.h"

#include "base/format.h"
#include "base/log.h"
#include "desktop/edition.h"
#include "desktop/hubaddr.h"
#include "desktop/hubsearch.h"
#include "desktop/probe.h"
#include "desktop/startup.h"

namespace lv::desktop {
namespace {

std::string ConsoleOf(std::string_view addr) { return "http://" + std::string(addr) + "/"; }

HubChoice RemoteChoice(std::string_view addr) { return {std::string(addr), ConsoleOf(addr), false, false}; }

HubChoice LocalChoice(const LauncherEnvironment& env) {
  const std::string addr = env.local_hub_addr();
  return {addr, ConsoleOf(addr), true, false};
}

// Stops the hub this launcher recorded as its own, if any, and gives it up
// to three seconds to stop answering.
Error StopManagedLocalHub(const Context& ctx, const LauncherEnvironment& env, std::string_view data_dir,
                          std::string_view wrap) {
  // The cancellation test sits inside the ownership callback, directly before the stop, so a
  // start-up cancelled by then stops no program. `wrap` is a format whose %w takes the cause.
  Error err = env.with_managed_stop_ownership([&] {
    LV_TRY(StartupCancellationError(ctx));
    return env.stop_managed_one(data_dir, "hub");
  });
  if (err) return Errorf(wrap, err);
  WaitHubDownWithContext(ctx, ConsoleOf(env.local_hub_addr()), kHubDownLimit, env);
  return Error();
}

// The found hub once the local one is out of the way.
Result<HubChoice> UseRemote(const Context& ctx, const LauncherEnvironment& env, const Options& o,
                            std::string_view addr) {
  LV_TRY(StopManagedLocalHub(ctx, env, o.data_dir, "停止舊本機 Hub：%w"));
  // The wait for the old hub returns early, without an error, when `ctx` is done. Only this test
  // keeps a cancelled start-up from getting an address.
  LV_TRY(StartupCancellationError(ctx));
  return RemoteChoice(addr);
}

}  // namespace

void WaitHubDownWithContext(const Context& ctx, std::string_view base_url, Clock::duration limit,
                            const LauncherEnvironment& env) {
  const Clock::time_point start = Clock::now();
  // The limit is tested only between rounds, so a slow health check can overrun it. With 3 s and a
  // 100 ms pause there are at most about 30 checks.
  while (Clock::now() - start < limit) {
    if (ctx.Done()) return;
    if (!env.hub_healthy(ctx, base_url)) return;
    if (!SleepStartup(&ctx, kHubDownPoll)) return;
  }
}

Result<HubChoice> ChooseHubWithStartup(const Context& ctx, const DesktopStartupGate* gate, const Options& o,
                                       const LauncherEnvironment& env) {
  LV_TRY(StartupCancellationError(ctx));
  // Without a start-up gate the probes are not cancelled with the start-up.
  const Context& probe_ctx = gate != nullptr ? ctx : Context::Background();
  auto probe = [&](std::string_view addr) { return env.probe_hub(probe_ctx, addr); };
  const bool controller = IsControllerEdition();
  const std::string configured = controller ? std::string() : o.hub;

  if (!configured.empty()) {
    // The answer only decides what is logged; the configured address is used in each case.
    std::optional<HubInfo> info = probe(configured);
    if (info && info->version != kVersion) {
      log::Printf("提醒：指定的 Hub %s 版本 %s 與本機桌面 %s 不同，仍照指定連線", configured, info->version, kVersion);
    } else if (!info) {
      log::Printf("警告：指定的 Hub %s 目前連不上；Node 仍照指定連線並持續重試，不另開本機 Hub", configured);
    }
    return UseRemote(ctx, env, o, configured);
  }

  if (!controller) {
    std::string found;
    const std::string rejoin = NormalizeHubAddr(o.rejoin);
    if (!rejoin.empty() && probe(rejoin)) found = rejoin;
    if (found.empty()) {
      RemoteHub remote = FindRemoteHubWithContext(ctx, env);
      if (!remote.others.empty()) WarnMultipleHubs(env, remote.choice.addr, remote.others);
      if (remote.found) found = remote.choice.addr;
    }
    if (found.empty()) {
      // Finding nothing may also mean that a stop cut the search short. Without this test the user
      // would be told that the search goes on.
      LV_TRY(StartupCancellationError(ctx));
      log::Printf("被控版：還沒找到中控版的電腦，背景持續尋找中（不會自己開總機）");
      env.notify(
          "Lumenvale 正在尋找中控電腦",
          "請確認中控版的電腦已開機並在同一個網路。跨網段時，請從 Lumenvale 圖示的選單選「切換總機…」填入它的 IP。");
      HubChoice searching;
      searching.searching = true;
      return searching;
    }
    return UseRemote(ctx, env, o, found);
  }

  // A local hub of this version is reused untouched. One of another version is stopped if it is
  // the recorded one, and control then falls through to the start below, as it does when nothing
  // answers.
  if (std::optional<HubInfo> info = probe(env.local_hub_addr())) {
    if (info->version == kVersion) return LocalChoice(env);
    LV_TRY(StopManagedLocalHub(ctx, env, o.data_dir, "停止舊版本機 Hub：%w"));
  }
  LV_TRY(env.ensure_hub_with_startup(ctx, gate, o.data_dir, o.advertise));
  return LocalChoice(env);
}

}  // namespace lv::desktop

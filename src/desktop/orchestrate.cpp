/*
 * Brings up the local hub and the node by the same path: probe for a usable instance, stop the
 * recorded one, start a new one through the gate, then poll until it answers or the limit passes.
 * The stop comes before the start, and the ownership taken for it is given back before the gate is
 * entered. Cancellation is checked before the work, inside the stop and in each polling round. The
 * node path also reads node.json, which supplies the identity to ask the hub about and the hub the
 * node was last set to.
 */
#include "desktop/orchestrate.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "desktop/json_input.h"
#include "desktop/startup.h"
#include "platform/path.h"

namespace lv::desktop {
namespace {

std::string ConsoleOf(std::string_view addr) { return "http://" + std::string(addr) + "/"; }

// One string member of node.json, "" for anything else.
std::string NodeConfigString(std::string_view path, const char* key) {
  std::optional<std::string> text = ReadSmallFile(std::string(path), kNodeConfigLimit);
  if (!text) return {};
  // A file that is missing or does not parse gives the same "" as an absent member. The polling
  // loop relies on this: a node.json that is not complete yet simply means another round.
  Result<nlohmann::json> doc = ParseJson(*text, {.max_depth = kMaxJsonDepth});
  if (!doc.ok() || !doc->is_object()) return {};
  auto it = doc->find(key);
  if (it == doc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Stops the program recorded under `name`, unless the start-up was
// cancelled while waiting for the ownership.
Error StopStale(const Context& ctx, const LauncherEnvironment& env, std::string_view data_dir, std::string_view name) {
  return env.with_managed_stop_ownership([&] {
    LV_TRY(StartupCancellationError(ctx));
    return env.stop_managed_one(data_dir, name);
  });
}

// Starts a managed program inside the start-up gate (directly without one).
// A start the gate refused because of a stop is answered unchanged.
Error StartInGate(const DesktopStartupGate* gate, const LauncherEnvironment& env, std::string_view name,
                  std::string_view executable, const std::vector<std::string>& args, std::string_view data_dir,
                  std::string_view wrap) {
  // The lambda borrows the arguments by reference, so the step must finish before this call
  // returns.
  Error err = env.run_startup_step(gate, [&] { return env.start_managed(name, executable, args, data_dir); });
  // The stop error skips the wrapping so that it reaches the caller as a cancellation and not as a
  // failed start. `wrap` needs one %w for the remaining errors.
  if (!err || Is(err, kErrStartupCanceledByStop)) return err;
  return Errorf(wrap, err);
}

}  // namespace

std::vector<std::string> HubArgs(std::string_view data_dir, std::string_view advertise) {
  return {"-http", std::string(kHubListenArg), "-state", path::Join({data_dir, kHubStateFile}),
          "-addr", std::string(advertise)};
}

std::vector<std::string> NodeArgs(std::string_view data_dir, std::string_view hub_addr, std::string_view name,
                                  std::string_view ffmpeg) {
  // Each value is an element of its own, so a name with a space, such as the default one, stays a
  // single argument.
  std::vector<std::string> args = {
      "-config", path::Join({data_dir, kNodeConfigFile}), "-hub", std::string(hub_addr), "-name", std::string(name)};
  if (!ffmpeg.empty()) {
    args.push_back("-ffmpeg");
    args.push_back(std::string(ffmpeg));
  }
  return args;
}

Result<std::string> HubAdvertiseAddr(std::string_view advertise, const LauncherEnvironment& env) {
  // A configured address is passed on unchecked; the refusal below applies only to the automatic
  // choice.
  if (!advertise.empty()) return std::string(advertise);
  const net::IpAddress best = env.default_advertise();
  // 0.0.0.0 names no interface a node could reach either.
  if (best.v6 || best.IsLoopback() || best.IsUnspecified()) {
    return NewError("目前沒有可用的區網 IPv4，拒絕把本機 Hub 啟動成 127.0.0.1；請等網卡上線或設定 -advertise");
  }
  const std::string text = best.ToString();
  log::Printf("未指定 -advertise；本次本機 Hub 明確鎖定 %s。正式總機建議設定固定 IP／DHCP reservation", text);
  return text;
}

Error EnsureHubWithStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view data_dir,
                           std::string_view advertise, const LauncherEnvironment& env, const ReadinessWaits& waits) {
  LV_TRY(StartupCancellationError(ctx));
  // Without a start-up gate the health checks are not cancelled with the
  // start-up; the waits still are.
  const Context& check_ctx = gate != nullptr ? ctx : Context::Background();
  const std::string console = ConsoleOf(env.local_hub_addr());
  // A hub that already answers is accepted before `advertise` is looked at, so a changed advertise
  // setting has no effect on a hub that is reused.
  if (env.hub_healthy(check_ctx, console)) return Error();

  if (Error err = StopStale(ctx, env, data_dir, "hub")) {
    if (Is(err, kErrStartupCanceledByStop)) return err;
    return Errorf("舊 Hub 無法安全停止：%w", err);
  }
  // The old hub is already stopped here. If the executable or the address cannot be determined,
  // the function returns with no hub started in its place.
  LV_ASSIGN_OR_RETURN(const std::string executable, env.managed_executable("hub"));
  LV_ASSIGN_OR_RETURN(const std::string addr, HubAdvertiseAddr(advertise, env));
  LV_TRY(StartInGate(gate, env, "hub", executable, HubArgs(data_dir, addr), data_dir, "Hub 啟動失敗：%w"));

  const Clock::time_point start = Clock::now();
  // The limit is tested only between rounds: with 10 s and a 200 ms poll that is at most about 50
  // checks, and one begun at 9.9 s still counts if it succeeds later.
  while (Clock::now() - start < waits.limit) {
    LV_TRY(StartupCancellationError(ctx));
    if (env.hub_healthy(check_ctx, console)) return Error();
    if (!SleepStartup(&ctx, waits.hub_poll)) return kErrStartupCanceledByStop;
  }
  // The new hub keeps running, so if it answers late, the next call finds it in the first health
  // check and uses it.
  return Errorf("Hub 沒有在 10 秒內回應；請查看 %s", path::Join({data_dir, "hub.log"}));
}

NodeStartup EnsureNodeWithStartup(const Context& ctx, const DesktopStartupGate* gate, std::string_view data_dir,
                                  std::string_view ffmpeg, std::string_view hub_addr, std::string_view console,
                                  const LauncherEnvironment& env, const ReadinessWaits& waits) {
  auto fail = [](Error err) { return NodeStartup{false, std::move(err)}; };
  if (Error err = StartupCancellationError(ctx)) return fail(err);
  const Context& check_ctx = gate != nullptr ? ctx : Context::Background();
  const std::string config = path::Join({data_dir, kNodeConfigFile});

  const std::string id = ConfigID(config);
  if (!id.empty() && env.node_is_online(check_ctx, console, id) && ConfigHub(config) == hub_addr) {
    // A node of this identity already serves this hub; only the one this
    // launcher runs may be reused, and no second one is started beside a
    // node that is not ours.
    Result<bool> running = env.managed_process_running(data_dir, "node");
    // An error means the recorded process could not be judged. It ends the start-up here, because
    // going on could put a second node beside a live one.
    if (!running.ok()) return fail(running.error());
    if (*running) return {true, Error()};
    return fail(NewError(
        "Hub 顯示本機 Node 在線，但找不到可驗證的受管行程；為避免啟動兩份 Node，請先完整停止 Lumenvale 再重開"));
  }

  // From here on a recorded node is replaced even if it still runs, for example because it is set
  // to another hub.
  if (Error err = StopStale(ctx, env, data_dir, "node")) return fail(err);
  Result<std::string> executable = env.managed_executable("node");
  if (!executable.ok()) return fail(executable.error());
  std::string name = env.host_name();
  if (name.empty()) name = std::string(kDefaultNodeName);
  if (Error err = StartInGate(gate, env, "node", *executable, NodeArgs(data_dir, hub_addr, name, ffmpeg), data_dir,
                              "Node 啟動失敗：%w")) {
    return fail(err);
  }

  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < waits.limit) {
    if (Error err = StartupCancellationError(ctx)) return fail(err);
    // The node writes its identity when it first starts.
    const std::string current = ConfigID(config);
    if (!current.empty() && env.node_is_online(check_ctx, console, current)) return {true, Error()};
    if (!SleepStartup(&ctx, waits.node_poll)) return fail(kErrStartupCanceledByStop);
  }
  return fail(Errorf("Node 沒有在 10 秒內上線；請查看 %s", path::Join({data_dir, "node.log"})));
}

// Each call reads and parses the file afresh, so an id and a hub fetched one after the other can
// come from different states of the file.
std::string ConfigID(std::string_view path) { return NodeConfigString(path, "id"); }
std::string ConfigHub(std::string_view path) { return NodeConfigString(path, "hub"); }

}  // namespace lv::desktop

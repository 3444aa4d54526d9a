/*
 * Looks for a hub on other machines and settles on one. FindRemoteHubWithContext gathers addresses
 * from discovery replies, cut down by BoundCandidates, and from guesses based on the local
 * addresses; it sorts them, probes them in parallel through RunOnWorkers and lets PickHub choose.
 * The sort has to come before the probes, because the probe slots take their order from the list
 * and PickHub takes the first match. Warning about further hubs is left to the caller, through
 * RemoteHub::others.
 */
#include "desktop/hubsearch.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>

#include "base/format.h"
#include "base/log.h"
#include "desktop/edition.h"
#include "desktop/probe.h"
#include "discovery/discovery.h"

namespace lv::desktop {

std::vector<std::string> FallbackHubAddresses(const std::set<std::string>& local_set,
                                              const std::vector<net::IpAddress>& local) {
  std::vector<std::string> out;
  for (const net::IpAddress& ip : local) {
    if (!discovery::IsPrivateIPv4(ip)) continue;
    for (uint8_t last : {1, 2}) {
      const std::string guess = net::IpAddress::V4(ip.bytes[0], ip.bytes[1], ip.bytes[2], last).ToString();
      if (local_set.contains(guess)) continue;
      out.push_back(guess + ":" + std::string(kDefaultHubPort));
    }
  }
  return out;
}

void SortStringsUnique(std::vector<std::string>& list) {
  std::ranges::sort(list);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

void WarnMultipleHubs(const LauncherEnvironment& env, std::string_view chosen, const std::vector<std::string>& others) {
  std::string joined;
  for (const std::string& other : others) {
    if (!joined.empty()) joined += "、";
    joined += other;
  }
  if (chosen.empty()) {
    log::Printf("警告：區網內找到 Hub %s，但版本都與本機桌面 %s 不同，不會連線", joined, kVersion);
    return;
  }
  log::Printf("警告：區網內有多個 Hub。本機連 %s；另外還有 %s。教室可能分散在不同中控台，請用 -hub 明確指定。", chosen,
              joined);
  env.notify("Lumenvale 偵測到多個中控台",
             Sprintf("本機連到 %s，區網內另有 %s。若教室在中控台裡缺少，請用 -hub 指定同一個。", chosen, joined));
}

int PickHub(const std::vector<Probed>& probes) {
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].ok && probes[i].info.version == kVersion) return static_cast<int>(i);
  }
  // A second pass, so that an exact version late in the list still beats a compatible one ahead of
  // it.
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].ok && VersionCompatible(probes[i].info.version, kVersion)) return static_cast<int>(i);
  }
  return -1;
}

std::vector<discovery::Candidate> BoundCandidates(const std::vector<discovery::Candidate>& candidates,
                                                  const std::set<std::string>& local_set) {
  std::vector<discovery::Candidate> out;
  std::map<std::string, size_t> per_sender;
  for (const discovery::Candidate& candidate : candidates) {
    if (out.size() >= discovery::kMaxCandidates) break;
    // A hub on this computer is the local hub's business, never a remote
    // one found by discovery.
    if (local_set.contains(candidate.addr)) continue;
    // Counted by address alone, so replies naming different ports share one allowance.
    size_t& taken = per_sender[candidate.addr];
    if (taken >= discovery::kMaxRepliesPerSender) continue;
    ++taken;
    out.push_back(candidate);
  }
  return out;
}

std::optional<std::thread> StartWorkerThread(std::function<void()> work) {
  try {
    return std::thread(std::move(work));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

size_t RunOnWorkers(size_t count, size_t workers, const std::function<void(size_t)>& task, const WorkerStarter& start) {
  std::atomic<size_t> next{0};
  std::atomic<size_t> ran{0};
  auto work = [&] {
    // next++ hands each index to exactly one worker, and a free worker takes the next one, so a
    // slow task holds up only its own thread.
    for (size_t i = next++; i < count; i = next++) {
      task(i);
      ++ran;
    }
  };
  std::vector<std::thread> threads;
  const size_t wanted = std::min(count, workers);
  // Reserved ahead, so no push_back has to allocate while threads run: an exception there would
  // destroy joinable threads and end the process.
  threads.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    std::optional<std::thread> thread = start(work);
    if (!thread) break;  // the system is short of threads: make do with fewer
    threads.push_back(std::move(*thread));
  }
  // The workers hold references to this frame's locals, so it must not return before the join.
  for (std::thread& thread : threads) thread.join();
  return ran.load();
}

RemoteHub FindRemoteHubWithContext(const Context& ctx, const LauncherEnvironment& env) {
  std::vector<discovery::Candidate> candidates;
  {
    CancelSource search_limit(ctx, kSearchLimit);
    Result<std::vector<discovery::Candidate>> found =
        env.discover_hubs(search_limit.context(), discovery::kWindow, discovery::kPort);
    // A failed discovery is not fatal; the guessed addresses are still probed.
    if (found.ok()) candidates = std::move(found).value();
  }

  const std::vector<net::IpAddress> local = env.local_ipv4();
  std::set<std::string> local_set = {"127.0.0.1"};
  for (const net::IpAddress& ip : local) local_set.insert(ip.ToString());

  std::vector<std::string> addresses;
  for (const discovery::Candidate& candidate : BoundCandidates(candidates, local_set)) {
    addresses.push_back(net::JoinHostPort(candidate.addr, std::to_string(candidate.port)));
  }
  for (std::string& guess : env.fallback_hub_addresses(local_set, local)) addresses.push_back(std::move(guess));
  SortStringsUnique(addresses);

  // A probe that no worker ran stays a failed one (ok false).
  std::vector<Probed> probes(addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) probes[i].addr = addresses[i];
  RunOnWorkers(probes.size(), kProbeWorkers, [&](size_t i) {
    Probed& slot = probes[i];
    if (std::optional<HubInfo> info = env.probe_hub(ctx, slot.addr)) {
      slot.info = std::move(*info);
      slot.ok = true;
    }
  });
  // A cancelled search reports nothing, even when some probes had answered.
  if (ctx.Done()) return {};

  RemoteHub out;
  const int chosen = PickHub(probes);
  if (chosen >= 0) {
    out.found = true;
    out.choice.addr = probes[static_cast<size_t>(chosen)].addr;
    out.choice.console = "http://" + out.choice.addr + "/";
  }
  for (const Probed& p : probes) {
    // With no hub chosen the address is empty, so every hub that answered lands here.
    if (p.ok && p.addr != out.choice.addr) out.others.push_back(Sprintf("%s（%s）", p.addr, p.info.version));
  }
  return out;
}

}  // namespace lv::desktop

// Finding a hub elsewhere on the network: LAN discovery plus guessed
// addresses, probed in parallel, the exact version preferred.
//
// Whatever the replies hold, a search costs a bounded amount: at most
// discovery::kMaxRepliesPerSender candidates from one address and
// discovery::kMaxCandidates in all, probed by at most kProbeWorkers threads.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "desktop/environment.h"
#include "desktop/hubinfo.h"
#include "platform/net.h"

namespace lv::desktop {

inline constexpr std::chrono::milliseconds kSearchLimit{1800};
inline constexpr size_t kProbeWorkers = 8;

// For every private IPv4 address among `local`, the addresses .1 and .2 of
// its /24 with ":39100", leaving out those in `local_set`.
std::vector<std::string> FallbackHubAddresses(const std::set<std::string>& local_set,
                                              const std::vector<net::IpAddress>& local);

// Sorts in byte order and removes repeats, in place.
void SortStringsUnique(std::vector<std::string>& list);

// Tells the user about the other hubs (each "address（version）"), or logs
// that none of them has a usable version when `chosen` is empty.
void WarnMultipleHubs(const LauncherEnvironment& env, std::string_view chosen, const std::vector<std::string>& others);

// One probe result of the search.
struct Probed {
  std::string addr;
  HubInfo info;
  bool ok = false;
};

// The picking rule on probes in list order: the first with exactly this
// launcher's version, else the first with a compatible one. Index into
// `probes`, or -1.
int PickHub(const std::vector<Probed>& probes);

struct RemoteHub {
  HubChoice choice;
  bool found = false;
  // The other hubs that answered, each "address（version）", sorted: for
  // WarnMultipleHubs, which the caller shows as often as it sees fit.
  std::vector<std::string> others;
};
RemoteHub FindRemoteHubWithContext(const Context& ctx, const LauncherEnvironment& env);

// The discovered candidates worth probing, in the given order: none from
// this computer's own addresses (`local_set`), at most
// discovery::kMaxRepliesPerSender from one address, discovery::kMaxCandidates
// in all.
std::vector<discovery::Candidate> BoundCandidates(const std::vector<discovery::Candidate>& candidates,
                                                  const std::set<std::string>& local_set);

// Starts a thread running `work`; nullopt when the system refuses one.
using WorkerStarter = std::function<std::optional<std::thread>(std::function<void()> work)>;
std::optional<std::thread> StartWorkerThread(std::function<void()> work);

// Runs task(0) .. task(count - 1) on at most `workers` threads made by
// `start`, and returns once all of them have finished. A thread the system
// refuses is one worker fewer; when none starts, no task runs, which the
// caller's results show as failures. The number of tasks run.
size_t RunOnWorkers(size_t count, size_t workers, const std::function<void(size_t)>& task,
                    const WorkerStarter& start = StartWorkerThread);

}  // namespace lv::desktop

// The launcher's environment: every operation of the launcher that reaches
// processes, the network or the user, gathered in one struct that is passed
// in, so that a test builds one with fakes and the program builds the real
// one once (DefaultLauncherEnvironment). The parts that are not in this build
// yet answer honestly in the default instead of pretending; they are filled
// here when they come.
//
// The operations may be called from several threads at once (the hub search
// probes in parallel); a fake must allow that.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/hubinfo.h"
#include "discovery/discovery.h"
#include "platform/net.h"

namespace lv::desktop {

class DesktopStartupGate;

inline constexpr std::string_view kLocalHubAddr = "127.0.0.1:39100";

// A process id as the operating system hands it out (a DWORD on Windows).
using Pid = uint32_t;

struct LauncherEnvironment {
  // The address of the hub this launcher runs on this computer.
  std::function<std::string()> local_hub_addr;

  // Runs `op` while holding the managed-stop ownership, which serialises
  // every stop of managed programs.
  std::function<Error(const std::function<Error()>& op)> with_managed_stop_ownership;
  // Stops the managed program recorded under `name` ("hub", "node") in the
  // data folder; no error when nothing is recorded.
  std::function<Error(std::string_view data_dir, std::string_view name)> stop_managed_one;
  // Starts the managed program `name` ("hub", "node") detached, its output
  // appended to "<name>.log" and its id recorded in "<name>.pid" in the data
  // folder (StartManaged).
  std::function<Error(std::string_view name, std::string_view executable, const std::vector<std::string>& args,
                      std::string_view data_dir)>
      start_managed;
  // Writes a PID file whole ("<id>\n", owner only); StartManaged's own write.
  std::function<Error(std::string_view path, std::string_view content)> write_pid_file;
  // Stops the process tree of `pid` once it is proven to run `executable`
  // (exact path); kErrManagedProcessGone when it no longer exists.
  std::function<Error(Pid pid, std::string_view executable)> stop_pid;
  // Whether `pid` is alive and runs `executable` (exact path).
  std::function<bool(Pid pid, std::string_view executable)> managed_pid_matches;
  // The live processes that run one of `executables` (exact path), except
  // `exclude`; and the live children of `parent` that run `executable`.
  std::function<Result<std::vector<Pid>>(const std::vector<std::string>& executables, Pid exclude)>
      managed_executable_pids;
  std::function<Result<std::vector<Pid>>(Pid parent, std::string_view executable)> managed_child_executable_pids;
  // Sends one command line to the control port at `addr`: whether somebody
  // listens there (owned), and the error of the exchange.
  std::function<std::pair<bool, Error>(std::string_view addr, std::string_view command)>
      send_desktop_command_with_ownership;
  // Listens on `addr` (TCP over IPv4).
  std::function<Result<net::TcpListener>(std::string_view addr)> listen_tcp;

  // Makes sure a local hub answers at the local address, starting one when
  // needed.
  std::function<Error(const Context& ctx, const DesktopStartupGate* gate, std::string_view data_dir,
                      std::string_view advertise)>
      ensure_hub_with_startup;
  // The executable of a managed program: "lumenvale-" + name beside the
  // launcher.
  std::function<Result<std::string>(std::string_view name)> managed_executable;
  // Whether the process recorded for `name` is alive and runs its managed
  // executable; an error for a PID file that cannot be trusted.
  std::function<Result<bool>(std::string_view data_dir, std::string_view name)> managed_process_running;
  // Runs one start-up step inside the start-up gate (directly when `gate` is
  // null): kErrStartupCanceledByStop without running it once a stop was
  // requested.
  std::function<Error(const DesktopStartupGate* gate, const std::function<Error()>& step)> run_startup_step;
  // The computer's host name as the system reports it ("" when unknown).
  std::function<std::string()> host_name;

  // GET /api/info of the hub at "host:port" (ProbeHubWithContext).
  std::function<std::optional<HubInfo>(const Context& ctx, std::string_view host_port)> probe_hub;
  // The hub health check (waiting for an old hub to go down).
  std::function<bool(const Context& ctx, std::string_view base_url)> hub_healthy;
  // Whether the hub at `base_url` reports the node `node_id` on line
  // (NodeIsOnlineWithContext).
  std::function<bool(const Context& ctx, std::string_view base_url, std::string_view node_id)> node_is_online;
  // The address a local hub advertises when none is configured.
  std::function<net::IpAddress()> default_advertise;

  // The remote search's view of the network: the LAN discovery, this
  // computer's IPv4 addresses, and the addresses guessed for a hub that
  // does not answer discovery (from the addresses to leave out and this
  // computer's IPv4 addresses).
  std::function<Result<std::vector<discovery::Candidate>>(const Context& ctx, Clock::duration window, int port)>
      discover_hubs;
  std::function<std::vector<net::IpAddress>()> local_ipv4;
  std::function<std::vector<std::string>(const std::set<std::string>& local_set,
                                         const std::vector<net::IpAddress>& local)>
      fallback_hub_addresses;

  // A short message to the user that the caller does not wait for.
  std::function<void(std::string_view title, std::string_view text)> notify;
  // A message box the caller waits for (the start-up failure report).
  std::function<void(std::string_view title, std::string_view text)> show_message;

  // The hub's web console in a window of its own (OpenConsole), and an
  // address in the default browser (OpenBrowser); neither waits.
  std::function<Error(std::string_view url)> open_console;
  std::function<Error(std::string_view url)> open_browser;
  // Asks the user for a hub address, showing `current`; nothing when the
  // prompt was cancelled, left empty or failed, or when `ctx` ended it
  // (PromptHub).
  std::function<std::optional<std::string>(const Context& ctx, std::string_view current)> prompt_hub;
  // The FFmpeg to hand to the node; "" when there is none (FindFFmpeg).
  std::function<std::string()> find_ffmpeg;
  // Whether "host:port" is this computer (discovery::LocalAddress), and the
  // name this computer shows (discovery::LocalComputerName).
  std::function<bool(std::string_view endpoint)> local_address;
  std::function<std::string()> local_computer_name;
  // Starts a fresh copy of this launcher that takes over from this one
  // (StartReplacement); does not wait for it.
  std::function<Error(std::string_view data_dir, std::string_view rejoin)> start_replacement;

  // The installer's firewall runs and the stop command, each answering the
  // error that ends the run with exit status 1.
  std::function<Error()> install_firewall_rules;
  std::function<Error()> remove_firewall_rules;
  std::function<Error(std::string_view data_dir)> stop_command;
};

// The real operations of this build.
LauncherEnvironment DefaultLauncherEnvironment();

// The error of an operation that belongs to a part of the launcher not in
// this build.
Error NotBuiltError(std::string_view what);

}  // namespace lv::desktop

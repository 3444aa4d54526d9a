// Loopback peers for the control-port and stop tests: a free port, a raw
// client that sends exact bytes, a one-shot server with a canned reply, and
// a fake launcher environment whose process enumeration is a table.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/control.h"
#include "desktop/environment.h"
#include "platform/net.h"

namespace lv::desktop::testing {

// An address on loopback that nobody listened on a moment ago (never the
// real control port, so a running launcher is never disturbed).
inline std::string FreeLoopbackAddr() {
  Result<net::TcpListener> probe = net::TcpListener::Listen("127.0.0.1:0");
  if (!probe.ok()) {
    ADD_FAILURE() << probe.error().message();
    return "127.0.0.1:1";
  }
  std::string addr = probe->LocalEndpoint().ToString();
  probe->Close();
  return addr;
}

// Sends `bytes` (half-closing afterwards when asked) and reads whatever
// comes back until the peer closes, within `limit`.
inline std::string RawExchange(const std::string& addr, std::string_view bytes, bool half_close = false,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  Result<net::TcpStream> dialed = net::TcpStream::Dial(Context::Background(), addr, std::chrono::seconds(2));
  if (!dialed.ok()) {
    ADD_FAILURE() << dialed.error().message();
    return "";
  }
  net::TcpStream conn = std::move(dialed).value();
  conn.SetReadDeadline(Clock::now() + limit);
  conn.SetWriteDeadline(Clock::now() + limit);
  (void)conn.WriteAll(bytes);
  if (half_close) (void)conn.CloseWrite();
  std::string reply;
  uint8_t buffer[256];
  while (reply.size() < 4096) {
    Result<size_t> got = conn.Read(buffer);
    if (!got.ok() || *got == 0) break;
    reply.append(reinterpret_cast<const char*>(buffer), *got);
  }
  return reply;
}

// Accepts one connection, reads one line (what arrived is kept), writes
// `reply` and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) {
    Result<net::TcpListener> listener = net::TcpListener::Listen("127.0.0.1:0");
    if (!listener.ok()) {
      ADD_FAILURE() << listener.error().message();
      return;
    }
    listener_ = std::move(listener).value();
    addr_ = listener_.LocalEndpoint().ToString();
    thread_ = std::thread([this, reply = std::move(reply)] {
      Result<net::TcpStream> accepted = listener_.Accept();
      if (!accepted.ok()) return;
      accepted->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
      LineRead line = ReadLineLimited(*accepted, 256);
      {
        std::lock_guard lock(mu_);
        received_ = line.bytes;
      }
      (void)accepted->WriteAll(reply);
      accepted->Close();
    });
  }
  ~OneShotServer() {
    listener_.Close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& addr() const { return addr_; }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  net::TcpListener listener_;
  std::string addr_;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

// Process enumeration by table: the processes "running" each executable.
// Everything else of the environment is real or inert.
class FakeProcesses {
 public:
  void Set(const std::string& executable, std::vector<Pid> pids) {
    std::lock_guard lock(mu_);
    running_[executable] = std::move(pids);
  }
  void Fail(Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  // The executables of every enumeration, in order.
  std::vector<std::vector<std::string>> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

  LauncherEnvironment Environment() {
    LauncherEnvironment env;
    env.managed_executable_pids = [this](const std::vector<std::string>& executables,
                                         Pid exclude) -> Result<std::vector<Pid>> {
      std::lock_guard lock(mu_);
      asked_.push_back(executables);
      if (failure_) return failure_;
      std::vector<Pid> found;
      for (const std::string& executable : executables) {
        auto it = running_.find(executable);
        if (it == running_.end()) continue;
        for (Pid pid : it->second) {
          if (pid != exclude) found.push_back(pid);
        }
      }
      return found;
    };
    env.with_managed_stop_ownership = [this](const std::function<Error()>& op) {
      std::lock_guard lock(stop_mu_);
      return op();
    };
    env.stop_managed_one = [](std::string_view, std::string_view) { return Error(); };
    env.send_desktop_command_with_ownership = SendDesktopCommandWithOwnershipAt;
    env.listen_tcp = [](std::string_view addr) { return net::TcpListener::Listen(addr); };
    env.notify = [](std::string_view, std::string_view) {};
    return env;
  }

 private:
  std::mutex mu_, stop_mu_;
  std::map<std::string, std::vector<Pid>> running_;
  Error failure_;
  std::vector<std::vector<std::string>> asked_;
};

// Polls `condition` every few milliseconds for at most `limit`.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lv::desktop::testing

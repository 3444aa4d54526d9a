/*
 * Implements both ends of the launcher's control port: claiming it, serving commands on it and
 * sending them to it. Claiming yields a bound listener; the serving loop gives each connection it
 * admits a thread, which reads a line, maps it to an action and runs the two hooks around the
 * reply. The sending functions all end in SendDesktopCommandWithOwnershipAt. ReadLineLimited is
 * shared by server, client and ServeLineExchanges, a sequential loop for one-line exchanges that
 * starts no threads.
 */
#include "desktop/control.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "desktop/instance_files.h"

namespace lv::desktop {
namespace {

using namespace std::chrono_literals;

const Error kErrNotControlPort = NewError("39102 不是 Lumenvale 桌面控制埠");

// A connection task, and whether it has ended (then the accepting loop
// joins it).
struct TaskSlot {
  std::thread thread;
  // Shared by the slot and its thread: the slot moves about in the vector, so the thread cannot
  // point into it.
  std::shared_ptr<std::atomic<bool>> done;
};

// Partitions the running tasks to the front, then joins and erases the rest. With `all` the
// predicate is false for each task, so running ones are joined too and the call blocks until they
// end.
void JoinFinished(std::vector<TaskSlot>& tasks, bool all) {
  auto finished =
      std::partition(tasks.begin(), tasks.end(), [&](const TaskSlot& task) { return !all && !task.done->load(); });
  for (auto it = finished; it != tasks.end(); ++it) it->thread.join();
  tasks.erase(finished, tasks.end());
}

}  // namespace

LineRead ReadLineLimited(net::TcpStream& conn, size_t limit) {
  LineRead line;
  std::array<uint8_t, 64> buffer;
  while (line.bytes.size() < limit) {
    // Asks for no more than is left of the limit: with a limit of 100, a full first read of 64
    // bytes leaves 36 for the second.
    const size_t want = std::min(buffer.size(), limit - line.bytes.size());
    Result<size_t> got = conn.Read(std::span<uint8_t>(buffer.data(), want));
    if (!got.ok()) {
      line.err = got.error();
      return line;
    }
    if (*got == 0) {
      line.err = line.bytes.empty() ? kErrEndOfStream : kErrUnexpectedEndOfStream;
      return line;
    }
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    const auto* end = begin + *got;
    const auto* feed = std::find(begin, end, '\n');
    if (feed != end) {
      // Bytes after the line feed belong to nobody: one command per
      // connection.
      line.bytes.append(begin, feed + 1);
      return line;
    }
    line.bytes.append(begin, end);
  }
  // The limit came before a line feed, as if the stream had ended there.
  line.err = kErrUnexpectedEndOfStream;
  return line;
}

void ServeLineExchanges(net::TcpListener& listener, Clock::duration limit, size_t line_limit,
                        const std::function<std::string_view(const LineRead& line)>& answer) {
  while (true) {
    Result<net::TcpStream> accepted = listener.Accept();
    if (!accepted.ok()) {
      if (Is(accepted.error(), net::kErrClosed)) return;
      std::this_thread::sleep_for(10ms);
      continue;
    }
    net::TcpStream conn = std::move(accepted).value();
    // One absolute deadline covers the read and the reply, so a client that trickles bytes cannot
    // extend its turn.
    const Clock::time_point deadline = Clock::now() + limit;
    conn.SetReadDeadline(deadline);
    conn.SetWriteDeadline(deadline);
    // The LineRead is a temporary that is gone after this statement, so `answer` must not return a
    // view into it.
    const std::string_view reply = answer(ReadLineLimited(conn, line_limit));
    if (!reply.empty()) (void)conn.WriteAll(reply);
    conn.Close();
  }
}

Action DesktopCommandAction(std::string_view command) {
  if (command == "open") return Action::kOpen;
  if (command == "stop") return Action::kStop;
  if (command == "reload") return Action::kReload;
  return Action::kNone;
}

Result<DesktopInstanceClaim> AcquireDesktopInstanceAt(std::string_view addr, bool wait, Clock::duration limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (true) {
    Result<net::TcpListener> listener = net::TcpListener::Listen(addr);
    if (listener.ok()) return DesktopInstanceClaim{std::move(listener).value(), false};
    if (!wait) return DesktopInstanceClaim{std::nullopt, true};
    // Checked after a failed attempt, so even a zero limit tries once. With 8 s and a retry of 120
    // ms, instant failures come at 0, 120 and so on to 7920 and 8040 ms, and the last one gives
    // up.
    if (Clock::now() > deadline) return Errorf("等待舊的 Lumenvale 圖示結束逾時：%w", listener.error());
    std::this_thread::sleep_for(kDesktopAcquireRetry);
  }
}

Result<DesktopInstanceClaim> AcquireDesktopInstance(bool wait) {
  return AcquireDesktopInstanceAt(kDesktopControlAddr, wait, kDesktopAcquireLimit);
}

Result<DesktopLaunch> AcquireDesktopLaunch(std::string_view data_dir, bool replace,
                                           const AcquireDesktopInstanceFn& acquire) {
  DesktopLaunch launch;
  if (replace) {
    // Asked before acquiring, so that a replacement already told to stop does not wait for the
    // port first.
    Result<bool> requested = DesktopStopRequested(data_dir);
    if (!requested.ok()) return Errorf("replacement 啟動前檢查失敗：%w", requested.error());
    if (*requested) {
      launch.stop_requested = true;
      return launch;
    }
  }
  LV_ASSIGN_OR_RETURN(DesktopInstanceClaim claim, acquire(replace));
  launch.busy = claim.busy;
  launch.listener = std::move(claim.listener);
  if (launch.busy || !replace || !launch.listener) return launch;
  // The stop may have been asked for while the replacement waited.
  Result<bool> requested = DesktopStopRequested(data_dir);
  if (!requested.ok()) {
    launch.listener->Close();
    return Errorf("replacement 取得控制埠後檢查失敗：%w", requested.error());
  }
  if (*requested) {
    launch.listener->Close();
    return DesktopLaunch{std::nullopt, false, true};
  }
  return launch;
}

void ServeDesktopInstanceWithHooks(net::TcpListener& listener, const DesktopActionHook& prepare,
                                   const DesktopActionHook& handle) {
  std::vector<TaskSlot> tasks;
  auto backoff = 5ms;
  while (true) {
    Result<net::TcpStream> accepted = listener.Accept();
    if (!accepted.ok()) {
      if (Is(accepted.error(), net::kErrClosed)) break;
      // Running out of descriptors or an aborted handshake: keep the port.
      std::this_thread::sleep_for(backoff);
      // Successive failures wait 5, 10, 20 and so on to 640 ms, then 1 s; an accepted connection
      // resets the wait to 5 ms.
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    net::TcpStream conn = std::move(accepted).value();
    // Ended tasks are joined before the count, so they do not use up places under the limit.
    JoinFinished(tasks, false);
    if (tasks.size() >= kMaxDesktopControlTasks || !conn.RemoteEndpoint().ip.IsLoopback()) {
      conn.Close();
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds the hooks by reference, which works because this function joins its tasks
    // before it returns.
    std::thread thread([conn = std::move(conn), done, &prepare, &handle]() mutable {
      HandleDesktopInstanceConnectionWithHooks(std::move(conn), prepare, handle);
      done->store(true);
    });
    tasks.push_back(TaskSlot{std::move(thread), std::move(done)});
  }
  JoinFinished(tasks, true);
}

void HandleDesktopInstanceConnectionWithHooks(net::TcpStream conn, const DesktopActionHook& prepare,
                                              const DesktopActionHook& handle) {
  const Clock::time_point deadline = Clock::now() + kDesktopExchangeLimit;
  conn.SetReadDeadline(deadline);
  conn.SetWriteDeadline(deadline);
  // A read error ends the line where it is: a command whose sender closed
  // its side without a line feed still counts.
  const LineRead line = ReadLineLimited(conn, kDesktopCommandLimit);
  // The line still has its line feed here; it must go before the exact comparison.
  const Action action = DesktopCommandAction(TrimSpace(line.bytes));
  if (action == Action::kNone) {
    conn.Close();
    return;
  }
  if (prepare) prepare(action);
  const bool replied = !conn.WriteAll(kDesktopControlReply);
  // A prepared stop is carried out even when its sender is gone: the
  // preparation already committed the instance to it.
  if (handle && (replied || (prepare && action == Action::kStop))) handle(action);
  // The client below does not wait for this close: its ReadLineLimited returns at the reply's line
  // feed.
  conn.Close();
}

std::pair<bool, Error> SendDesktopCommandWithOwnershipAt(std::string_view addr, std::string_view command) {
  Result<net::TcpStream> dialed = net::TcpStream::Dial(Context::Background(), addr, kDesktopConnectLimit);
  if (!dialed.ok()) return {false, dialed.error()};
  net::TcpStream conn = std::move(dialed).value();
  const Clock::time_point deadline = Clock::now() + kDesktopExchangeLimit;
  conn.SetReadDeadline(deadline);
  conn.SetWriteDeadline(deadline);
  // From here on the connection was made, so a failure is reported with the owned flag true.
  if (Error err = conn.WriteAll(std::string(command) + "\n")) return {true, err};
  const LineRead reply = ReadLineLimited(conn, kDesktopReplyLimit);
  conn.Close();
  if (reply.err) return {true, reply.err};
  // Compares the line feed too, which ReadLineLimited leaves in `bytes`.
  if (reply.bytes != kDesktopControlReply) return {true, kErrNotControlPort};
  return {true, Error()};
}

Error SendDesktopCommandAt(std::string_view addr, std::string_view command) {
  return SendDesktopCommandWithOwnershipAt(addr, command).second;
}

Error SendDesktopCommand(std::string_view command) { return SendDesktopCommandAt(kDesktopControlAddr, command); }

}  // namespace lv::desktop

/*
 * Keeps the launcher's process id, its stop marker and the stop helpers' registrations as files in
 * a data folder that separate processes share. ClaimDesktopPID first lets DesktopPIDOwnerRunning
 * clear a stale id, then writes its own, which ReleaseDesktopPID later takes away.
 * RegisterDesktopStopHelper opens a loopback listener, starts a thread that answers a random
 * token, and publishes the registration last. IsRegisteredDesktopStopHelper reads that file,
 * checks each field and then puts the token to the listener.
 */
#include "desktop/instance_files.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/local_time.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "desktop/control.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::desktop {

using instance_files_detail::ReadSharedFile;
using instance_files_detail::TransientRegistrationError;
using instance_files_detail::WriteNewSyncedFile;
using instance_files_detail::WriteStep;

namespace {

using namespace std::chrono_literals;

// A PID file holds a number and a line feed; anything longer is not one.
constexpr size_t kPidFileLimit = 64;
// A token line of a stop helper: 32 digits and a line feed, with room for
// a sender that adds a carriage return or blanks.
constexpr size_t kTokenLineLimit = 128;
constexpr size_t kTokenBytes = 16;

// Reads at most `limit` bytes; a longer file comes back one byte longer
// than `limit`, so the caller can tell.
Result<std::string> ReadBounded(std::string_view path, size_t limit) { return ReadSharedFile(path, limit + 1); }

// `op` again while it fails with a transient sharing or access error.
template <class Op>
auto RetryTransient(Op op) -> decltype(op()) {
  // With 21 attempts 25 ms apart, the waits add up to 20 * 25 = 500 ms at most, and the last
  // failure is returned without a further sleep. The calling thread is blocked meanwhile.
  for (int attempt = 1;; ++attempt) {
    auto outcome = op();
    Error err;
    if constexpr (std::is_same_v<decltype(outcome), Error>) {
      err = outcome;
    } else {
      err = outcome.error();
    }
    if (!err || !TransientRegistrationError(err) || attempt >= kRegistrationAttempts) return outcome;
    std::this_thread::sleep_for(kRegistrationRetry);
  }
}

Error PublishDesktopStopHelperRegistration(const std::string& temporary, const std::string& final_path) {
  return RetryTransient([&] { return fs::Rename(temporary, final_path); });
}

// "does not exist" comes back as it is; the caller decides what it means.
Error RemoveDesktopStopHelperRegistration(const std::string& path) {
  return RetryTransient([&] { return fs::Remove(path); });
}

Result<std::string> ReadDesktopStopHelperRegistration(const std::string& path) {
  return RetryTransient([&] { return ReadBounded(path, kStopHelperRegistrationLimit); });
}

std::string HexLower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Hexadecimal text of either case as bytes; nothing for anything else.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // "a7" becomes 10 * 16 + 7 = 167. Empty text yields an empty vector, not nullopt, so a caller
  // that needs a certain length must check it.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Error WriteDesktopStopHelperRegistration(const std::string& final_path,
                                         const DesktopStopHelperRegistration& registration) {
  uint8_t salt[8] = {};
  if (Error err = sys::RandomBytes(salt)) return Errorf("建立停止工具臨時登記：%w", err);
  // The random name keeps concurrent writers apart. The file lies in the target's own folder, so
  // publishing is a plain rename, and the final name appears only once the content is written,
  // synced and closed.
  const std::string temporary = path::Join({path::Dir(final_path), ".desktop-stop-helper-" + HexLower(salt)});
  // After a successful publication nothing is left under this name.
  ScopeGuard remove_temporary = [&] { (void)fs::Remove(temporary); };
  WriteStep failed = WriteStep::kCreate;
  if (Error err = WriteNewSyncedFile(temporary, EncodeDesktopStopHelperRegistration(registration), &failed)) {
    switch (failed) {
      case WriteStep::kCreate: return Errorf("建立停止工具臨時登記：%w", err);
      case WriteStep::kMode: return Errorf("設定停止工具登記權限：%w", err);
      case WriteStep::kWrite: return Errorf("寫入停止工具登記：%w", err);
      case WriteStep::kSync: return Errorf("同步停止工具登記：%w", err);
      case WriteStep::kClose: return Errorf("關閉停止工具登記：%w", err);
    }
  }
  if (Error err = PublishDesktopStopHelperRegistration(temporary, final_path)) {
    return Errorf("發布停止工具登記：%w", err);
  }
  return Error();
}

// One exchange at a time, each bounded: a silent client delays the next
// one by half a second at most.
void ServeDesktopStopHelper(net::TcpListener& listener, const std::string& token) {
  ServeLineExchanges(listener, kStopHelperExchangeLimit, kTokenLineLimit, [&](const LineRead& line) {
    // A read error and a wrong token get the same empty answer, so the client learns only that it
    // has no "ok". Trimming lets a line ending in a carriage return match.
    return !line.err && TrimSpace(line.bytes) == token ? std::string_view("ok\n") : std::string_view();
  });
}

std::string RFC3339NanoNow() {
  const auto now = std::chrono::system_clock::now();
  const LocalTime local = ToLocalTime(now);
  const auto since = now.time_since_epoch();
  const int64_t nanos =
      (std::chrono::duration_cast<std::chrono::nanoseconds>(since) - std::chrono::floor<std::chrono::seconds>(since))
          .count();
  std::string fraction;
  // 5 ms is "005000000" and becomes ".005"; a whole second gets no fraction at all.
  if (nanos != 0) fraction = "." + std::string(TrimRightAll(Sprintf("%09d", nanos), '0'));
  std::string stamp = FormatRfc3339(local);  // ...T11:19:20+08:00 or ...Z
  // Index 19 is the end of "YYYY-MM-DDThh:mm:ss"; the zone follows it.
  return stamp.insert(19, fraction);
}

}  // namespace

std::string DesktopPIDPath(std::string_view data_dir) { return path::Join({data_dir, "desktop.pid"}); }

Result<bool> DesktopPIDOwnerRunning(const LauncherEnvironment& env, std::string_view data_dir) {
  const std::string file = DesktopPIDPath(data_dir);
  Result<std::string> content = ReadBounded(file, kPidFileLimit);
  if (!content.ok()) {
    if (Is(content.error(), fs::kErrNotExist)) return false;
    return Errorf("讀取 Desktop PID 檔：%w", content.error());
  }
  Result<std::string> self = sys::ExecutablePath();
  if (!self.ok()) return Errorf("解析 Desktop 執行檔：%w", self.error());
  // A number alone proves nothing, since the system reuses process ids; it must belong to a
  // process running this same executable. A failed listing returns before the deletion below, so
  // the file goes only on positive evidence.
  Result<std::vector<Pid>> owners = env.managed_executable_pids({*self}, OwnPid());
  if (!owners.ok()) return Errorf("檢查 Desktop PID owner：%w", owners.error());
  // A file over 64 bytes comes back as 65 and counts as no process id, which makes it stale here.
  const std::optional<Pid> recorded = content->size() <= kPidFileLimit ? ParsePidFileContent(*content)
                                                                       : std::optional<Pid>();
  if (recorded && std::find(owners->begin(), owners->end(), *recorded) != owners->end()) return true;
  // No launcher from this path runs under that number: the file is stale.
  if (Error err = fs::Remove(file); err && !Is(err, fs::kErrNotExist)) {
    return Errorf("清除已確認失效的 Desktop PID 檔：%w", err);
  }
  return false;
}

Error ClaimDesktopPID(const LauncherEnvironment& env, std::string_view data_dir) {
  // The check also deletes a stale file, and when it fails nothing is written.
  LV_ASSIGN_OR_RETURN(bool running, DesktopPIDOwnerRunning(env, data_dir));
  if (running) return NewError("控制埠雖可用，但 desktop.pid 的 exact-path owner 仍在；為避免重複啟動，已保留現場");
  // Replaced whole, never truncated first: a stop command that reads it
  // meanwhile finds the old id or the new one, never an empty file that it
  // would take for stale and delete.
  if (Error err = fs::WriteFileAtomic(DesktopPIDPath(data_dir), Sprintf("%d\n", OwnPid()), fs::Access::kOwnerOnly)) {
    return Errorf("寫入 Desktop PID 檔：%w", err);
  }
  return Error();
}

Error ReleaseDesktopPID(std::string_view data_dir) {
  const std::string file = DesktopPIDPath(data_dir);
  Result<std::string> content = ReadBounded(file, kPidFileLimit);
  if (!content.ok()) return Is(content.error(), fs::kErrNotExist) ? Error() : content.error();
  const std::optional<Pid> recorded = content->size() <= kPidFileLimit ? ParsePidFileContent(*content)
                                                                       : std::optional<Pid>();
  // Stricter than the owner check: content that is no process id is kept here, not deleted,
  // because only the own id shows that the file belongs to this process.
  if (!recorded || *recorded != OwnPid()) {
    return Errorf("Desktop PID 檔不是目前程序（內容 %q）；為避免刪除別人的證據，已保留", TrimSpace(*content));
  }
  if (Error err = fs::Remove(file); err && !Is(err, fs::kErrNotExist)) return err;
  return Error();
}

std::string DesktopStopMarkerPath(std::string_view data_dir) {
  return path::Join({data_dir, "desktop.stop-requested"});
}

Error WriteDesktopStopRequest(std::string_view data_dir) {
  // DesktopStopRequested goes by the file's existence and never reads the time, so an empty or
  // damaged marker counts as a request too.
  if (Error err = fs::WriteFile(DesktopStopMarkerPath(data_dir), RFC3339NanoNow() + "\n", fs::Access::kOwnerOnly)) {
    return Errorf("寫入 Lumenvale 停止標記：%w", err);
  }
  return Error();
}

Result<bool> DesktopStopRequested(std::string_view data_dir) {
  Result<fs::FileInfo> info = fs::Stat(DesktopStopMarkerPath(data_dir));
  if (info.ok()) return true;
  // Absence alone means no request; another failure is passed on, so the caller cannot mistake an
  // unreadable folder for a clear one.
  if (Is(info.error(), fs::kErrNotExist)) return false;
  return Errorf("檢查 Lumenvale 停止標記：%w", info.error());
}

Error ClearDesktopStopRequest(std::string_view data_dir) {
  if (Error err = fs::Remove(DesktopStopMarkerPath(data_dir)); err && !Is(err, fs::kErrNotExist)) {
    return Errorf("清除 Lumenvale 停止標記：%w", err);
  }
  return Error();
}

std::string DesktopStopHelperPath(std::string_view data_dir, Pid pid) {
  // The id in the name gives each helper its own file, so several can be registered at once and
  // one can be looked up by pid.
  return path::Join({data_dir, Sprintf("desktop.stop-helper.%d", pid)});
}

std::string EncodeDesktopStopHelperRegistration(const DesktopStopHelperRegistration& registration) {
  // ordered_json keeps the order of insertion; plain json would sort the keys, with address before
  // pid.
  nlohmann::ordered_json doc;
  doc["pid"] = registration.pid;
  doc["address"] = registration.address;
  doc["token"] = registration.token;
  return doc.dump() + "\n";
}

Result<DesktopStopHelperRegistration> DecodeDesktopStopHelperRegistration(std::string_view content) {
  LV_ASSIGN_OR_RETURN(nlohmann::json doc,
                      ParseJson(content, {.max_bytes = kStopHelperRegistrationLimit, .max_depth = 4}));
  if (!doc.is_object()) return NewError("json: registration is not an object");
  DesktopStopHelperRegistration registration;
  // A member may be missing or null (then it stays empty), but not of
  // another type.
  if (auto it = doc.find("pid"); it != doc.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned, so these are range-checked before the
    // cast: 9223372036854775808, one above INT64_MAX, ends in the error branch, as does 1.0. A
    // negative number takes the second branch and is kept.
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      registration.pid = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
      registration.pid = it->get<int64_t>();
    } else {
      return NewError("json: \"pid\" is not an integer");
    }
  }
  // A missing field passes as empty; IsRegisteredDesktopStopHelper is what insists on a usable
  // address and token.
  for (auto [key, field] : {std::pair{"address", &registration.address}, std::pair{"token", &registration.token}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return NewError(Sprintf("json: %q is not a string", key));
    *field = it->get<std::string>();
  }
  return registration;
}

DesktopStopHelper::~DesktopStopHelper() { StopServing(); }

void DesktopStopHelper::StopServing() {
  // Closing the listener is what lets the server's loop end, so it must come before the join.
  // joinable() is false when no thread was started or it was joined already, so this can run from
  // Unregister and again from the destructor.
  listener_.Close();
  if (server_.joinable()) server_.join();
}

Error DesktopStopHelper::Unregister() {
  // From here on a check of this pid gets no answer, even if the deletion below fails and the file
  // stays.
  StopServing();
  const int64_t pid = registration_.pid;
  Result<std::string> content = ReadDesktopStopHelperRegistration(path_);
  if (!content.ok()) {
    if (Is(content.error(), fs::kErrNotExist)) return Error();
    return Errorf("讀取停止工具 PID %d 登記以便清理：%w", pid, content.error());
  }
  Result<DesktopStopHelperRegistration> found = DecodeDesktopStopHelperRegistration(*content);
  if (!found.ok()) return Errorf("停止工具 PID %d 登記已損壞；已保留證據：%w", pid, found.error());
  // All fields are compared, token included, so a registration written by a later process with the
  // same pid is not taken for this one.
  if (*found != registration_) return Errorf("停止工具 PID %d 登記已被替換；已保留證據", pid);
  if (Error err = RemoveDesktopStopHelperRegistration(path_); err && !Is(err, fs::kErrNotExist)) {
    return Errorf("移除停止工具 PID %d 登記：%w", pid, err);
  }
  return Error();
}

Result<std::unique_ptr<DesktopStopHelper>> RegisterDesktopStopHelper(std::string_view data_dir) {
  std::unique_ptr<DesktopStopHelper> helper(new DesktopStopHelper());
  const Pid pid = OwnPid();
  helper->path_ = DesktopStopHelperPath(data_dir, pid);
  // Port 0 lets the system choose a free port, which is known only after listening; so the
  // listener precedes the registration that names it.
  Result<net::TcpListener> listener = net::TcpListener::Listen("127.0.0.1:0");
  if (!listener.ok()) return Errorf("建立停止工具身分驗證：%w", listener.error());
  helper->listener_ = std::move(listener).value();
  uint8_t token[kTokenBytes] = {};
  if (Error err = sys::RandomBytes(token)) return Errorf("建立停止工具身分權杖：%w", err);
  helper->registration_ = {pid, helper->listener_.LocalEndpoint().ToString(), HexLower(token)};
  // The thread uses the helper through a plain pointer, which stays good when the unique_ptr is
  // moved, and the destructor joins it before the members go. It starts before the file is
  // published, so whoever finds the file finds a listener being served.
  helper->server_ = std::thread([target = helper.get(), token = helper->registration_.token] {
    ServeDesktopStopHelper(target->listener_, token);
  });
  // On failure the helper's destructor closes the listener and waits for
  // its server.
  LV_TRY(WriteDesktopStopHelperRegistration(helper->path_, helper->registration_));
  return helper;
}

Result<bool> IsRegisteredDesktopStopHelper(std::string_view data_dir, Pid pid) {
  Result<std::string> content = ReadDesktopStopHelperRegistration(DesktopStopHelperPath(data_dir, pid));
  // Nothing readable: the process is simply not a stop helper.
  if (!content.ok()) return false;
  Result<DesktopStopHelperRegistration> registration = DecodeDesktopStopHelperRegistration(*content);
  if (!registration.ok()) return Errorf("停止工具 PID %d 登記內容無效；已保留證據：%w", pid, registration.error());
  // The id inside must match the one in the file name; a copied or renamed registration vouches
  // for nobody.
  if (registration->pid != static_cast<int64_t>(pid)) return Errorf("停止工具 PID %d 登記身分不符；已保留證據", pid);
  Result<std::pair<std::string, std::string>> parts = net::SplitHostPort(registration->address);
  // Checked before dialing, so the token is sent to no other host than this one.
  if (!parts.ok() || parts->first != "127.0.0.1" || parts->second.empty()) {
    return Errorf("停止工具 PID %d 驗證位址無效；已保留證據", pid);
  }
  // Decoding only tests the form, 32 hexadecimal digits; the text is sent as it was read.
  std::optional<std::vector<uint8_t>> token = DecodeHex(registration->token);
  if (!token || token->size() != kTokenBytes) return Errorf("停止工具 PID %d 驗證權杖無效；已保留證據", pid);

  Result<net::TcpStream> dialed =
      net::TcpStream::Dial(Context::Background(), registration->address, kStopHelperConnectLimit);
  if (!dialed.ok()) return false;
  net::TcpStream conn = std::move(dialed).value();
  // One deadline covers sending and receiving together, so a helper that accepts but stays silent
  // costs 500 ms, not twice that.
  const Clock::time_point deadline = Clock::now() + kStopHelperExchangeLimit;
  conn.SetReadDeadline(deadline);
  conn.SetWriteDeadline(deadline);
  if (conn.WriteAll(registration->token + "\n")) return false;
  const LineRead reply = ReadLineLimited(conn, kTokenLineLimit);
  // A wrong, cut-off or missing reply also means no: another program may have taken over the port
  // since.
  return !reply.err && TrimSpace(reply.bytes) == "ok";
}

}  // namespace lv::desktop

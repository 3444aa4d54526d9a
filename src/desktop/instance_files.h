// The three kinds of small files in the data folder that complete the
// control port's single-instance guarantee and make a stop safe across
// processes:
//
//   desktop.pid               which launcher process is the instance;
//   desktop.stop-requested    a stop was asked for (outlives processes);
//   desktop.stop-helper.<pid> a running stop command, which proves itself
//                             by answering a random token on loopback.
//
// One rule for all three: what cannot be proven stale or foreign is left
// in place and reported (messages ending in "已保留", "已保留證據",
// "已保留現場"), never deleted. Registrations are read as hostile input:
// the size read is bounded and every parse failure is an error value.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "desktop/environment.h"
#include "desktop/process_identity.h"
#include "platform/net.h"

namespace lv::desktop {

// ---- desktop.pid -----------------------------------------------------------

std::string DesktopPIDPath(std::string_view data_dir);

// Whether desktop.pid names a live process, other than the caller, that
// runs the launcher's own executable (exact path, through
// env.managed_executable_pids). A file proven stale (absent owner, or
// content that is no process id) is deleted.
Result<bool> DesktopPIDOwnerRunning(const LauncherEnvironment& env, std::string_view data_dir);
// Writes the own id to desktop.pid, unless a live owner is recorded there
// (then the file stays and the claim fails).
Error ClaimDesktopPID(const LauncherEnvironment& env, std::string_view data_dir);
// Deletes desktop.pid when it holds the own id; another content is kept
// and reported.
Error ReleaseDesktopPID(std::string_view data_dir);

// ---- the stop marker -------------------------------------------------------

std::string DesktopStopMarkerPath(std::string_view data_dir);
Error WriteDesktopStopRequest(std::string_view data_dir);
Result<bool> DesktopStopRequested(std::string_view data_dir);
Error ClearDesktopStopRequest(std::string_view data_dir);

// ---- stop-helper registrations --------------------------------------------

// The largest registration read; a real one is under 100 bytes.
inline constexpr size_t kStopHelperRegistrationLimit = 1024;
// Each token exchange of a stop helper, and the connect to one.
inline constexpr auto kStopHelperExchangeLimit = std::chrono::milliseconds(500);
inline constexpr auto kStopHelperConnectLimit = std::chrono::milliseconds(200);
// Renames, deletions and reads of registrations retry the transient
// sharing and access failures of Windows this many times, this far apart.
inline constexpr int kRegistrationAttempts = 21;
inline constexpr auto kRegistrationRetry = std::chrono::milliseconds(25);

std::string DesktopStopHelperPath(std::string_view data_dir, Pid pid);

struct DesktopStopHelperRegistration {
  int64_t pid = 0;
  std::string address;
  std::string token;
  friend bool operator==(const DesktopStopHelperRegistration&, const DesktopStopHelperRegistration&) = default;
};

// The file's form: {"pid":…,"address":"…","token":"…"} and a line feed.
std::string EncodeDesktopStopHelperRegistration(const DesktopStopHelperRegistration& registration);
Result<DesktopStopHelperRegistration> DecodeDesktopStopHelperRegistration(std::string_view content);

// A registered stop helper of this process: a loopback listener that
// answers its token, and the registration file naming it. Unregister ends
// both; the destructor only stops the listener (the file then stays, as
// after a crash).
class DesktopStopHelper {
 public:
  ~DesktopStopHelper();
  DesktopStopHelper(const DesktopStopHelper&) = delete;
  DesktopStopHelper& operator=(const DesktopStopHelper&) = delete;

  // Stops answering, then deletes the registration if it is still the one
  // this process wrote; a replaced or damaged one is kept and reported.
  Error Unregister();

  const DesktopStopHelperRegistration& Registration() const { return registration_; }

 private:
  friend Result<std::unique_ptr<DesktopStopHelper>> RegisterDesktopStopHelper(std::string_view data_dir);
  DesktopStopHelper() = default;
  void StopServing();

  std::string path_;
  DesktopStopHelperRegistration registration_;
  net::TcpListener listener_;
  std::thread server_;
};

Result<std::unique_ptr<DesktopStopHelper>> RegisterDesktopStopHelper(std::string_view data_dir);

// Whether `pid` is a running stop helper: its registration exists and its
// listener answers the token. An unreadable registration or a silent
// helper answers false; a registration that is invalid, names another
// process, or names a non-loopback address or a bad token is reported.
Result<bool> IsRegisteredDesktopStopHelper(std::string_view data_dir, Pid pid);

// The platform's file facts behind the registrations (instance_files_<platform>.cpp).
namespace instance_files_detail {
// Reads at most `limit` bytes of `path`, opened with full sharing
// (reading, writing, deletion) on Windows.
Result<std::string> ReadSharedFile(std::string_view path, size_t limit);
// The steps of WriteNewSyncedFile, each failing with its own message.
enum class WriteStep { kCreate, kMode, kWrite, kSync, kClose };
// A new file `path` (it must not exist), owner only, holding `data`,
// flushed to the disk and closed. On failure `failed` names the step; the
// file may then be left behind for the caller to delete.
Error WriteNewSyncedFile(std::string_view path, std::string_view data, WriteStep* failed);
// Windows's ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION, which a
// reader or writer working on the same file at the same time causes.
bool TransientRegistrationError(const Error& err);
}  // namespace instance_files_detail

}  // namespace lv::desktop

/*
 * Finds programs by trying candidate paths in a fixed order and returning the first that passes a
 * file test. A missing companion is an error, while a missing FFmpeg or Edge is an empty string
 * the caller must expect. FindFFmpeg only gathers the real inputs; FindFFmpegWith makes the search
 * from whatever it is given.
 */
#include "desktop/companion.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/sys.h"

namespace lv::desktop {
namespace {

// Looser than RegularFile: whatever exists and is no folder counts. A failed Stat counts as
// absent.
bool ExistsNotDirectory(const std::string& path) {
  Result<fs::FileInfo> info = fs::Stat(path);
  return info.ok() && !info->is_directory;
}

// The two places a companion may lie for a launcher at `launcher_path`.
std::vector<std::string> BesideLauncher(std::string_view launcher_path, std::string_view file) {
  // For "/opt/lv/bin/launcher" and "hub" these are "/opt/lv/bin/hub" and then
  // "/opt/lv/Resources/hub".
  const std::string dir = path::Dir(launcher_path);
  return {path::Join({dir, file}), path::Join({dir, "..", "Resources", file})};
}

// A hit through a relative PATH entry depends on the current folder, and
// the node, which runs in the data folder, would resolve it elsewhere or
// run a program planted there: only absolute hits count.
std::string LookPathOrEmpty(std::string_view file) {
  Result<std::string> found = sys::LookPath(file);
  return found.ok() && path::IsAbs(*found) ? *found : std::string();
}

constexpr char kSeparator = path::kNative == path::Rules::kWindows ? '\\' : '/';
constexpr size_t kMaxPackageDepth = 5;

// Depth-first in name order, a folder before its contents; true once found.
bool WalkPackages(const std::string& root, const std::string& dir, std::string& found) {
  Result<std::vector<std::string>> names = fs::ReadDir(dir);
  // An unreadable folder counts as one without a match, so the walk goes on with its siblings.
  if (!names.ok()) return false;
  const std::string bin = std::string(1, kSeparator) + "bin" + kSeparator;
  for (const std::string& name : *names) {
    const std::string entry = path::Join({dir, name});
    Result<fs::FileInfo> info = fs::Stat(entry);
    if (!info.ok()) continue;
    if (info->is_directory) {
      const std::string_view rel = std::string_view(entry).substr(root.size());
      // `rel` starts with a separator, so the count is the folder's level below the root:
      // "\a\b\c\d\e" has five and is entered, a folder inside it has six and is skipped. Stat
      // follows links, so this bound also ends a walk through a link that leads back up.
      if (static_cast<size_t>(std::count(rel.begin(), rel.end(), kSeparator)) > kMaxPackageDepth) continue;
      if (WalkPackages(root, entry, found)) return true;
      continue;
    }
    // The separators around "bin" keep "\mybin\" from matching. The folder need not be the direct
    // parent: "\pkg\Bin\x64\ffmpeg.exe" matches too.
    if (EqualFoldAscii(name, "ffmpeg.exe") && ToLowerAscii(entry).find(bin) != std::string::npos) {
      found = entry;
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> CompanionFrom(std::string_view launcher_path, std::string_view base) {
  const std::string file = std::string(base) + std::string(kExeSuffix);
  for (const std::string& candidate : BesideLauncher(launcher_path, file)) {
    if (ExistsNotDirectory(candidate)) return candidate;
  }
  return Errorf("找不到必要元件 %s；請重新安裝 Lumenvale", file);
}

Result<std::string> Companion(std::string_view base) {
  LV_ASSIGN_OR_RETURN(std::string self, sys::ExecutablePath());
  return CompanionFrom(self, base);
}

bool RegularFile(std::string_view path) {
  Result<fs::FileInfo> info = fs::Stat(path);
  return info.ok() && info->is_regular;
}

std::string FindInWinGetPackages(std::string_view root) {
  // WalkPackages cuts the root off each path by its length, so it must have the same cleaned form
  // as the paths joined from it.
  const std::string start = path::Clean(root);
  std::string found;
  WalkPackages(start, start, found);
  return found;
}

std::vector<std::string> PlatformFFmpegCandidatesIn(std::string_view local_app_data) {
  // Joining onto an empty base would give relative paths, which depend on the current folder.
  if (local_app_data.empty()) return {};
  std::vector<std::string> out = {
      path::Join({local_app_data, "Microsoft", "WinGet", "Links", "ffmpeg.exe"}),
      path::Join({local_app_data, "Microsoft", "WindowsApps", "ffmpeg.exe"}),
  };
  // Unlike the two paths above, which are listed without a look at the disk, this one has been
  // seen by the walk. Callers therefore still test each candidate.
  std::string packaged = FindInWinGetPackages(path::Join({local_app_data, "Microsoft", "WinGet", "Packages"}));
  if (!packaged.empty()) out.push_back(std::move(packaged));
  return out;
}

std::vector<std::string> PlatformFFmpegCandidates() {
  return PlatformFFmpegCandidatesIn(sys::GetEnv("LOCALAPPDATA").value_or(""));
}

std::string FindFFmpegWith(const FFmpegSearch& search) {
  if (!search.launcher_path.empty()) {
    for (const std::string& candidate : BesideLauncher(search.launcher_path, "ffmpeg" + std::string(kExeSuffix))) {
      if (RegularFile(candidate)) return candidate;
    }
  }
  // A null function skips PATH. A hit is returned as it stands, without the RegularFile test the
  // other candidates get.
  if (search.look_path) {
    std::string on_path = search.look_path("ffmpeg");
    if (!on_path.empty()) return on_path;
  }
  for (const std::string& candidate : PlatformFFmpegCandidatesIn(search.local_app_data)) {
    if (RegularFile(candidate)) return candidate;
  }
  return {};
}

std::string FindFFmpeg() {
  FFmpegSearch search;
  // When the launcher's own path cannot be read, the field stays empty and the search begins at
  // PATH.
  if (Result<std::string> self = sys::ExecutablePath(); self.ok()) search.launcher_path = *self;
  search.look_path = LookPathOrEmpty;
  search.local_app_data = sys::GetEnv("LOCALAPPDATA").value_or("");
  return FindFFmpegWith(search);
}

std::string EdgePath() {
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    std::optional<std::string> base = sys::GetEnv(variable);
    // An empty variable is treated like an unset one, since it would turn the candidate into a
    // relative path.
    if (!base || base->empty()) continue;
    const std::string candidate = path::Join({*base, "Microsoft", "Edge", "Application", "msedge.exe"});
    if (ExistsNotDirectory(candidate)) return candidate;
  }
  return {};
}

}  // namespace lv::desktop

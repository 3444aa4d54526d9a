// Finding the programs the launcher starts: its companions (hub, node),
// FFmpeg for the node, and Microsoft Edge for the console window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sys.h"

namespace lv::desktop {

using sys::kExeSuffix;

// base + ".exe" next to the launcher, else in the sibling folder
// "Resources"; the path is cleaned (no "..").
Result<std::string> Companion(std::string_view base);
// The same, for a launcher at `launcher_path`.
Result<std::string> CompanionFrom(std::string_view launcher_path, std::string_view base);

// FFmpeg next to the launcher, in "Resources", on PATH, or in the per-user
// install locations; "" when there is none.
std::string FindFFmpeg();

// The inputs of FindFFmpeg, for tests: the launcher's path ("" when
// unknown), the PATH lookup, and the LOCALAPPDATA folder.
struct FFmpegSearch {
  std::string launcher_path;
  std::string (*look_path)(std::string_view file) = nullptr;
  std::string local_app_data;
};
std::string FindFFmpegWith(const FFmpegSearch& search);

// The per-user install locations of FFmpeg under LOCALAPPDATA (WinGet links,
// WindowsApps, at most one copy inside a WinGet package's "bin" folder).
std::vector<std::string> PlatformFFmpegCandidates();
std::vector<std::string> PlatformFFmpegCandidatesIn(std::string_view local_app_data);

// The first "ffmpeg.exe" (any letter case) inside a "bin" folder, walking
// `root` in name order down to five folder levels below it; "" for none.
std::string FindInWinGetPackages(std::string_view root);

// Whether `path`, links followed, is a regular file.
bool RegularFile(std::string_view path);

// msedge.exe under ProgramFiles(x86), ProgramFiles or LocalAppData, in that
// order; "" when not installed.
std::string EdgePath();

}  // namespace lv::desktop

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
Result<std::string> companion(std::string_view base);
// The same, for a launcher at `launcherPath`.
Result<std::string> companionFrom(std::string_view launcherPath, std::string_view base);

// FFmpeg next to the launcher, in "Resources", on PATH, or in the per-user
// install locations; "" when there is none.
std::string findFFmpeg();

// The inputs of findFFmpeg, for tests: the launcher's path ("" when
// unknown), the PATH lookup, and the LOCALAPPDATA folder.
struct FFmpegSearch {
  std::string launcherPath;
  std::string (*lookPath)(std::string_view file) = nullptr;
  std::string localAppData;
};
std::string findFFmpegWith(const FFmpegSearch& search);

// The per-user install locations of FFmpeg under LOCALAPPDATA (WinGet links,
// WindowsApps, at most one copy inside a WinGet package's "bin" folder).
std::vector<std::string> platformFFmpegCandidates();
std::vector<std::string> platformFFmpegCandidatesIn(std::string_view localAppData);

// The first "ffmpeg.exe" (any letter case) inside a "bin" folder, walking
// `root` in name order down to five folder levels below it; "" for none.
std::string findInWinGetPackages(std::string_view root);

// Whether `path`, links followed, is a regular file.
bool regularFile(std::string_view path);

// msedge.exe under ProgramFiles(x86), ProgramFiles or LocalAppData, in that
// order; "" when not installed.
std::string edgePath();

}  // namespace lv::desktop

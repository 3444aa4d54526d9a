// Test support for the media modules: runs Debian's FFmpeg tools to make
// fixtures and to check what the modules produce. POSIX only; on Windows
// the tools report themselves missing and the tests that need them skip.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lv::mediatest {

// Whether an executable of that name is on the search path.
bool HaveTool(const std::string& name);

// Empty when every tool is there, else the reason to skip.
std::string MissingTools(const std::vector<std::string>& names);

struct RunResult {
  int exit_code = -1;  // -1 when it could not run or was killed
  std::string out;     // standard output, unless sent to a file
  std::string err;
};

struct RunOptions {
  std::string stdin_file;        // empty: /dev/null
  std::string stdout_file;       // empty: captured in RunResult::out
  std::vector<std::string> env;  // "NAME=value" added to ours
  int timeout_seconds = 120;     // then the child is killed
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Folder for generated fixtures, shared by the media test programs.
std::string FixtureDir();

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// An H.264 (libx264, no B-frames, zerolatency) + AAC transport stream
// written with the source pipeline's output arguments; `extra` arguments
// come after them and may override them. Made once per name; returns the
// path, or an empty string with the failure in `error`.
std::string MakeTs(const std::string& name, const std::vector<std::string>& extra, std::string& error, int seconds = 3,
                   int channels = 2);

struct ProbedPacket {
  bool video = false;
  int64_t pts = 0;  // in the stream's time base
  size_t size = 0;
  bool key = false;
};

// ffprobe's packet list, in file order; `format` forces the input format
// and reads the file through standard input ("-f mp4 -i pipe:0").
std::vector<ProbedPacket> ProbePackets(const std::string& path, std::string& error, const std::string& format = "");

// Decoded frames per kind ("video", "audio") with their timestamps in
// the stream's time base, through standard input with the given format.
std::map<std::string, std::vector<int64_t>> ProbeFrames(const std::string& path, const std::string& format,
                                                        std::string& error);

// A private X display for ffplay (Xvfb), stopped when destroyed.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  // ":N", or empty when it could not be started.
  const std::string& name() const { return name_; }

 private:
  int pid_ = -1;
  std::string name_;
};

}  // namespace lv::mediatest

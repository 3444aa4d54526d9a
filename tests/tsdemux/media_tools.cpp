/*
 * Runs the FFmpeg command line tools as child processes, to write transport stream fixtures and to
 * read packet and frame lists back as plain values. MakeTs and the two probe functions build an
 * argument list and pass it to Run, which forks, points the child's standard streams at files and
 * waits up to a deadline. Using files instead of pipes means a child with much output cannot block
 * while the parent only polls for its exit. Under Windows stubs replace the process code, and
 * MissingTools gives a reason to skip.
 */
#include "media_tools.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace lv::mediatest {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string FixtureDir() {
  fs::path dir = fs::path(LV_FIXTURE_DIR);
  fs::create_directories(dir);
  return dir.string();
}

std::string MissingTools(const std::vector<std::string>& names) {
#ifdef _WIN32
  return "needs Debian's native FFmpeg tools; under Wine the round trip is checked by the stream_tool_roundtrip test";
#else
  std::string missing;
  for (const std::string& n : names) {
    // With both ffmpeg and ffprobe absent the list reads "ffmpeg, ffprobe"; the separator goes in
    // only once something is already there.
    if (!HaveTool(n)) missing += (missing.empty() ? "" : ", ") + n;
  }
  return missing.empty() ? "" : missing + " not found on PATH (scripts/deps installs ffmpeg)";
#endif
}

#ifdef _WIN32

bool HaveTool(const std::string&) { return false; }
RunResult Run(const std::vector<std::string>&, const RunOptions&) { return RunResult{}; }
VirtualDisplay::VirtualDisplay() = default;
VirtualDisplay::~VirtualDisplay() = default;

#else

bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH is treated as empty, so no tool is found.
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

namespace {

std::string Slurp(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

std::string TempPath(const std::string& tag) {
  // The process id keeps programs running side by side apart, and the counter keeps calls within
  // one program apart.
  static int counter = 0;
  return (fs::temp_directory_path() /
          ("lv-media-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + tag))
      .string();
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  const std::string out_path = options.stdout_file.empty() ? TempPath("out") : options.stdout_file;
  const std::string err_path = TempPath("err");
  pid_t pid = ::fork();
  // The default exit_code of -1 tells the caller that nothing ran.
  if (pid < 0) return result;
  if (pid == 0) {
    int in = ::open(options.stdin_file.empty() ? "/dev/null" : options.stdin_file.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice. A failed exec below ends with 127 too, the status shells
    // use for a command not found.
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer instead of copying the text; the strings stay alive in the child's
    // memory until exec. Setting them first also lets a PATH given here steer the execvp lookup.
    for (const std::string& e : options.env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  for (;;) {
    // WNOHANG makes this return 0 while the child still runs, so the deadline below gets checked
    // about every 20 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    // SIGKILL cannot be caught, so the blocking wait after it ends soon and reaps the child. The
    // status then shows a signal, not an exit, and exit_code becomes -1.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Output sent to a file the caller named stays there for the caller; only the temporary capture
  // is read back and deleted.
  if (options.stdout_file.empty()) {
    result.out = Slurp(out_path);
    fs::remove(out_path);
  }
  result.err = Slurp(err_path);
  fs::remove(err_path);
  return result;
}

// Xvfb picks a free display itself and writes its number and a newline to the descriptor given by
// -displayfd once it is ready. Reading that line therefore also waits for the server to start. On
// failure name_ stays empty.
VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t pid = ::fork();
  if (pid < 0) return;
  if (pid == 0) {
    ::dup2(fds[1], 3);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, the read loop meets end of file if the child exits without
  // sending a number. Storing the pid before reading lets the destructor reap the child in that
  // case as well.
  pid_ = pid;
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  // The guard matters: pid_ is still -1 when pipe or fork failed, and kill with -1 would signal
  // every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

#endif

std::string MakeTs(const std::string& name, const std::vector<std::string>& extra, std::string& error, int seconds,
                   int channels) {
  // The name carries a digest of the arguments, so a changed recipe never
  // reuses an old file.
  std::string recipe = std::to_string(seconds) + "/" + std::to_string(channels);
  // For three seconds, two channels and {"-muxdelay", "0.3"} the recipe is "3/2/-muxdelay/0.3".
  for (const std::string& e : extra) recipe += "/" + e;
  // Sixteen hex digits for a 64-bit value, plus the terminating null.
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(std::hash<std::string>{}(recipe)));
  const std::string path = FixtureDir() + "/" + name + "-" + digest + ".ts";
  // A file under the final name is complete, because it only gets there by the rename below.
  if (fs::exists(path)) return path;
  // Written under a private name and renamed, so that test programs
  // running side by side never read a half-written fixture.
  const std::string partial = path + ".partial-" +
                              std::to_string(
#ifdef _WIN32
                                  0
#else
                                  ::getpid()
#endif
                              );
  // Both inputs are generated by filters, so no sample media is needed, and -t ends these
  // otherwise endless sources. At 30 frames per second, -g 30 asks for a keyframe at least once a
  // second, and three seconds hold about 90 video frames.
  std::vector<std::string> argv = {"ffmpeg",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc2=size=320x240:rate=30",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=48000",
                                   "-t",
                                   std::to_string(seconds),
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-tune",
                                   "zerolatency",
                                   "-bf",
                                   "0",
                                   "-g",
                                   "30",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "128k",
                                   "-ar",
                                   "48000",
                                   "-ac",
                                   std::to_string(channels),
                                   "-f",
                                   "mpegts",
                                   "-omit_video_pes_length",
                                   "0",
                                   "-muxdelay",
                                   "0",
                                   "-muxpreload",
                                   "0",
                                   "-flush_packets",
                                   "1"};
  // FFmpeg uses the last value of a repeated option, so an extra "-muxdelay 0.3" beats the 0
  // above. The extras must still precede the output path, since options apply to the file that
  // follows them.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("-y");
  // The ".partial-" ending says nothing about the format, which is why "-f mpegts" is given
  // explicitly.
  argv.push_back(partial);
  RunResult r = Run(argv);
  if (r.exit_code != 0) {
    error = "ffmpeg failed: " + r.err;
    return "";
  }
  // Both names are in the same folder, so on POSIX the rename is atomic; if two programs made the
  // same fixture, the later one replaces the earlier.
  fs::rename(partial, path);
  return path;
}

std::vector<ProbedPacket> ProbePackets(const std::string& path, std::string& error, const std::string& format) {
  std::vector<std::string> argv = {"ffprobe", "-v",  "error", "-show_entries", "packet=codec_type,pts,size,flags",
                                   "-of",     "json"};
  RunOptions options;
  if (format.empty()) {
    argv.push_back(path);
  } else {
    // Through a pipe ffprobe sees no file name and cannot seek, so the format is named for it.
    argv.insert(argv.end(), {"-f", format, "-i", "pipe:0"});
    options.stdin_file = path;
  }
  RunResult r = Run(argv, options);
  std::vector<ProbedPacket> out;
  // At this log level, text on standard error means a problem, so it counts as a failure even when
  // the exit status is 0.
  if (r.exit_code != 0 || !r.err.empty()) {
    error = "ffprobe: " + r.err;
    return out;
  }
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  for (const nlohmann::json& p : doc.value("packets", nlohmann::json::array())) {
    ProbedPacket packet;
    packet.video = p.value("codec_type", "") == "video";
    packet.pts = p.value("pts", int64_t{0});
    // ffprobe writes size as a JSON string but pts as a number, hence the conversion here only.
    packet.size = std::stoul(p.value("size", std::string("0")));
    // The flags are a string such as "K__", where K marks a keyframe.
    packet.key = p.value("flags", "").find('K') != std::string::npos;
    out.push_back(packet);
  }
  return out;
}

std::map<std::string, std::vector<int64_t>> ProbeFrames(const std::string& path, const std::string& format,
                                                        std::string& error) {
  RunOptions options;
  options.stdin_file = path;
  // Unlike ProbePackets this logs at warning level, so a mere decoder warning also fails the
  // probe.
  RunResult r = Run({"ffprobe", "-v", "warning", "-show_entries", "frame=media_type,pts", "-of", "json", "-f", format,
                     "-i", "pipe:0"},
                    options);
  std::map<std::string, std::vector<int64_t>> out;
  if (r.exit_code != 0 || !r.err.empty()) {
    error = "ffprobe: " + r.err;
    return out;
  }
  nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  for (const nlohmann::json& f : doc.value("frames", nlohmann::json::array())) {
    // A frame without a timestamp is kept as -1, so the counts stay right. A kind with no frames
    // has no entry in the map.
    out[f.value("media_type", "")].push_back(f.value("pts", int64_t{-1}));
  }
  return out;
}

}  // namespace lv::mediatest

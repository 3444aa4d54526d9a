// Reads the capture stamp of every picture of a recorded stream: FFmpeg
// decodes the file's first video stream (every frame as decoded, none
// dropped or repeated) and hands over the stamp's area in gray; one line
// per picture on standard output, in decoding order:
//
//   <index> <capture_us> <counter>     or     <index> - -   (unreadable)
//
//   latency_read <ffmpeg> <file>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/process.h"
#include "platform/sys.h"
#include "record.h"
#include "stamp.h"

namespace lv::latency {
namespace {

Error Run(const std::string& ffmpeg, const std::string& file) {
  proc::Command command;
  command.program = ffmpeg;
  command.args = {"-hide_banner", "-loglevel", "error",
                  "-nostdin",     "-i",        file,
                  "-map",         "0:v:0",     "-fps_mode",
                  "passthrough",  "-vf",       Sprintf("crop=%d:%d:0:0,format=gray", kStampWidth, kStampHeight),
                  "-f",           "rawvideo",  "pipe:1"};
  command.stdout_stream = proc::Stdio::Pipe();
  LV_ASSIGN_OR_RETURN(proc::Process decoder, proc::Process::Start(command));
  std::vector<uint8_t> picture(static_cast<size_t>(kStampWidth) * kStampHeight);
  size_t have = 0;
  for (int64_t index = 0;;) {
    LV_ASSIGN_OR_RETURN(size_t n, decoder.StdoutPipe().Read(std::span(picture).subspan(have)));
    if (n == 0) break;
    have += n;
    if (have < picture.size()) continue;
    have = 0;
    if (const std::optional<Stamp> stamp = ReadStamp(picture)) {
      std::printf("%lld %llu %u\n", static_cast<long long>(index), static_cast<unsigned long long>(stamp->micros),
                  unsigned{stamp->counter});
    } else {
      std::printf("%lld - -\n", static_cast<long long>(index));
    }
    ++index;
  }
  LV_ASSIGN_OR_RETURN(int status, decoder.Wait());
  // A recording cut off by the end of the run is still read to its end.
  if (status != 0) std::fprintf(stderr, "latency_read: ffmpeg ended with status %d on %s\n", status, file.c_str());
  return {};
}

}  // namespace
}  // namespace lv::latency

int main(int argc, char** argv) {
  const std::vector<std::string> args = lv::sys::CommandLineArgs(argc, argv);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: latency_read <ffmpeg> <file>\n");
    return 2;
  }
  return lv::latency::ExitStatus("latency_read", lv::latency::Run(args[0], args[1]));
}

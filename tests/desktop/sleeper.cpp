// A stand-in for the managed programs in the process tests. The tests copy
// it into temporary folders as lumenvale-node, lumenvale-hub or ffmpeg, so
// that the exact-path rules meet real processes with those names:
//   sleep MS          sleeps MS, or until it is killed
//   parent CHILD MS   starts CHILD ("sleep MS", window hidden) as its own
//                     child, the way the node starts FFmpeg, then sleeps MS
//   print TEXT        TEXT on standard output and "err TEXT" on standard
//                     error, then exits 0
//   exit CODE         exits with CODE
//   -data-dir DIR ... the launcher's replacement: writes its process id
//                     ("pid "), its arguments (one "arg " line each), its
//                     working folder ("dir ") and every LUMENVALE_HUB*
//                     variable ("env ") to DIR/replacement.txt, then exits 0
// Every sleep is bounded, so that a test that dies leaves nothing running
// for long.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/sys.h"

namespace {

void SleepMs(const std::string& ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms))); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = lv::sys::CommandLineArgs(argc, argv);
  if (args.size() == 2 && args[0] == "sleep") {
    SleepMs(args[1]);
    return 0;
  }
  if (args.size() == 3 && args[0] == "parent") {
    lv::proc::Command command;
    command.program = args[1];
    command.args = {"sleep", args[2]};
    command.creation_flags = lv::proc::kCreateNoWindow;
    command.hide_window = true;
    if (!lv::proc::Process::Start(command).ok()) return 4;
    SleepMs(args[2]);
    return 0;
  }
  if (args.size() == 2 && args[0] == "print") {
    lv::sys::WriteStdout(args[1] + "\n");
    lv::sys::WriteStderr("err " + args[1] + "\n");
    return 0;
  }
  if (args.size() == 2 && args[0] == "exit") return std::atoi(args[1].c_str());
  if (args.size() >= 2 && args[0] == "-data-dir") {
#ifdef _WIN32
    std::string record = "pid " + std::to_string(_getpid()) + "\n";
#else
    std::string record = "pid " + std::to_string(getpid()) + "\n";
#endif
    for (const std::string& arg : args) record += "arg " + arg + "\n";
    const lv::Result<std::string> dir = lv::fs::CurrentDir();
    record += "dir " + (dir.ok() ? *dir : std::string("?")) + "\n";
    for (const std::string& entry : lv::sys::Environment()) {
      if (entry.starts_with("LUMENVALE_HUB")) record += "env " + entry + "\n";
    }
    // Whole or not at all: the test waits for the file to appear.
    return lv::fs::WriteFileAtomic(lv::path::Join({args[1], "replacement.txt"}), record) ? 5 : 0;
  }
  return 2;
}

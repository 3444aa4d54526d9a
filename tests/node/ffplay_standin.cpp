// Stands in for FFplay in the player's tests: reads fragmented MP4 from
// standard input and checks its box structure (ftyp, moov, then moof and
// mdat pairs), reports what it saw to the file named by LV_STANDIN_REPORT,
// one line per event, and ends the way the test asks:
//   LV_STANDIN_EXIT_AFTER=N, LV_STANDIN_EXIT_CODE=C  exit C after N fragments
//   LV_STANDIN_IGNORE_EOF=1                          keep running at the end
//                                                    of the input
// Otherwise it exits 0 at the end of the input (FFplay's -autoexit). On
// Windows it also shows a window titled by -window_title, and exits 0
// when that window is closed, as FFplay does.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../preview/mp4_reader.h"
#include "base/format.h"
#include "ffplay_standin.h"
#include "platform/fs.h"
#include "platform/sys.h"

namespace {

using lv::preview::testing::BE;
using lv::preview::testing::Child;
using lv::preview::testing::Types;

std::string report_path;

void Report(const std::string& line) {
  if (!report_path.empty()) (void)lv::fs::AppendFile(report_path, line + "\n");
}

[[noreturn]] void Exit(int code) {
  Report(lv::Sprintf("exit %d", code));
  std::_Exit(code);
}

int EnvInt(const char* name, int fallback) {
  std::optional<std::string> v = lv::sys::GetEnv(name);
  return v && !v->empty() ? std::atoi(v->c_str()) : fallback;
}

// Reads boxes off standard input and checks their order.
void ReadInput() {
  const int exit_after = EnvInt("LV_STANDIN_EXIT_AFTER", -1);
  const int exit_code = EnvInt("LV_STANDIN_EXIT_CODE", 0);
  const bool ignore_eof = EnvInt("LV_STANDIN_IGNORE_EOF", 0) != 0;
  std::vector<uint8_t> buf;
  std::vector<uint8_t> chunk(64 * 1024);
  std::string expect = "ftyp";
  int fragments = 0;
  for (;;) {
    // Whole boxes at the front of the buffer.
    size_t used = 0;
    while (buf.size() - used >= 8) {
      const size_t size = BE(buf, used, 4);
      if (size < 8 || size > (64u << 20)) {
        Report(lv::Sprintf("bad box size %d", size));
        Exit(3);
      }
      if (buf.size() - used < size) break;
      const std::span<const uint8_t> box(buf.data() + used, size);
      const std::string type(box.begin() + 4, box.begin() + 8);
      const std::span<const uint8_t> body = box.subspan(8);
      if (type != expect && !(expect == "moof" && type == "moof")) {
        Report("bad order: " + type + " where " + expect + " belongs");
        Exit(3);
      }
      if (type == "ftyp") {
        expect = "moov";
      } else if (type == "moov") {
        int tracks = 0;
        for (const std::string& t : Types(body)) tracks += t == "trak" ? 1 : 0;
        Report(lv::Sprintf("init tracks=%d", tracks));
        expect = "moof";
      } else if (type == "moof") {
        const auto traf = Child(body, "traf");
        const auto tfhd = Child(traf.body, "tfhd");
        if (tfhd.body.size() < 8) {
          Report("bad moof");
          Exit(3);
        }
        Report(lv::Sprintf("fragment track=%d", BE(tfhd.body, 4, 4)));
        expect = "mdat";
      } else if (type == "mdat") {
        Report(lv::Sprintf("mdat bytes=%d", body.size()));
        ++fragments;
        if (fragments == exit_after) Exit(exit_code);
        expect = "moof";
      }
      used += size;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    const long n = lv::node::standin::ReadStdin(chunk.data(), chunk.size());
    if (n <= 0) break;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
  }
  Report("eof");
  if (!ignore_eof) Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = lv::sys::CommandLineArgs(argc, argv);
  report_path = lv::sys::GetEnv("LV_STANDIN_REPORT").value_or("");
  std::string title, joined;
  bool topmost = false;
  int left = 0, top = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    joined += (i ? " " : "") + args[i];
    if (i + 1 < args.size() && args[i] == "-window_title") title = args[i + 1];
    if (i + 1 < args.size() && args[i] == "-left") left = std::atoi(args[i + 1].c_str());
    if (i + 1 < args.size() && args[i] == "-top") top = std::atoi(args[i + 1].c_str());
    if (args[i] == "-alwaysontop") topmost = true;
  }
  const bool sdl = lv::sys::GetEnv("SDL_VIDEO_MINIMIZE_ON_FOCUS_LOSS").value_or("") == "0" &&
                   lv::sys::GetEnv("SDL_VIDEO_MAC_FULLSCREEN_SPACES").value_or("") == "0";
  Report(lv::Sprintf("start pid=%d sdl=%t args=%s", lv::node::standin::ProcessId(), sdl, joined));
  lv::node::standin::UseBinaryStdin();
  std::thread reader([] {
    ReadInput();
    // Without a window of its own, the program ends with its input.
  });
  lv::node::standin::RunWindow(title, topmost, left, top, [] {
    Report("closed");
    Exit(0);
  });
  reader.join();
  // Input ended and the end was to be ignored: wait to be killed.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

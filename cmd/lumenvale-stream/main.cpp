// lumenvale-stream: a tool for people who diagnose media streams, and for
// benchmarks. Every conversion runs the node's own code.
//
//   lumenvale-stream ts2fvea -width W -height H [-fps N] < in.ts > out.fvea
//   lumenvale-stream fvea2mp4 < in.fvea > out.mp4
//   lumenvale-stream fvea-dump < in.fvea
#include <cstdio>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/format.h"
#include "commands.h"
#include "stdio_stream.h"

namespace {

constexpr const char* kUsage =
    "用法：lumenvale-stream <子命令> [選項]，資料從標準輸入讀、往標準輸出寫\n"
    "  ts2fvea -width W -height H [-fps N]  把 MPEG-TS 轉成 FVEA 串流（像來源節點那樣打包）\n"
    "  fvea2mp4                            把 FVEA 串流轉成 fragmented MP4（像播放端那樣）\n"
    "  fvea-dump                           每個封包列一行：旗標、種類、PTS、大小\n";

void PrintError(const std::string& text) { std::fprintf(stderr, "lumenvale-stream: %s\n", text.c_str()); }

// Flushes even when the conversion failed, so output produced before the error still gets written.
// The conversion's error wins over a flush error; either gives status 1, while usage mistakes in
// main give 2.
int Finish(lv::Error err, lv::stream::StdoutWriter& out) {
  lv::Error flushed = out.Flush();
  if (!err) err = flushed;
  if (err) {
    PrintError(err.message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  lv::stream::UseBinaryStdio();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = args[0];
  lv::FlagSet flags("lumenvale-stream " + command);
  int64_t width = 0, height = 0, fps = 30;
  if (command == "ts2fvea") {
    flags.Int(&width, "width", 0, "串流表頭的畫面寬度（像素）");
    flags.Int(&height, "height", 0, "串流表頭的畫面高度（像素）");
    flags.Int(&fps, "fps", 30, "串流表頭的每秒影格數");
  } else if (command != "fvea2mp4" && command != "fvea-dump") {
    PrintError(lv::Sprintf("不認得的子命令 %q", command));
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The subcommand at index 0 is skipped. A help request prints the usage without an error line,
  // but still exits with 2.
  if (lv::Error err = flags.Parse(std::span<const std::string>(args).subspan(1))) {
    if (!lv::Is(err, lv::kErrHelp)) PrintError(err.message());
    std::fputs(flags.Usage().c_str(), stderr);
    return 2;
  }
  if (!flags.Args().empty()) {
    PrintError(lv::Sprintf("多餘的參數 %q", flags.Args()[0]));
    return 2;
  }

  lv::stream::StdoutWriter out;
  // The reader keeps a pointer to out and flushes it before each read, so out must be declared
  // first and outlive it.
  lv::stream::StdinReader stdin_reader(&out);
  lv::stream::MappedStdin mapped;
  // Mapped bytes are consumed first, then reading goes on through stdin_reader; mapped must stay
  // alive as long as in does.
  lv::fvea::BufferedReader in(mapped.bytes(), stdin_reader, lv::stream::kBlockSize);
  if (command == "ts2fvea") {
    // Width and height default to 0, so leaving either out fails here. Checking the 64-bit values
    // before the casts keeps 65537 from wrapping to 1 in the 16-bit header field. An odd side
    // passes: Ts2Fvea writes 1281 as 1280.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535 || fps < 0 || fps > 255) {
      PrintError("ts2fvea 需要 -width 與 -height（1 到 65535）給串流表頭，-fps 在 0 到 255 之間");
      return 2;
    }
    std::string summary;
    lv::Error err = lv::stream::Ts2Fvea(
        in, out, {static_cast<int>(width), static_cast<int>(height), static_cast<int>(fps)}, summary);
    int code = Finish(err, out);
    // The summary goes to standard error because standard output carries the stream itself.
    std::fprintf(stderr, "%s\n", summary.c_str());
    return code;
  }
  if (command == "fvea2mp4") return Finish(lv::stream::Fvea2Mp4(in, out), out);
  return Finish(lv::stream::FveaDump(in, out), out);
}

// Stands in for FFmpeg where the source pipeline's reaction to a faulty
// child is tested. It ignores FFmpeg's own arguments and obeys these:
//   -fake-out <file>   writes the file's bytes to standard output
//   -fake-err <line>   writes the line to standard error (repeatable)
//   -fake-flood <n>    writes n bytes of one error-output line without an end
//   -fake-exit <code>  exits with that code (default 0)
// in that order: output first, then the error lines, then the exit.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/fs.h"
#include "platform/sys.h"

int main(int argc, char** argv) {
  using namespace lv;
  const std::vector<std::string> args = sys::CommandLineArgs(argc, argv);
  std::string out_file;
  std::vector<std::string> err_lines;
  int exit_code = 0;
  long flood = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-fake-out") out_file = args[++i];
    else if (args[i] == "-fake-err") err_lines.push_back(args[++i]);
    else if (args[i] == "-fake-exit") exit_code = std::atoi(args[++i].c_str());
    else if (args[i] == "-fake-flood") flood = std::atol(args[++i].c_str());
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (!out_file.empty()) {
    Result<std::string> bytes = fs::ReadFile(out_file);
    if (!bytes) {
      std::fprintf(stderr, "fake ffmpeg: %s\n", bytes.error().message().c_str());
      return 3;
    }
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    std::fflush(stdout);
  }
  for (const std::string& line : err_lines) std::fprintf(stderr, "%s\n", line.c_str());
  if (flood > 0) {
    std::fputs("Error ", stderr);
    const std::string chunk(4096, 'x');
    for (long left = flood; left > 0; left -= static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, std::min<size_t>(chunk.size(), static_cast<size_t>(left)), stderr);
    }
  }
  std::fflush(stderr);
  return exit_code;
}

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "stdio_stream.h"

namespace lv::stream {

namespace {
// _read and _write take an unsigned int count.
constexpr size_t kMaxChunk = 1 << 30;
}  // namespace

void UseBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

Result<size_t> ReadStdin(std::span<uint8_t> out) {
  int n = _read(_fileno(stdin), out.data(), static_cast<unsigned>(std::min(out.size(), kMaxChunk)));
  if (n < 0) return Errorf("讀標準輸入：%s", std::strerror(errno));
  return static_cast<size_t>(n);
}

Error WriteStdout(std::span<const uint8_t> data) {
  while (!data.empty()) {
    int n = _write(_fileno(stdout), data.data(), static_cast<unsigned>(std::min(data.size(), kMaxChunk)));
    if (n < 0) return Errorf("寫標準輸出：%s", std::strerror(errno));
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

// Files are read with _read; mapping them is left to the POSIX build.
MappedStdin::MappedStdin() = default;
MappedStdin::~MappedStdin() = default;

}  // namespace lv::stream

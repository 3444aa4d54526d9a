// The latency benchmark's clock and record files.
#include "record.h"

#include <cerrno>

#include "base/context.h"
#include "base/format.h"
#include "platform/sys.h"
#include "platform/syserror.h"

namespace lv::latency {

// Gives the benchmark's programs a common clock reading, a record folder and a way to write and to
// fail. A program asks for the folder first, creates its files inside it and adds text lines or
// raw bytes, which take the same write path. Failures travel back as errors until ExitStatus turns
// them into an exit code.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

Result<std::string> RecordDir() {
  std::optional<std::string> dir = sys::GetEnv("LV_LATENCY_DIR");
  // An empty value is refused like an unset one, since a caller adding "/tap.log" to it would
  // write at the root.
  if (!dir || dir->empty()) return NewError("latency: LV_LATENCY_DIR names no folder for the records");
  return *dir;
}

int ExitStatus(std::string_view program, const Error& err) {
  if (!err) return 0;
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), err.message().c_str());
  return 1;
}

Result<RecordFile> RecordFile::Create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return sys::LastError("fopen", path);
  return RecordFile(std::unique_ptr<std::FILE, Closer>(file), path);
}

Error RecordFile::Line(std::string_view text) {
  const std::string line = std::string(text) + "\n";
  return Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

Error RecordFile::Bytes(std::span<const uint8_t> data) {
  // The flush empties stdio's buffer, which a killed process would lose.
  if (std::fwrite(data.data(), 1, data.size(), file_.get()) != data.size() || std::fflush(file_.get()) != 0) {
    return sys::LastError("fwrite", path_);
  }
  return {};
}

}  // namespace lv::latency

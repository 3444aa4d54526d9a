#include "stdio_stream.h"

#include <cstring>

namespace lv::stream {

StdoutWriter::StdoutWriter(size_t capacity)
    : buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity)), capacity_(capacity) {}

Error StdoutWriter::Write(std::span<const uint8_t> data) {
  if (used_ + data.size() > capacity_) {
    LV_TRY(Flush());
    if (data.size() >= capacity_) return WriteStdout(data);
  }
  std::memcpy(buf_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return Error();
}

Error StdoutWriter::Flush() {
  if (used_ == 0) return Error();
  Error err = WriteStdout(std::span<const uint8_t>(buf_.get(), used_));
  used_ = 0;
  return err;
}

Result<size_t> StdinReader::Read(std::span<uint8_t> out) {
  if (flush_first_) LV_TRY(flush_first_->Flush());
  return ReadStdin(out);
}

}  // namespace lv::stream

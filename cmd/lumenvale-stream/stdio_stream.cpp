/*
 * Collects small writes in one buffer and sends blocks of at least its capacity straight to
 * standard output.
 */
#include "stdio_stream.h"

namespace lv::stream {

StdoutWriter::StdoutWriter(size_t capacity) : capacity_(capacity) { buf_.reserve(capacity); }

Error StdoutWriter::Write(std::span<const uint8_t> data) {
  if (buf_.size() + data.size() > capacity_) {
    // Earlier bytes must leave first, or a block that bypasses the buffer would overtake them.
    LV_TRY(Flush());
    if (data.size() >= capacity_) return WriteStdout(data);
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return Error();
}

Error StdoutWriter::Flush() {
  if (buf_.empty()) return Error();
  Error err = WriteStdout(buf_);
  // Cleared even after a failed write, so those bytes are not sent again.
  buf_.clear();
  return err;
}

Result<size_t> StdinReader::Read(std::span<uint8_t> out) {
  if (flush_first_) LV_TRY(flush_first_->Flush());
  return ReadStdin(out);
}

}  // namespace lv::stream

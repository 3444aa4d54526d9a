// Standard input and output as raw byte streams for lumenvale-stream.
//
// Both are switched to binary mode (on Windows the C runtime would
// otherwise translate line ends and stop at ^Z). Input is read with the
// C runtime's low-level reads so that a live pipe is passed on as soon as
// bytes arrive (a file may be mapped instead); output is buffered and flushed whenever the program is
// about to wait for more input, so a live stream is not held back and a
// file is still written in large blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "fvea/byte_io.h"

namespace lv::stream {

// The size of the blocks read and written, and of a pipe between two of
// these tools. A block is copied twice in memory on its way through (into
// the pipe, out of it) and the data are read again right after; with
// blocks that, pipe included, stay within a core's cache, the copies do
// not go out to main memory, and larger blocks measured slower.
inline constexpr size_t kBlockSize = 256 * 1024;

// Puts standard input and output in binary mode; call once at start.
void UseBinaryStdio();

// Raw reads and writes on the process's standard streams (0 at end).
Result<size_t> ReadStdin(std::span<uint8_t> out);
Error WriteStdout(std::span<const uint8_t> data);

// Standard input from its current position to its end, mapped into
// memory when it is a regular file of at least a block: a file is then
// read in place, not copied in by read calls. Empty when standard input
// is anything else (a pipe, a terminal) or cannot be mapped, and it is
// then read as usual. The input's position is moved past the mapped
// bytes, so whatever the file gains meanwhile is still read after them.
// A file cut short while it is mapped ends the program with a message
// (the system reports it as a bus error, not as a failed read).
class MappedStdin {
 public:
  MappedStdin();
  ~MappedStdin();
  MappedStdin(const MappedStdin&) = delete;
  MappedStdin& operator=(const MappedStdin&) = delete;

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  std::span<const uint8_t> bytes_;
};

class StdoutWriter final : public fvea::ByteWriter {
 public:
  explicit StdoutWriter(size_t capacity = kBlockSize);
  Error Write(std::span<const uint8_t> data) override;
  Error Flush();

  // For output built in place rather than copied in: append to buffer(),
  // then call Commit, which writes the buffer out once it is full.
  std::vector<uint8_t>& buffer() { return buf_; }
  Error Commit() { return buf_.size() >= capacity_ ? Flush() : Error(); }

 private:
  std::vector<uint8_t> buf_;
  size_t capacity_;
};

class StdinReader final : public fvea::ByteReader {
 public:
  // `flush_first`, when given, is flushed before every read of the input.
  explicit StdinReader(StdoutWriter* flush_first = nullptr) : flush_first_(flush_first) {}
  Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  StdoutWriter* flush_first_;
};

}  // namespace lv::stream

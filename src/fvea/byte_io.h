// Byte streams for the media codecs.
//
// The FVEA reader and writer and the transport-stream demuxer work on any
// byte source or sink: a TCP connection, a child's pipe, standard input,
// or memory in tests and benchmarks. The interfaces follow the platform
// layer's shape (Read returns 0 at the end of the stream, writes are
// all-or-error), so one adapter serves a socket or a pipe (ByteReaderOf,
// ByteWriterOf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace lv::fvea {

// A clean end of a stream is lv::kErrEndOfStream, an end inside a record
// lv::kErrUnexpectedEndOfStream (base/error.h).

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to out.size() bytes, at least one unless out is empty; 0 at the
  // end of the stream.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of data or fails.
  virtual Error Write(std::span<const uint8_t> data) = 0;
};

// Fills out completely: kErrEndOfStream when the stream ended before the
// first byte, kErrUnexpectedEndOfStream when it ended part-way, or the
// source's error.
Error ReadFull(ByteReader& source, std::span<uint8_t> out);

// A ByteReader over anything with Result<size_t> Read(std::span<uint8_t>)
// of that meaning (a TCP stream, a child's pipe), which must outlive it.
template <typename Source>
class ByteReaderOf final : public ByteReader {
 public:
  explicit ByteReaderOf(Source& source) : source_(source) {}
  Result<size_t> Read(std::span<uint8_t> out) override { return source_.Read(out); }

 private:
  Source& source_;
};

// A ByteWriter over anything with Error WriteAll(std::span<const uint8_t>)
// (a TCP stream), which must outlive it.
template <typename Sink>
class ByteWriterOf final : public ByteWriter {
 public:
  explicit ByteWriterOf(Sink& sink) : sink_(sink) {}
  Error Write(std::span<const uint8_t> data) override { return sink_.WriteAll(data); }

 private:
  Sink& sink_;
};

// A read buffer in front of a source, with look-ahead.
class BufferedReader final : public ByteReader {
 public:
  BufferedReader(ByteReader& source, size_t capacity);
  // Reads the bytes of `prefix` in place, as if they had been buffered
  // (a file mapped into memory need not be copied to be read), then goes
  // on with `source` through a buffer of `capacity` bytes. `prefix` must
  // outlive the reader.
  BufferedReader(std::span<const uint8_t> prefix, ByteReader& source, size_t capacity);

  // The most that Peek can show.
  size_t capacity() const { return capacity_; }
  size_t buffered() const { return end_ - start_; }

  Result<size_t> Read(std::span<uint8_t> out) override;
  // As the free ReadFull, served from the buffer where it can.
  Error ReadFull(std::span<uint8_t> out);
  Result<uint8_t> ReadByte();
  // The next n bytes (n at most the capacity) without consuming them.
  // When the stream ends or fails first, its error is returned instead
  // (kErrEndOfStream at a clean end), and the bytes stay buffered.
  Result<std::span<const uint8_t>> Peek(size_t n);
  // Consumes n bytes that are buffered (n at most buffered()).
  void Discard(size_t n);

 private:
  // Reads once from the source into the free space behind the data.
  Error Fill();

  ByteReader& source_;
  std::unique_ptr<uint8_t[]> buf_;  // allocated once the prefix is left
  size_t capacity_;
  // What start_ and end_ count in: the prefix while it is being read,
  // then buf_.
  const uint8_t* data_;
  bool in_prefix_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads from bytes in memory, at most `chunk` bytes per call when chunk
// is not 0 (short reads exercise the callers' loops).
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const uint8_t> data, size_t chunk = 0) : data_(data), chunk_(chunk) {}
  Result<size_t> Read(std::span<uint8_t> out) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Appends everything written to a byte vector.
class VectorWriter final : public ByteWriter {
 public:
  explicit VectorWriter(std::vector<uint8_t>& out) : out_(out) {}
  Error Write(std::span<const uint8_t> data) override;

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace lv::fvea

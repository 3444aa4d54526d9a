/*
 * Moves bytes between streams and memory, with a read buffer that can look ahead. BufferedReader
 * serves reads from the unread range between start_ and end_; Fill adds to that range, first
 * copying any leftover prefix into the buffer. Read reports the end of the stream as 0, whereas
 * Fill, ReadByte and Peek report kErrEndOfStream.
 */
#include "fvea/byte_io.h"

#include <algorithm>
#include <cstring>

namespace lv::fvea {

Error ReadFull(ByteReader& source, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = source.Read(out.subspan(got));
    if (!n.ok()) return n.error();
    if (*n == 0) return got == 0 ? kErrEndOfStream : kErrUnexpectedEndOfStream;
    got += *n;
  }
  return Error();
}

BufferedReader::BufferedReader(ByteReader& source, size_t capacity)
    : source_(source),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(capacity)),
      capacity_(capacity),
      data_(buf_.get()),
      in_prefix_(false) {}

BufferedReader::BufferedReader(std::span<const uint8_t> prefix, ByteReader& source, size_t capacity)
    : source_(source), capacity_(capacity), data_(prefix.data()), in_prefix_(true), end_(prefix.size()) {}

// Call it only with fewer than capacity_ unread bytes. With a full buffer the source would be
// asked for nothing, and the 0 it returns would pass for the end of the stream.
Error BufferedReader::Fill() {
  if (in_prefix_) {
    // The prefix is used up, or a look-ahead needs more than it has left
    // (less than the capacity): its tail moves to the buffer.
    buf_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
    if (end_ > start_) std::memcpy(buf_.get(), data_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    data_ = buf_.get();
    in_prefix_ = false;
  }
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == capacity_ && start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> n = source_.Read(std::span<uint8_t>(buf_.get() + end_, capacity_ - end_));
  if (!n.ok()) return n.error();
  if (*n == 0) return kErrEndOfStream;
  end_ += *n;
  return Error();
}

Result<size_t> BufferedReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (start_ == end_) {
    // Large reads bypass the buffer rather than being copied twice.
    if (out.size() >= capacity_) return source_.Read(out);
    Error err = Fill();
    if (Is(err, kErrEndOfStream)) return size_t{0};
    if (err) return err;
  }
  size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), data_ + start_, n);
  start_ += n;
  return n;
}

Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  if (end_ - start_ >= out.size()) {
    std::memcpy(out.data(), data_ + start_, out.size());
    start_ += out.size();
    return Error();
  }
  // The qualifier is needed because this method hides the free function of the same name. That one
  // loops over Read, which empties the buffer first.
  return fvea::ReadFull(*this, out);
}

Result<uint8_t> BufferedReader::ReadByte() {
  if (start_ == end_) {
    if (Error err = Fill()) return err;
  }
  return data_[start_++];
}

Result<std::span<const uint8_t>> BufferedReader::Peek(size_t n) {
  n = std::min(n, capacity_);
  // Fill by itself moves data only once the buffer is full. With capacity 16, 4 unread bytes from
  // position 10 and n 8, only 6 places remain from start_, so moving first lets the next read ask
  // for 12 bytes instead of 2.
  if (!in_prefix_ && end_ - start_ < n && start_ > 0 && capacity_ - start_ < n) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    if (Error err = Fill()) return err;
  }
  // The span points into the buffer or the prefix, so use it before the next read.
  return std::span<const uint8_t>(data_ + start_, n);
}

void BufferedReader::Discard(size_t n) { start_ += std::min(n, end_ - start_); }

Result<size_t> MemoryReader::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), data_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error VectorWriter::Write(std::span<const uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return Error();
}

}  // namespace lv::fvea

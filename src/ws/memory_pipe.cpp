/*
 * Connects two transports in memory through a pair of Channels, one for each direction. A write
 * appends to the outgoing channel and wakes the other end's Read, which waits on the same channel.
 * Each end shares ownership of both channels, so one end can be destroyed while the other still
 * drains its data.
 */
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ws/transport.h"

namespace lv::ws {

namespace {

// One direction of the pipe.
struct Channel {
  std::mutex mu;
  // Signalled for new bytes, for either end closing and for a changed read deadline.
  std::condition_variable changed;
  std::string bytes;  // bytes[read_offset:] are unread
  size_t read_offset = 0;
  size_t unread() const { return bytes.size() - read_offset; }
  bool writer_closed = false;  // the writing end was closed: end of stream
  bool reader_closed = false;  // the reading end was closed
};

const Error kErrBrokenPipe = NewError("write on a closed pipe");

class PipeEnd final : public Transport {
 public:
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock lock(in_->mu);
    while (true) {
      if (in_->reader_closed) return net::kErrClosed;
      // Checked before writer_closed, so bytes written before the peer closed are still delivered
      // ahead of the end of stream.
      if (in_->unread() > 0) break;
      if (in_->writer_closed) return size_t{0};
      if (read_deadline_) {
        if (in_->changed.wait_until(lock, *read_deadline_) == std::cv_status::timeout &&
            Clock::now() >= *read_deadline_) {
          if (in_->unread() == 0 && !in_->reader_closed && !in_->writer_closed) return net::kErrTimeout;
        }
      } else {
        in_->changed.wait(lock);
      }
    }
    const size_t n = std::min(out.size(), in_->unread());
    std::memcpy(out.data(), in_->bytes.data() + in_->read_offset, n);
    in_->read_offset += n;
    // Reclaims the storage once drained; until then reading only advances the offset.
    if (in_->read_offset == in_->bytes.size()) {
      in_->bytes.clear();
      in_->read_offset = 0;
    }
    return n;
  }

  // Appends without a size limit, so it never waits for the reader.
  Error WriteAll(std::span<const uint8_t> data) override {
    std::lock_guard lock(out_->mu);
    if (out_->writer_closed) return net::kErrClosed;
    if (out_->reader_closed) return kErrBrokenPipe;
    out_->bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    out_->changed.notify_all();
    return Error();
  }

  void SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    std::lock_guard lock(in_->mu);
    read_deadline_ = deadline;
    in_->changed.notify_all();
  }

  void SetWriteDeadline(std::optional<Clock::time_point>) override {}  // writes never block

  // Takes the two locks one after the other, never together, so both ends may close at once
  // without deadlock. The first part wakes this end's own blocked Read, the second the peer's.
  void Close() override {
    {
      std::lock_guard lock(in_->mu);
      in_->reader_closed = true;
      in_->changed.notify_all();
    }
    std::lock_guard lock(out_->mu);
    out_->writer_closed = true;
    out_->changed.notify_all();
  }

 private:
  std::shared_ptr<Channel> in_, out_;
  std::optional<Clock::time_point> read_deadline_;  // guarded by in_->mu
};

}  // namespace

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> MemoryPipe() {
  auto a_to_b = std::make_shared<Channel>();
  auto b_to_a = std::make_shared<Channel>();
  // The channels are crossed: what one end writes to is what the other reads from.
  return {std::make_unique<PipeEnd>(b_to_a, a_to_b), std::make_unique<PipeEnd>(a_to_b, b_to_a)};
}

}  // namespace lv::ws

// Arbitrary bytes from a peer, read as WebSocket frames by a client or a
// server connection, as raw messages, control messages or JSON values (the
// first byte chooses), until the first error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "ws/conn.h"

namespace {

// Serves the input once, then the end of the stream; writes (pongs and
// close echoes) are dropped.
class InputTransport final : public lv::ws::Transport {
 public:
  InputTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  lv::Result<size_t> Read(std::span<uint8_t> out) override {
    // Small, uneven reads exercise the buffering.
    const size_t n = std::min({out.size(), size_ - offset_, size_t{1} + offset_ % 97});
    std::copy_n(data_ + offset_, n, out.begin());
    offset_ += n;
    return n;
  }
  lv::Error WriteAll(std::span<const uint8_t>) override { return lv::Error(); }
  void SetReadDeadline(std::optional<lv::Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<lv::Clock::time_point>) override {}
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool client = (data[0] & 1) != 0;
  // A small limit keeps runs fast; the checks are the same at 1 MiB.
  const int64_t max_message = 64 * 1024;
  lv::ws::Conn conn(std::make_unique<InputTransport>(data + 1, size - 1), client, max_message);
  switch ((data[0] >> 1) % 3) {
    case 0:
      while (true) {
        auto message = conn.ReadMessage();
        if (!message.ok()) break;
        if (message->payload.size() > static_cast<size_t>(max_message)) std::abort();
        if (message->type != lv::ws::kText && message->type != lv::ws::kBinary) std::abort();
      }
      break;
    case 1:
      for (lv::control::Msg msg; !conn.ReadJSON(&msg);) msg = {};
      break;
    default:
      for (nlohmann::json value; !conn.ReadJSON(&value);) (void)value.dump();
      break;
  }
  return 0;
}

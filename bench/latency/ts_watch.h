// When each video frame left FFmpeg: a watcher over the transport stream
// on its way from FFmpeg to the node, which sees every transport packet
// as it is read and tells, per video PES, when its first and its last
// packet came out.
//
// It follows PAT and PMT to the H.264 PID and trusts the rest: FFmpeg's
// own output on a pipe, whole packets in order. A PES whose length is
// written ends with its last byte; one without (a picture over 64 KiB)
// is known to have ended only when the next one starts, and is then
// reported with the time of its own last packet all the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace lv::latency {

struct PesTimes {
  uint64_t pts90 = 0;  // as written, 90 kHz
  int64_t first_us = 0;
  int64_t last_us = 0;
  size_t bytes = 0;      // payload after the PES header
  bool bounded = false;  // the PES header gave its length
};

class VideoPesWatch {
 public:
  using Done = std::function<void(const PesTimes&)>;
  explicit VideoPesWatch(Done done) : done_(std::move(done)) {}

  // `data` was read at `now_us`.
  void Feed(std::span<const uint8_t> data, int64_t now_us);

 private:
  void Packet(const uint8_t* packet, int64_t now_us);
  void Table(uint16_t pid, std::span<const uint8_t> payload);
  void Finish();

  Done done_;
  std::vector<uint8_t> carry_;
  uint16_t pmt_pid_ = 0x1FFF;
  uint16_t video_pid_ = 0x1FFF;
  std::optional<PesTimes> open_;
  size_t want_ = 0;  // payload bytes of the open PES, 0 when unbounded
};

}  // namespace lv::latency

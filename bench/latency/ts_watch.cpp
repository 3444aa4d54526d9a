// Transport packets on their way through: just enough of PAT, PMT and the
// PES header to tell the frames apart and when each one was complete.
#include "ts_watch.h"

#include <algorithm>

namespace lv::latency {
namespace {

// Cuts a byte stream into transport packets and times the video frames in them. Feed passes each
// packet to Packet, which sends table starts to Table and counts video payload into the open PES.
// Table learns the PMT's PID from the PAT and then the video PID from the PMT, so video is ignored
// until both have been seen. Finish hands a completed PES to the callback, which runs inside Feed
// and must not call Feed again, as that would change the buffer being walked.
constexpr size_t kPacket = 188;
constexpr uint8_t kSync = 0x47;
constexpr uint8_t kStreamTypeH264 = 0x1B;

uint16_t Pid(const uint8_t* p) { return static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]); }

// The payload of a transport packet, after its adaptation field.
std::span<const uint8_t> Payload(const uint8_t* p) {
  const uint8_t control = (p[3] >> 4) & 3;
  if ((control & 1) == 0) return {};
  size_t at = 4;
  // The length byte does not count itself: a length of 7 puts the payload at 4 + 1 + 7 = 12.
  if (control & 2) at += 1 + size_t{p[4]};
  if (at >= kPacket) return {};
  return {p + at, kPacket - at};
}

}  // namespace

void VideoPesWatch::Feed(std::span<const uint8_t> data, int64_t now_us) {
  carry_.insert(carry_.end(), data.begin(), data.end());
  size_t at = 0;
  while (carry_.size() - at >= kPacket) {
    if (carry_[at] != kSync) {
      ++at;  // lost step; find the next packet start
      continue;
    }
    Packet(carry_.data() + at, now_us);
    at += kPacket;
  }
  // Keeps the incomplete tail, under 188 bytes, for the next call, whose time its packet then
  // gets.
  carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
}

void VideoPesWatch::Packet(const uint8_t* p, int64_t now_us) {
  const uint16_t pid = Pid(p);
  const bool unit_start = (p[1] & 0x40) != 0;
  std::span<const uint8_t> payload = Payload(p);
  if (pid == 0 || pid == pmt_pid_) {
    if (unit_start) Table(pid, payload);
    return;
  }
  if (pid != video_pid_ || payload.empty()) return;
  if (unit_start) {
    // Closes a PES of unwritten length before the new header is checked, so a bad header leaves
    // none open.
    Finish();
    if (payload.size() < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return;
    const size_t header = 9 + size_t{payload[8]};
    const size_t length = size_t{payload[4]} << 8 | payload[5];
    PesTimes pes;
    if ((payload[7] & 0x80) && payload.size() >= 14) {
      // The 33 bits are spread around marker bits: bytes 0x21 00 05 BF 21 give 2 << 15 | 191 << 7
      // | 16 = 90000, one second.
      pes.pts90 = uint64_t{payload[9] & 0x0Eu} << 29 | uint64_t{payload[10]} << 22 | uint64_t{payload[11]} >> 1 << 15 |
                  uint64_t{payload[12]} << 7 | uint64_t{payload[13]} >> 1;
    }
    pes.first_us = pes.last_us = now_us;
    pes.bounded = length != 0;
    pes.bytes = payload.size() > header ? payload.size() - header : 0;
    // The written length counts from byte 6: with length 1008 and header 14, 1000 payload bytes
    // remain.
    want_ = length > header - 6 ? length - (header - 6) : 0;
    open_ = pes;
  } else if (open_) {
    open_->bytes += payload.size();
    open_->last_us = now_us;
  }
  if (open_ && want_ > 0 && open_->bytes >= want_) Finish();
}

void VideoPesWatch::Table(uint16_t pid, std::span<const uint8_t> payload) {
  if (payload.empty() || size_t{payload[0]} + 1 >= payload.size()) return;
  std::span<const uint8_t> section = payload.subspan(1 + payload[0]);
  if (section.size() < 12) return;
  const size_t length = std::min(section.size(), 3 + (size_t{section[1] & 0x0Fu} << 8 | section[2]));
  const size_t end = length >= 4 ? length - 4 : 0;  // before the CRC
  if (pid == 0 && section[0] == 0x00) {
    for (size_t at = 8; at + 4 <= end; at += 4) {
      const uint16_t program = static_cast<uint16_t>(section[at] << 8 | section[at + 1]);
      // Program 0 names the network table, not a PMT.
      if (program != 0) {
        pmt_pid_ = static_cast<uint16_t>((section[at + 2] & 0x1F) << 8 | section[at + 3]);
        return;
      }
    }
  } else if (section[0] == 0x02) {
    size_t at = 12 + (size_t{section[10] & 0x0Fu} << 8 | section[11]);
    for (; at + 5 <= end; at += 5 + (size_t{section[at + 3] & 0x0Fu} << 8 | section[at + 4])) {
      if (section[at] == kStreamTypeH264) {
        video_pid_ = static_cast<uint16_t>((section[at + 1] & 0x1F) << 8 | section[at + 2]);
        return;
      }
    }
  }
}

void VideoPesWatch::Finish() {
  if (!open_) return;
  done_(*open_);
  open_.reset();
  want_ = 0;
}

}  // namespace lv::latency

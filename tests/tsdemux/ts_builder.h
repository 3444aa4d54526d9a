// Hand-made transport streams for demuxer tests: every packet, counter
// and section is laid out here, so each test can break exactly one thing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tsdemux/demuxer.h"

namespace lv::tsdemux::testing {

struct PacketOptions {
  bool transport_error = false;
  uint8_t scrambling = 0;
  bool discontinuity = false;
  std::optional<uint8_t> cc;  // instead of the next counter
};

class TsBuilder {
 public:
  std::vector<uint8_t> bytes;

  // One packet with up to 184 payload bytes; shorter payloads are padded
  // with adaptation-field stuffing.
  void Packet(uint16_t pid, bool unit_start, std::span<const uint8_t> payload, PacketOptions opt = {}) {
    size_t room = 184;
    bool adaptation = opt.discontinuity || payload.size() < room;
    std::vector<uint8_t> p = {
        0x47, static_cast<uint8_t>((opt.transport_error ? 0x80 : 0) | (unit_start ? 0x40 : 0) | pid >> 8),
        static_cast<uint8_t>(pid & 0xFF)};
    uint8_t cc = opt.cc ? *opt.cc : NextCc(pid);
    p.push_back(static_cast<uint8_t>(opt.scrambling << 6 | (adaptation ? 0x30 : 0x10) | (cc & 0x0F)));
    if (adaptation) {
      size_t af_length = 183 - std::min<size_t>(payload.size(), 183 - (opt.discontinuity ? 1 : 0));
      p.push_back(static_cast<uint8_t>(af_length));
      if (af_length > 0) {
        p.push_back(opt.discontinuity ? 0x80 : 0x00);
        p.insert(p.end(), af_length - 1, 0xFF);
      }
    }
    p.insert(p.end(), payload.begin(), payload.begin() + (188 - p.size()));
    bytes.insert(bytes.end(), p.begin(), p.end());
  }

  // A whole PSI section (CRC included) in as many packets as it needs,
  // behind a zero pointer field.
  void Section(uint16_t pid, std::vector<uint8_t> section) {
    section.insert(section.begin(), 0x00);  // pointer field
    for (size_t off = 0; off < section.size(); off += 184) {
      size_t n = std::min<size_t>(184, section.size() - off);
      Packet(pid, off == 0, std::span<const uint8_t>(section).subspan(off, n));
    }
  }

  void Pat(std::vector<std::pair<uint16_t, uint16_t>> programs) { Section(0, PatSection(programs)); }
  void Pmt(uint16_t pid, std::vector<std::pair<uint8_t, uint16_t>> streams, bool corrupt_crc = false, size_t info = 0) {
    Section(pid, PmtSection(streams, corrupt_crc, info));
  }

  // PAT listing (program, PMT PID) pairs.
  static std::vector<uint8_t> PatSection(std::vector<std::pair<uint16_t, uint16_t>> programs) {
    std::vector<uint8_t> s = {0x00, 0xB0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00};
    for (auto [program, pid] : programs) {
      s.insert(s.end(), {static_cast<uint8_t>(program >> 8), static_cast<uint8_t>(program),
                         static_cast<uint8_t>(0xE0 | pid >> 8), static_cast<uint8_t>(pid)});
    }
    return Finish(s, false);
  }

  // PMT listing (stream type, PID) pairs, each with `info` descriptor
  // bytes.
  static std::vector<uint8_t> PmtSection(std::vector<std::pair<uint8_t, uint16_t>> streams, bool corrupt_crc = false,
                                         size_t info = 0) {
    std::vector<uint8_t> s = {0x02, 0xB0, 0, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xE1, 0x00, 0xF0, 0x00};
    for (auto [type, es_pid] : streams) {
      s.insert(s.end(), {type, static_cast<uint8_t>(0xE0 | es_pid >> 8), static_cast<uint8_t>(es_pid),
                         static_cast<uint8_t>(0xF0 | info >> 8), static_cast<uint8_t>(info)});
      s.insert(s.end(), info, 0x05);
    }
    return Finish(s, corrupt_crc);
  }

  // A PES packet; `bounded` writes its length, otherwise 0. Returns the
  // number of transport packets used.
  size_t Pes(uint16_t pid, std::optional<uint64_t> pts90, std::span<const uint8_t> payload, bool bounded = true,
             uint8_t stream_id = 0xE0) {
    std::vector<uint8_t> pes = {0x00,
                                0x00,
                                0x01,
                                stream_id,
                                0,
                                0,
                                0x80,
                                static_cast<uint8_t>(pts90 ? 0x80 : 0),
                                static_cast<uint8_t>(pts90 ? 5 : 0)};
    if (pts90) {
      uint64_t t = *pts90;
      pes.insert(pes.end(), {static_cast<uint8_t>(0x21 | ((t >> 29) & 0x0E)), static_cast<uint8_t>(t >> 22),
                             static_cast<uint8_t>(((t >> 14) & 0xFE) | 1), static_cast<uint8_t>(t >> 7),
                             static_cast<uint8_t>(((t << 1) & 0xFE) | 1)});
    }
    size_t length = pes.size() - 6 + payload.size();
    if (bounded) {
      pes[4] = static_cast<uint8_t>(length >> 8);
      pes[5] = static_cast<uint8_t>(length);
    }
    pes.insert(pes.end(), payload.begin(), payload.end());
    size_t packets = 0;
    for (size_t off = 0; off < pes.size(); off += 184, ++packets) {
      size_t n = std::min<size_t>(184, pes.size() - off);
      Packet(pid, off == 0, std::span<const uint8_t>(pes).subspan(off, n));
    }
    return packets;
  }

  uint8_t NextCc(uint16_t pid) {
    auto [it, fresh] = cc_.try_emplace(pid, 0);
    if (!fresh) it->second = (it->second + 1) & 0x0F;
    return it->second;
  }

 private:
  // Fills in the section length and appends the CRC.
  static std::vector<uint8_t> Finish(std::vector<uint8_t> s, bool corrupt_crc) {
    size_t length = s.size() - 3 + 4;
    s[1] = static_cast<uint8_t>(0xB0 | length >> 8);
    s[2] = static_cast<uint8_t>(length);
    uint32_t crc = detail::Crc32Mpeg2(s);
    if (corrupt_crc) crc ^= 1;
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return s;
  }
  std::map<uint16_t, uint8_t> cc_;
};

// An ADTS frame (no CRC) of AAC-LC with `body` bytes.
inline std::vector<uint8_t> AdtsFrame(size_t body, int frequency_index = 3, int channels = 2, int blocks = 1) {
  size_t length = body + 7;
  std::vector<uint8_t> f = {0xFF,
                            0xF1,
                            static_cast<uint8_t>(1 << 6 | frequency_index << 2 | channels >> 2),
                            static_cast<uint8_t>((channels & 3) << 6 | length >> 11),
                            static_cast<uint8_t>(length >> 3),
                            static_cast<uint8_t>((length & 7) << 5 | 0x1F),
                            static_cast<uint8_t>(0xFC | (blocks - 1))};
  for (size_t i = 0; i < body; ++i) f.push_back(static_cast<uint8_t>(i + 1));
  return f;
}

// An access unit: start codes and NAL units of the given types.
inline std::vector<uint8_t> AccessUnit(std::vector<uint8_t> nal_types, size_t slice_bytes = 50) {
  std::vector<uint8_t> au;
  for (uint8_t type : nal_types) {
    au.insert(au.end(), {0, 0, 0, 1, static_cast<uint8_t>(0x60 | type)});
    size_t n = type == 5 || type == 1 ? slice_bytes : 4;
    for (size_t i = 0; i < n; ++i) au.push_back(static_cast<uint8_t>(0x10 + type + i % 7));
  }
  return au;
}

}  // namespace lv::tsdemux::testing

/*
 * Pulls 188-byte transport packets from a byte source and turns them into a queue of timed video
 * and audio units. ReadUnit drives everything: it empties the queue, then runs Step packet by
 * packet until a unit appears or the input ends. Step routes table packets to the section code,
 * which learns the media PIDs, and media packets to the PES code, which queues units. Media
 * packets are ignored until a PMT has named their PID. Damage resets the assembly state it touches
 * and raises a counter, and reading goes on.
 */
#include "tsdemux/demuxer.h"

#include <algorithm>
#include <cstring>

namespace lv::tsdemux {

const Error kErrTruncated = NewError("tsdemux: 輸入在 TS 封包中間截斷");

namespace {

constexpr uint8_t kSyncByte = 0x47;
// Resync peeks at a whole packet at once, so the buffer must hold well over 188 bytes; this asks
// for 12032.
constexpr size_t kMinBuffer = 64 * kPacketSize;
constexpr size_t kOwnBuffer = 64 * 1024;
// The PTS has 33 bits, so at 90 kHz it starts over after about 26.5 hours. A jump of more than
// half that range is read as a wrap, not as a real step in time.
constexpr uint64_t kPtsWrap = uint64_t{1} << 33;
constexpr uint64_t kHalfWrap = uint64_t{1} << 32;
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeAdts = 0x0F;

// The zeros at 13 to 15 mark indexes without a rate; ParseAdts rejects them, which also keeps
// EmitAudio from dividing by zero.
constexpr int kAdtsRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// 100/9 is 1000000/90000 reduced. Multiplying first keeps the fraction: one tick gives 11 µs, and
// 90000 ticks give exactly 1000000.
uint64_t ToMicros(uint64_t pts90) { return pts90 * 100 / 9; }

// Null means the source is no BufferedReader or too small a one, and the constructor then wraps it
// in its own.
fvea::BufferedReader* LargeEnoughBuffer(fvea::ByteReader& source) {
  auto* buffered = dynamic_cast<fvea::BufferedReader*>(&source);
  return buffered && buffered->capacity() >= kMinBuffer ? buffered : nullptr;
}

}  // namespace

namespace detail {

// Needs the whole PES header within the given bytes, that is, in the first packet's payload. It
// succeeds without a PTS when the flag is clear, and EmitPES discards such a PES later.
bool ParsePesHeader(std::span<const uint8_t> p, PesHeader& out) {
  if (p.size() <= 8 || p[0] != 0 || p[1] != 0 || p[2] != 1) return false;
  size_t h = p[8];
  if (p.size() < 9 + h) return false;
  size_t length = size_t{p[4]} << 8 | p[5];
  out = PesHeader{};
  if (length != 0) {
    if (length < h + 3) return false;
    // The length field also counts the 3 bytes after it and the h optional header bytes: a length
    // of 1000 with h = 5 leaves 992 payload bytes.
    out.want = length - 3 - h;
  }
  out.header_length = 9 + h;
  if ((p[7] & 0x80) == 0) return true;
  // The PTS takes five bytes, p[9] to p[13]. With the size check above, h of at least 5 keeps
  // those reads in range.
  if (h <= 4) return false;
  int nibble = p[9] >> 4;
  if (nibble != 2 && nibble != 3) return false;
  if ((p[9] & 1) == 0 || (p[11] & 1) == 0 || (p[13] & 1) == 0) return false;
  // The 33 bits lie in groups of 3, 8, 7, 8 and 7 with marker bits between them. The bytes 21 00
  // 05 BF 21 give 2 << 15 | 191 << 7 | 16 = 90000.
  out.pts = uint64_t{p[9] & 0x0Eu} << 29 | uint64_t{p[10]} << 22 | uint64_t{p[11]} >> 1 << 15 | uint64_t{p[12]} << 7 |
            (uint64_t{p[13]} >> 1);
  out.has_pts = true;
  return true;
}

bool ParseAdts(std::span<const uint8_t> b, Adts& out) {
  if (b.size() < 7 || b[0] != 0xFF || b[1] < 0xF0) return false;
  // A set low bit means no CRC follows the 7-byte header; otherwise two more bytes belong to it.
  out.header_length = (b[1] & 1) ? 7 : 9;
  out.frequency_index = (b[2] >> 2) & 0x0F;
  out.sample_rate = kAdtsRates[out.frequency_index];
  if (out.sample_rate == 0) return false;
  out.channels = (b[2] & 1) << 2 | b[3] >> 6;
  if (out.channels == 0) return false;
  out.frame_length = size_t{b[3] & 3u} << 11 | size_t{b[4]} << 3 | b[5] >> 5;
  // EmitAudio relies on this: its subtraction cannot go below zero, and each frame moves it on by
  // at least 7 bytes. Whether the frame fits the payload is left to the caller.
  if (out.frame_length < out.header_length) return false;
  out.raw_blocks = (b[6] & 3) + 1;
  out.object_type = (b[2] >> 6) + 1;
  return true;
}

uint32_t Crc32Mpeg2(std::span<const uint8_t> bytes) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
      t[i] = crc;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = (crc << 8) ^ kTable[(crc >> 24) ^ b];
  return crc;
}

}  // namespace detail

// br_ may point straight at the source, so the source must outlive the demuxer.
Demuxer::Demuxer(fvea::ByteReader& source) : br_(LargeEnoughBuffer(source)) {
  if (!br_) {
    owned_reader_ = std::make_unique<fvea::BufferedReader>(source, kOwnBuffer);
    br_ = owned_reader_.get();
  }
}

Result<Unit> Demuxer::ReadUnit() {
  for (;;) {
    // The queue comes before done_, so units finished by the final flush are delivered before the
    // end is reported.
    if (!out_.empty()) {
      Unit unit = std::move(out_.front());
      out_.pop_front();
      return unit;
    }
    if (done_) return done_;
    if (Error err = Step()) done_ = err;
  }
}

Error Demuxer::Step() {
  if (Error err = ReadPacket()) {
    if (Is(err, kErrEndOfStream)) {
      // A clean end may complete a PES of unannounced length, since only the next start would have
      // closed it. After other errors, what was collected is incomplete and is dropped.
      FlushAll();
    } else {
      DropAll();
    }
    return err;
  }
  ++stats_.packets;
  const uint8_t* p = pkt_.data();
  const uint8_t b1 = p[1];
  const uint16_t pid = static_cast<uint16_t>((b1 & 0x1F) << 8 | p[2]);
  const uint8_t b3 = p[3];

  if (b1 & 0x80) {
    ++stats_.transport_errs;
    DropPid(pid);
    return Error();
  }
  // This must come before the routing, because kNoPid also stands for a PID not yet known.
  if (pid == kNoPid) return Error();
  if (b3 >= 0x40) {
    ++stats_.scrambled;
    DropPid(pid);
    return Error();
  }
  size_t offset = 4;
  bool discontinuity = false;
  if (b3 & 0x20) {
    size_t length = p[4];
    if (length > 183) {
      DropPid(pid);
      return Error();
    }
    // The field's length byte does not count itself: length 7 puts the payload at 12, and 183 puts
    // it at 188, leaving it empty. With length 0 there is no flags byte, so p[5] is not tested.
    offset = length + 5;
    discontinuity = length > 0 && (p[5] & 0x80);
  }
  // A packet without payload does not advance the continuity counter, so it leaves before the
  // counter check.
  if ((b3 & 0x10) == 0) return Error();

  const bool unit_start = (b1 & 0x40) != 0;
  const std::span<const uint8_t> payload(p + offset, kPacketSize - offset);
  if (pid == 0 || (pid == pmt_pid_ && pmt_pid_ != kNoPid)) {
    // Sections skip the continuity check; lost bytes show up as a CRC mismatch instead.
    FeedSection(pid, payload, unit_start);
    return Error();
  }
  EsAsm* es = EsFor(pid);
  if (!es) return Error();

  // A packet may be sent twice with the same counter, but not three times.
  const uint8_t cc = b3 & 0x0F;
  enum { kInOrder, kDuplicate, kGap } outcome;
  if (!es->have_cc) {
    es->have_cc = true;
    es->cc = cc;
    outcome = kInOrder;
  } else if (cc != es->cc) {
    // The counter has 4 bits, so 15 followed by 0 is in order, while 15 followed by 1 is a gap.
    outcome = cc == ((es->cc + 1) & 0x0F) ? kInOrder : kGap;
    es->cc = cc;
    es->dup = false;
  } else if (!es->dup) {
    es->dup = true;
    outcome = kDuplicate;
  } else {
    es->dup = false;
    outcome = kGap;
  }
  // An announced discontinuity breaks the PES even when the counter happens to fit, but a repeated
  // packet stays a duplicate.
  if (discontinuity && outcome == kInOrder) outcome = kGap;
  if (outcome == kDuplicate) return Error();
  if (outcome == kGap) {
    if (discontinuity) {
      ++stats_.signalled;
    } else {
      ++stats_.discontinuity;
    }
    if (es->started) ++stats_.dropped_pes;
    ResetEs(*es);
    // After a gap, a continuation has nothing to attach to; only a packet that starts a PES can be
    // used at once.
    if (!unit_start) return Error();
  }
  FeedPES(*es, payload, unit_start);
  return Error();
}

Error Demuxer::ReadPacket() {
  if (synced_) {
    if (Error err = br_->ReadFull(pkt_)) return Is(err, kErrUnexpectedEndOfStream) ? kErrTruncated : err;
    if (pkt_[0] == kSyncByte) return Error();
    ++stats_.resyncs;
    // The packet that failed the check has been consumed, so the search resumes with the bytes
    // after it.
    DropAll();
    synced_ = false;
  }
  return Resync();
}

Error Demuxer::Resync() {
  for (;;) {
    Result<uint8_t> byte = br_->ReadByte();
    if (!byte.ok()) return byte.error();
    if (*byte != kSyncByte) continue;
    // Sync is taken only where the next packet starts with a sync byte too.
    Result<std::span<const uint8_t>> ahead = br_->Peek(kPacketSize);
    if (!ahead.ok()) return Is(ahead.error(), kErrEndOfStream) ? kErrTruncated : ahead.error();
    // The peeked bytes begin after the candidate, so index 187 is the first byte of the following
    // packet. Peeking consumes nothing, so a false candidate costs one byte.
    if ((*ahead)[kPacketSize - 1] != kSyncByte) continue;
    pkt_[0] = kSyncByte;
    std::memcpy(pkt_.data() + 1, ahead->data(), kPacketSize - 1);
    // Discarding 187 bytes, not 188, leaves the next sync byte for ReadFull.
    br_->Discard(kPacketSize - 1);
    synced_ = true;
    return Error();
  }
}

Demuxer::EsAsm* Demuxer::EsFor(uint16_t pid) {
  if (pid == audio_pid_ && audio_es_) return &*audio_es_;
  if (pid == video_pid_ && video_es_) return &*video_es_;
  return nullptr;
}

// Clears only the PES in progress. The continuity counter, the PTS wrap state and last_size
// survive, so timestamps stay continuous across a loss.
void Demuxer::ResetEs(EsAsm& es) {
  es.started = false;
  es.buf.clear();
  es.have_pts = false;
  es.want = 0;
}

void Demuxer::DropPid(uint16_t pid) {
  if (EsAsm* es = EsFor(pid)) {
    if (es->started) ++stats_.dropped_pes;
    ResetEs(*es);
  }
  // Uses find because indexing would create an entry for every damaged PID.
  if (auto it = sec_.find(pid); it != sec_.end()) it->second = SectionAsm{};
}

void Demuxer::DropAll() {
  for (std::optional<EsAsm>* es : {&video_es_, &audio_es_}) {
    if (!*es) continue;
    if ((*es)->started) ++stats_.dropped_pes;
    ResetEs(**es);
  }
  for (auto& [pid, sec] : sec_) sec = SectionAsm{};
}

void Demuxer::FlushAll() {
  if (video_es_ && video_es_->started) EmitPES(*video_es_);
  if (audio_es_ && audio_es_->started) EmitPES(*audio_es_);
}

void Demuxer::FeedPES(EsAsm& es, std::span<const uint8_t> payload, bool unit_start) {
  if (unit_start) {
    // The finished PES goes out before the new header is parsed, so a bad header cannot cost the
    // previous unit.
    if (es.started) EmitPES(es);
    detail::PesHeader header;
    if (!detail::ParsePesHeader(payload, header)) {
      ++stats_.bad_pes;
      ResetEs(es);
      return;
    }
    es.started = true;
    // The buffer becomes the unit's data, so size it once: the announced
    // length, or room for a frame somewhat larger than the last one.
    es.buf.clear();
    es.buf.reserve(header.want > 0 ? header.want : std::max<size_t>(es.last_size * 2, 16 * 1024));
    es.buf.insert(es.buf.end(), payload.begin() + header.header_length, payload.end());
    es.want = header.want;
    es.have_pts = header.has_pts;
    if (header.has_pts) {
      const uint64_t raw = header.pts;
      if (es.have_raw) {
        // With last_raw 8589934500 and raw 100 the drop exceeds half the range, so epoch rises and
        // pts becomes 100 + 2^33. A late frame from before the wrap then jumps up by as much and
        // steps epoch back. Smaller steps back, as with reordered frames, leave it alone.
        if (raw < es.last_raw && es.last_raw - raw > kHalfWrap) {
          ++es.epoch;
        } else if (raw > es.last_raw && raw - es.last_raw > kHalfWrap && es.epoch > 0) {
          --es.epoch;
        }
      }
      es.last_raw = raw;
      es.have_raw = true;
      es.pts = raw + es.epoch * kPtsWrap;
    }
    return;
  }
  if (!es.started) return;
  if (es.buf.size() + payload.size() > kMaxPesPayload) {
    ++stats_.dropped_pes;
    ResetEs(es);
    // ResetEs keeps the capacity, which could be megabytes after an oversized PES.
    es.buf.shrink_to_fit();
    return;
  }
  es.buf.insert(es.buf.end(), payload.begin(), payload.end());
  // An announced length lets the PES go out now instead of waiting for the next start.
  if (es.want > 0 && es.buf.size() >= es.want) EmitPES(es);
}

void Demuxer::EmitPES(EsAsm& es) {
  // State is taken out before ResetEs clears it, so the stream is ready for its next PES whichever
  // way this function returns.
  std::vector<uint8_t> payload = std::move(es.buf);
  const uint64_t pts = es.pts;
  const size_t want = es.want;
  const bool have_pts = es.have_pts;
  ResetEs(es);
  es.last_size = payload.size();
  if (want > 0) {
    if (payload.size() < want) {
      ++stats_.bad_pes;
      ++stats_.dropped_pes;
      return;
    }
    // Bytes past the announced length are not part of the PES.
    payload.resize(want);
  }
  if (payload.empty()) return;
  if (!have_pts) {
    ++stats_.bad_pes;
    return;
  }
  if (es.video) {
    EmitVideo(std::move(payload), pts);
  } else {
    EmitAudio(payload, pts);
    // Audio frames were copied out; keep the buffer for the next PES.
    payload.clear();
    es.buf = std::move(payload);
  }
}

void Demuxer::EmitVideo(std::vector<uint8_t> payload, uint64_t pts90) {
  bool key = false;
  fvea::ForEachNal(payload, [&](std::span<const uint8_t> nal) {
    const uint8_t type = fvea::NalType(nal);
    if (type == fvea::kNalIdr) {
      key = true;
    } else if (type == fvea::kNalSps) {
      // The latest parameter sets are copied aside; they also remain in the unit's data.
      sps_.emplace(nal.begin(), nal.end());
    } else if (type == fvea::kNalPps) {
      pps_.emplace(nal.begin(), nal.end());
    }
  });
  out_.push_back(Unit{true, key, ToMicros(pts90), std::move(payload)});
}

void Demuxer::EmitAudio(std::span<const uint8_t> payload, uint64_t pts90) {
  const uint64_t base = ToMicros(pts90);
  uint64_t blocks = 0;
  size_t offset = 0;
  while (payload.size() - offset >= 7) {
    detail::Adts adts;
    // A bad or cut-off frame ends the payload, since the next frame's position depends on this
    // one's length. Frames already queued stay.
    if (!detail::ParseAdts(payload.subspan(offset), adts) || adts.frame_length > payload.size() - offset) {
      ++stats_.bad_pes;
      return;
    }
    if (!acfg_) {
      const uint8_t aot = static_cast<uint8_t>(adts.object_type);
      const uint8_t fi = static_cast<uint8_t>(adts.frequency_index);
      const uint8_t ch = static_cast<uint8_t>(adts.channels);
      // Object type 2, rate index 3 (48000 Hz) and 2 channels give 2 << 3 | 1 = 0x11 and 1 << 7 |
      // 2 << 3 = 0x90.
      acfg_ = AudioConfig{adts.sample_rate,
                          adts.channels,
                          {static_cast<uint8_t>(aot << 3 | fi >> 1), static_cast<uint8_t>((fi & 1) << 7 | ch << 3)}};
    }
    if (adts.frame_length > adts.header_length) {
      auto body = payload.subspan(offset + adts.header_length, adts.frame_length - adts.header_length);
      // The PES has one PTS, so later frames are timed by the 1024-sample blocks before them: at
      // 48000 Hz they follow at 21333 and 42666 µs. Working from the total keeps rounding errors
      // from adding up.
      out_.push_back(Unit{false, false, base + blocks * 1024000000 / static_cast<uint64_t>(adts.sample_rate),
                          std::vector<uint8_t>(body.begin(), body.end())});
    }
    offset += adts.frame_length;
    blocks += static_cast<uint64_t>(adts.raw_blocks);
  }
}

void Demuxer::FeedSection(uint16_t pid, std::span<const uint8_t> payload, bool unit_start) {
  SectionAsm& sec = sec_[pid];
  if (unit_start) {
    if (payload.empty()) return;
    // The first payload byte says how many bytes to skip to reach the first new section.
    const size_t pointer = payload[0];
    if (payload.size() < pointer + 1) {
      sec = SectionAsm{};
      return;
    }
    // The bytes before the pointer end the section in progress.
    if (pointer > 0 && sec.want > 0) {
      sec.buf.insert(sec.buf.end(), payload.begin() + 1, payload.begin() + 1 + pointer);
      TryFinish(pid, sec);
    }
    sec = SectionAsm{};
    sec.buf.assign(payload.begin() + 1 + pointer, payload.end());
  } else {
    // Without a section in progress, a continuation has no known beginning and is ignored.
    if (sec.want == 0 && sec.buf.empty()) return;
    sec.buf.insert(sec.buf.end(), payload.begin(), payload.end());
  }
  TryFinish(pid, sec);
}

void Demuxer::TryFinish(uint16_t pid, SectionAsm& sec) {
  // One packet can complete several short sections, so the loop goes on until the rest is
  // incomplete or stuffing.
  while (sec.buf.size() >= 3) {
    if (sec.buf[0] == 0xFF) {  // stuffing: nothing more in this packet
      sec = SectionAsm{};
      return;
    }
    // The 12-bit length counts what follows the first three bytes: a value of 13 means a section
    // of 16.
    sec.want = ((size_t{sec.buf[1]} & 0x0F) << 8 | sec.buf[2]) + 3;
    if (sec.buf.size() < sec.want) return;
    // Both parts are copied out first because ParseSection can reach DropAll, which clears sec
    // itself. The remainder is put back afterwards.
    std::vector<uint8_t> section(sec.buf.begin(), sec.buf.begin() + sec.want);
    std::vector<uint8_t> rest(sec.buf.begin() + sec.want, sec.buf.end());
    if (detail::Crc32Mpeg2(section) == 0) ParseSection(pid, section);
    sec.buf = std::move(rest);
    sec.want = 0;
  }
}

void Demuxer::ParseSection(uint16_t pid, std::span<const uint8_t> section) {
  if (section.size() < 12) return;  // header, one entry's worth and the CRC
  const size_t end = section.size() - 4;
  if (pid == 0 && section[0] == 0x00) {
    // Once a PMT has been accepted, later PATs no longer move the PMT PID.
    if (have_pmt_) return;
    for (size_t i = 8; i + 4 <= end; i += 4) {
      const uint16_t program = static_cast<uint16_t>(section[i] << 8 | section[i + 1]);
      if (program == 0) continue;  // the network PID
      const uint16_t pmt = static_cast<uint16_t>((section[i + 2] & 0x1F) << 8 | section[i + 3]);
      // A PMT PID that is given up takes its half-collected sections along.
      if (pmt != pmt_pid_ && pmt_pid_ != 0 && pmt_pid_ != kNoPid) sec_.erase(pmt_pid_);
      // The first program with a non-zero number is followed, and the others are ignored.
      pmt_pid_ = pmt;
      return;
    }
    return;
  }
  if (pid == pmt_pid_ && section[0] == 0x02) ParsePMT(section);
}

void Demuxer::ParsePMT(std::span<const uint8_t> section) {
  if (section.size() < 16) return;
  const size_t end = section.size() - 4;
  // The stream entries start after the 12 fixed bytes and the program descriptors, whose length is
  // read here.
  size_t i = 12 + ((size_t{section[10]} & 0x0F) << 8 | section[11]);
  uint16_t video = kNoPid;
  uint16_t audio = kNoPid;
  bool have_video = false;
  bool have_audio = false;
  while (i + 5 <= end) {
    const uint8_t type = section[i];
    const uint16_t pid = static_cast<uint16_t>((section[i + 1] & 0x1F) << 8 | section[i + 2]);
    const size_t info = (size_t{section[i + 3]} & 0x0F) << 8 | section[i + 4];
    if (type == kStreamTypeH264 && !have_video) {
      video = pid;
      have_video = true;
    } else if (type == kStreamTypeAdts && !have_audio) {
      audio = pid;
      have_audio = true;
    }
    i += 5 + info;
  }
  // PMTs repeat regularly, and one that changes nothing must not disturb the PES in progress. A
  // first PMT with neither stream type also ends here, so have_pmt_ stays false and PATs are still
  // followed.
  if (video == video_pid_ && audio == audio_pid_) return;
  // Runs before the streams are reset, so that a PES already started is counted as dropped.
  DropAll();
  video_es_.reset();
  audio_es_.reset();
  if (video != kNoPid) {
    video_es_.emplace();
    video_es_->video = true;
  }
  if (audio != kNoPid) audio_es_.emplace();
  video_pid_ = video;
  audio_pid_ = audio;
  have_pmt_ = true;
}

}  // namespace lv::tsdemux

// FFplay as the receiving node of the latency benchmark finds it (beside
// its -ffmpeg): reads the fragmented MP4 the player writes into its
// standard input, notes when each fragment has arrived whole, and keeps
// the bytes, so that the pictures can be decoded and their stamps read
// afterwards. Nothing is decoded or shown here: the measured path ends
// where the bytes are handed to the player.
//
// Records, in LV_LATENCY_DIR, named with this process's id (the node
// starts a new FFplay for every playback):
//   player.<pid>.mp4  everything read, as read
//   player.<pid>.log  "arrival_us track tfdt bytes" per fragment, in order
//
// The arguments (FFplay's) are ignored; the program ends at the end of
// its input, as FFplay does with -autoexit. POSIX only.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "record.h"

namespace lv::latency {
namespace {

constexpr size_t kReadSize = 256 * 1024;

uint64_t BigEndian(std::span<const uint8_t> bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width && at + i < bytes.size(); ++i) value = value << 8 | bytes[at + i];
  return value;
}

// The body of the first child box of `body` with type `type`.
std::optional<std::span<const uint8_t>> Child(std::span<const uint8_t> body, std::string_view type) {
  for (size_t at = 0; at + 8 <= body.size();) {
    const size_t size = BigEndian(body, at, 4);
    if (size < 8 || at + size > body.size()) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(body.data() + at + 4), 4) == type) {
      return body.subspan(at + 8, size - 8);
    }
    at += size;
  }
  return std::nullopt;
}

// The track and decode time of a moof; zeros where the boxes are missing.
struct FragmentHead {
  uint32_t track = 0;
  uint64_t tfdt = 0;
};

FragmentHead ReadMoof(std::span<const uint8_t> moof) {
  FragmentHead head;
  const std::optional<std::span<const uint8_t>> traf = Child(moof, "traf");
  if (!traf) return head;
  if (auto tfhd = Child(*traf, "tfhd")) head.track = static_cast<uint32_t>(BigEndian(*tfhd, 4, 4));
  if (auto tfdt = Child(*traf, "tfdt"); tfdt && !tfdt->empty()) {
    head.tfdt = (*tfdt)[0] == 1 ? BigEndian(*tfdt, 4, 8) : BigEndian(*tfdt, 4, 4);
  }
  return head;
}

Error Run(const std::string& dir) {
  const int pid = static_cast<int>(::getpid());
  LV_ASSIGN_OR_RETURN(RecordFile bytes, RecordFile::Create(Sprintf("%s/player.%d.mp4", dir, pid)));
  LV_ASSIGN_OR_RETURN(RecordFile fragments, RecordFile::Create(Sprintf("%s/player.%d.log", dir, pid)));
  std::vector<uint8_t> buf;
  std::vector<uint8_t> chunk(kReadSize);
  FragmentHead head;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    const int64_t arrival = NowMicros();
    const std::span<const uint8_t> got(chunk.data(), static_cast<size_t>(n));
    LV_TRY(bytes.Bytes(got));
    buf.insert(buf.end(), got.begin(), got.end());
    size_t used = 0;
    while (buf.size() - used >= 8) {
      const size_t size = BigEndian(buf, used, 4);
      if (size < 8) return Errorf("latency_ffplay: a box of %d bytes", size);
      if (buf.size() - used < size) break;
      const std::span<const uint8_t> box(buf.data() + used, size);
      const std::string_view type(reinterpret_cast<const char*>(box.data() + 4), 4);
      if (type == "moof") {
        head = ReadMoof(box.subspan(8));
      } else if (type == "mdat") {
        LV_TRY(fragments.Line(Sprintf("%d %d %d %d", arrival, head.track, head.tfdt, size - 8)));
      }
      used += size;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
  }
}

}  // namespace
}  // namespace lv::latency

int main() {
  lv::Result<std::string> dir = lv::latency::RecordDir();
  return lv::latency::ExitStatus("latency_ffplay", dir.ok() ? lv::latency::Run(*dir) : dir.error());
}

// What leaves the hub, as a second receiver on the broadcast's stream
// port sees it: notes when each video packet has arrived whole and keeps
// the pictures as fragmented MP4 (video only, one fragment per packet, from
// the first key frame), so that their stamps can be read afterwards and
// the time split between the sending and the receiving side.
//
//   latency_tap <host:port> <seconds>
//
// Records, in LV_LATENCY_DIR:
//   tap.mp4  the pictures from the first key frame on
//   tap.log  "pts_us arrival_us bytes key" per video packet from there
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "fvea/fvea.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "preview/muxer.h"
#include "record.h"

namespace lv::latency {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSocketBuffer = 256 * 1024;

Error Run(const std::string& address, int64_t seconds, const std::string& dir) {
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  LV_ASSIGN_OR_RETURN(net::TcpStream conn, net::TcpStream::Dial(Context::Background(), address, 5s));
  LV_ASSIGN_OR_RETURN(RecordFile pictures, RecordFile::Create(dir + "/tap.mp4"));
  LV_ASSIGN_OR_RETURN(RecordFile packets, RecordFile::Create(dir + "/tap.log"));
  // Every read ends by the end of the run at the latest.
  conn.SetReadDeadline(end);
  fvea::ByteReaderOf source(conn);
  fvea::BufferedReader buffered(source, kSocketBuffer);
  LV_ASSIGN_OR_RETURN(fvea::StreamHeader header, fvea::ReadStreamHeader(buffered));
  fvea::Reader reader(buffered);
  std::vector<uint8_t> video_config;
  std::optional<preview::Muxer> muxer;
  while (Clock::now() < end) {
    Result<fvea::PacketView> packet = reader.ReadPacket();
    if (!packet.ok()) return Clock::now() >= end ? Error() : packet.error();
    const int64_t arrival = NowMicros();
    if (!packet->IsVideo()) continue;
    if (packet->IsConfig()) {
      video_config.assign(packet->data.begin(), packet->data.end());
      continue;
    }
    if (!muxer) {
      if (!packet->IsKeyframe() || video_config.empty()) continue;
      LV_ASSIGN_OR_RETURN(preview::Muxer made, preview::NewMuxer(header, video_config, std::nullopt));
      muxer.emplace(std::move(made));
      LV_TRY(pictures.Bytes(muxer->Init()));
    }
    LV_TRY(
        packets.Line(Sprintf("%d %d %d %d", packet->pts, arrival, packet->data.size(), packet->IsKeyframe() ? 1 : 0)));
    LV_TRY(pictures.Bytes(muxer->Packets(std::span<const fvea::PacketView>(&*packet, 1))));
  }
  return {};
}

}  // namespace
}  // namespace lv::latency

int main(int argc, char** argv) {
  const std::vector<std::string> args = lv::sys::CommandLineArgs(argc, argv);
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: latency_tap <host:port> <seconds>\n");
    return 2;
  }
  lv::Result<std::string> dir = lv::latency::RecordDir();
  return lv::latency::ExitStatus("latency_tap",
                                 dir.ok() ? lv::latency::Run(args[0], std::atoll(args[1].c_str()), *dir) : dir.error());
}

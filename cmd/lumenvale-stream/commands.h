// The subcommands of lumenvale-stream, on any byte streams. Input comes
// through a BufferedReader of at least a block, which may begin with
// bytes already in memory (standard input mapped from a file).
#pragma once

#include <string>

#include "base/error.h"
#include "fvea/byte_io.h"
#include "stdio_stream.h"

namespace lv::stream {

struct Ts2FveaOptions {
  int width = 0;
  int height = 0;
  int fps = 30;
};

// MPEG-TS to an FVEA stream, packed as a source node packs it: the stream
// header, then each configuration packet ahead of the first media of its
// kind, video access units with their keyframe flag, raw AAC frames.
// Media before its configuration is known is left out, as a source does.
// `summary` receives a line on what was read.
Error Ts2Fvea(fvea::BufferedReader& in, fvea::ByteWriter& out, const Ts2FveaOptions& options, std::string& summary);

// An FVEA stream to fragmented MP4, as a receiver writes it for the
// player but without dropping anything for latency: video starts at the
// first keyframe after the video configuration, audio with the first
// frame after its configuration, and a fragment is flushed at every video
// frame.
Error Fvea2Mp4(fvea::BufferedReader& in, StdoutWriter& out);

// One text line per packet: flags, kind, PTS and size.
Error FveaDump(fvea::BufferedReader& in, fvea::ByteWriter& out);

}  // namespace lv::stream

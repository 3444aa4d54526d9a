// The node's long-running core: the session with the hub.
#pragma once

#include <string>

#include "base/context.h"
#include "node/capture.h"
#include "node/config.h"

namespace lv::node {

// Runs until `ctx` is done.
void RunAgent(const Context& ctx, Capture& cap, const std::string& ffmpeg, const Config& config);

}  // namespace lv::node

#include "node/agent.h"

namespace lv::node {

void RunAgent(const Context& ctx, Capture&, const std::string&, const Config&) {
  // The control-plane session is not part of this build yet: the node keeps
  // its configuration and identity and waits to be stopped.
  ctx.Wait();
}

}  // namespace lv::node

// Shows the hub's receiver page in this computer's browser, the fallback
// when there is no FFplay to play a broadcast with.
#pragma once

#include <string_view>

#include "base/error.h"

namespace lv::node {

// Hands `url` to the system's handler for web addresses and returns
// without waiting for the browser. Fails only when the handler cannot be
// started ("開啟瀏覽器：%w").
Error OpenReceiverUrl(std::string_view url);

// Only http and https addresses are handed on: the system's handler would
// run a program named by a "file:" address, and the address comes from
// the hub.
Error CheckReceiverUrl(std::string_view url);

}  // namespace lv::node

// The console page served at "/".
#pragma once

#include <string_view>

namespace lv::hub {

// A self-contained page that lists the nodes from "/api/state".
std::string_view ConsolePage();

}  // namespace lv::hub

// The body of a route change as the API reads it: whatever the bytes, the
// parser answers a route within its bounds or an error, and a route it
// accepts prints and reads back as itself. The first line of the input is
// the route id of the path, the rest the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "hub/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  const std::string_view path_id = end == std::string_view::npos ? std::string_view("r1") : input.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? input : input.substr(end + 1);

  auto route = lv::hub::ParseRouteBody(body, path_id);
  if (!route.ok()) {
    if (route.error().message().empty()) std::abort();
    return 0;
  }
  if (route->id != path_id || route->id.size() > lv::hub::kMaxRouteIdBytes) std::abort();
  if (route->name.size() > lv::hub::kMaxRouteNameBytes) std::abort();
  if (route->receivers.size() > lv::hub::kMaxReceiversPerRoute) std::abort();
  if (route->on && route->source.empty()) std::abort();
  if (route->settings.fps < 0 || route->settings.fps > 120) std::abort();
  if (route->ports.ingest != 0 || route->ports.stream != 0) std::abort();

  const lv::hub::RouteStats stats{.connected = std::vector<bool>(route->receivers.size(), true)};
  const std::string answer = lv::hub::RouteToJson(*route, &stats).dump();
  auto again = lv::hub::ParseRouteBody(answer, path_id);
  if (!again.ok() || *again != *route) std::abort();
  return 0;
}

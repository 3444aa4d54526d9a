#include "node/receiver_open.h"
#include "base/format.h"
#include "base/text.h"

namespace lv::node {

Error CheckReceiverUrl(std::string_view url) {
  const std::string lower = ToLowerAscii(url.substr(0, 8));
  const bool web = lower.starts_with("http://") || lower.starts_with("https://");
  if (!web || HasHiddenCharacter(url)) {
    return Errorf("開啟瀏覽器：%w", Errorf("不是網頁位址：%s", Printable(url)));
  }
  return {};
}

}  // namespace lv::node

#include "desktop/edition.h"

#include <mutex>

namespace lv::desktop {
namespace {

std::mutex edition_mu;
std::string& EditionValue() {
  static std::string* value = new std::string(kDefaultEdition);
  return *value;
}

}  // namespace

std::string edition() {
  std::lock_guard lock(edition_mu);
  return EditionValue();
}

void setEdition(std::string_view value) {
  std::lock_guard lock(edition_mu);
  EditionValue() = std::string(value);
}

bool isControllerEdition() { return edition() == kEditionController; }

bool validEdition(std::string_view value) { return value == kEditionController || value == kEditionClient; }

}  // namespace lv::desktop

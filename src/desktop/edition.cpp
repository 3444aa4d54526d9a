/*
 * Keeps one edition string for the whole process; reads copy it out and writes replace it under
 * the same mutex.
 */
#include "desktop/edition.h"

#include <mutex>

namespace lv::desktop {
namespace {

std::mutex edition_mu;
std::string& EditionValue() {
  // Never freed, so no exit-time destructor can invalidate it.
  static std::string* value = new std::string(kDefaultEdition);
  return *value;
}

}  // namespace

std::string Edition() {
  std::lock_guard lock(edition_mu);
  return EditionValue();
}

void SetEdition(std::string_view value) {
  std::lock_guard lock(edition_mu);
  EditionValue() = std::string(value);
}

bool IsControllerEdition() { return Edition() == kEditionController; }

bool ValidEdition(std::string_view value) { return value == kEditionController || value == kEditionClient; }

}  // namespace lv::desktop

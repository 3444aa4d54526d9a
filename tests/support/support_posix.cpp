// The native build never runs under Wine.
#include "support/support.h"

namespace lv::testing {

bool UnderWine() { return false; }

}  // namespace lv::testing

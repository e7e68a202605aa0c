// Hosts without a desktop this build can speak to: there is nothing to bring to the front.
#include "platform/desktop.h"

namespace psl {

bool BringProcessToFront(std::int32_t /*pid*/) { return false; }

}  // namespace psl

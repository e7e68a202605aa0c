// Bringing a process's window to the front on the desktop, when a desktop can be reached.
#pragma once

#include <cstdint>

namespace psl {

// Asks the desktop to activate the windows of the process. False when no desktop could be
// reached or no window of the process was found; nothing is reported.
bool BringProcessToFront(std::int32_t pid);

}  // namespace psl

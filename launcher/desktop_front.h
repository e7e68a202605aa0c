// How the launcher brings a running scanning application to the front: the desktop's activation
// chain, told the program's name and icon from its bundle for the notification.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host.h"

namespace psl {

// Brings `pid` to the front through the activation chain, whose desktop helper lies beside the
// launcher's executable at `executable_path`. True when something showed the process: a window
// came to the front, or the notification was shown. The bundle is read only when the
// notification is to be shown.
bool BringToFrontOnDesktop(Host& host, const std::string& executable_path, std::int32_t pid,
                           const ActivationNotice& notice);

}  // namespace psl

// The press library behind the listener's PressPort: the settings file, read once at the start.
#pragma once

#include <memory>
#include <string>

#include "listen/press_port.h"

namespace psl::listen {

// Reads the settings (`path`, or the press library's own default when empty). None, with
// `problem` saying what is wrong (and on which line), when they cannot be used.
std::unique_ptr<PressPort> OpenPressSource(const std::string& path, std::string* problem);

}  // namespace psl::listen

// The SANE device of a press: an event file may carry the name under which the desktop's SANE
// reaches the pressed scanner. The event tool writes it, a wrapped bundle hands it to its
// program, and the launcher compares it with the device the running program was started with.
#pragma once

#include <cstddef>
#include <string>

namespace psl {

// The event file key that carries the SANE device of the press.
inline constexpr const char kSANEDeviceKey[] = "SANEDevice";

// A SANE device name as an event file may carry it: printable UTF-8 (no control character) of
// 1 to 255 bytes.
inline constexpr std::size_t kMaxSANEDeviceLength = 255;
bool IsSANEDeviceText(const std::string& text);

}  // namespace psl

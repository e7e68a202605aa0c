// The check of a SANE device name as it travels in an event file.
#include "pushscan/sane_device.h"

#include "plist/printable_text.h"

namespace psl {

bool IsSANEDeviceText(const std::string& text) {
  return plist::IsPrintableText(text, kMaxSANEDeviceLength);
}

}  // namespace psl

// The check of a SANE device name as it travels in an event file.
#include "pushscan/sane_device.h"

#include "plist/plist.h"

namespace psl {

bool IsSANEDeviceText(const std::string& text) {
  if (text.empty() || text.size() > kMaxSANEDeviceLength) return false;
  if (!plist::IsValidUTF8(text)) return false;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  // C1 controls (U+0080 to U+009F) are two bytes in UTF-8: C2 80 to C2 9F.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const unsigned char next = static_cast<unsigned char>(text[i + 1]);
    if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) return false;
  }
  return true;
}

}  // namespace psl

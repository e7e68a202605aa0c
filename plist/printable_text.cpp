#include "plist/printable_text.h"

#include "plist/plist.h"

namespace psl::plist {

bool IsPrintableText(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes || !IsValidUTF8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // C1 controls (U+0080 to U+009F) are two bytes in UTF-8: C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace psl::plist

// Fuzzes the property-list reader, both syntaxes, from raw bytes through UTF-8 decoding.
#include <cstddef>
#include <cstdint>

#include "plist/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::string> text =
      psl::plist::DecodeUTF8Text({reinterpret_cast<const char*>(data), size});
  if (!text) return 0;
  if (const std::optional<psl::plist::Value> value = psl::plist::ParsePropertyListText(*text)) {
    (void)psl::plist::ToJSON(*value);
    (void)psl::plist::BoolValue(*value);
  }
  return 0;
}

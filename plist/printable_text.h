// The one check of a value that is handed on as text (an environment value, a device name): it
// must not split or forge a log line nor hide itself on a terminal.
#pragma once

#include <cstddef>
#include <string_view>

namespace psl::plist {

// 1 to max_bytes bytes of well-formed UTF-8 without a control character (C0, DEL or C1).
bool IsPrintableText(std::string_view text, std::size_t max_bytes);

}  // namespace psl::plist

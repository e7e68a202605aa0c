// Text for XML: the string elements of the property lists the tools write, and the simple markup
// a notification's body may be read as.
#pragma once

#include <string>

namespace psl::plist {

// Escapes the characters XML gives a meaning to inside an element's text.
inline std::string XMLEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace psl::plist

// Text for the string elements of the XML property lists the tools write.
#pragma once

#include <string>

namespace psl::tools {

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

}  // namespace psl::tools

// What scanbd's own configuration (/etc/scanbd/scanbd.conf) says, as far as a press needs it:
// the user scanbd runs as, its poll interval, and its actions' scripts.
#pragma once

#include <string>
#include <vector>

namespace psl::press {

inline constexpr const char kScanbdConfPath[] = "/etc/scanbd/scanbd.conf";
// scanbd's own defaults where its configuration says nothing.
inline constexpr int kScanbdDefaultTimeoutMs = 500;

struct ScanbdConf {
  std::string user = "saned";        // the global section's user (scanbd's default: saned)
  int timeout_ms = kScanbdDefaultTimeoutMs;  // the global section's poll interval
  std::vector<std::string> scripts;  // every script = "..." value
  bool fires_while_held = false;     // an action with from-value = "" (fires again and again)
};
// Reads the text of scanbd.conf: NAME = VALUE lines (a value quoted or bare, a # comment after a
// bare one) inside { } sections; the global section is the one at depth 1.
ScanbdConf ParseScanbdConf(const std::string& text);
// The same for a file; scanbd's defaults when it cannot be read.
ScanbdConf ReadScanbdConf(const std::string& path = kScanbdConfPath);

}  // namespace psl::press

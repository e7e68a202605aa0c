// The argument protocol between the launcher and the scanning application: the request a press
// carries and the exact argument vector that says it. The launcher writes it; a wrapped bundle's
// program and the tools read it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scanning_app/scanning_app.h"

namespace psl {

// The decoded push-scan request.
struct PushScanInfo {
  std::string eventFilePath;  // at most kMaxEventFilePathLength bytes
  std::string driverName;     // at most kMaxDriverNameLength bytes, UTF-8
  std::int32_t scanType = 0;  // 0..4
  std::int32_t eventType = 0; // 0..254
  std::int32_t adfType = 0;   // 0..15
};

inline constexpr std::size_t kMaxEventFilePathLength = 255;
inline constexpr std::size_t kMaxDriverNameLength = 99;

// What the launch sequence asks to start: the mode and, in push-scan mode, the request.
struct LaunchRequest {
  Mode mode = Mode::kUI;
  PushScanInfo info;
};

// The mode an argument vector of the launcher (arguments 1 and on) asks for: "uimode" as the
// only argument is UI mode, anything else is a push-scan request.
Mode ModeOfArguments(const std::vector<std::string>& args);

// Arguments 1 and on for the request.
std::vector<std::string> MakeChildAPPArguments(const LaunchRequest& request);

// The request that MakeChildAPPArguments made `args` (arguments 1 and on) from: its exact
// inverse, so MakeChildAPPArguments(*ParseChildAPPArguments(a)) == a. None for anything it
// cannot have made: another order, a missing or repeated keyword, a number with a sign, blank
// or leading zero or out of its range, "adftype:0", a value over its length limit. For the
// programs that a scanning application's bundle runs in its place.
std::optional<LaunchRequest> ParseChildAPPArguments(const std::vector<std::string>& args);

}  // namespace psl

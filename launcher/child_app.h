// Starting the scanning application that ships in the launcher's Resources folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/scanning_app.h"
#include "pushscan/push_scan_event.h"

namespace psl {

// What the launch sequence asks to start: the mode and, in push-scan mode, the request.
struct LaunchRequest {
  Mode mode = Mode::kUI;
  PushScanInfo info;
};

// Arguments 1 and on for the request.
std::vector<std::string> MakeChildAPPArguments(const LaunchRequest& request);

// Why the scanning application could not be started.
enum class LaunchFailure { kNoResourcesFolder, kPathTooLong };
std::string Describe(LaunchFailure failure);

// The start of a request: the exact argument vector, element 0 the executable, or why none could
// be made.
struct ChildAPPStart {
  std::vector<std::string> argv;
  std::optional<LaunchFailure> failure;
};
ChildAPPStart MakeChildAPPStart(Host& host, const LaunchRequest& request);

// The request that MakeChildAPPArguments made `args` (arguments 1 and on) from: its exact
// inverse, so MakeChildAPPArguments(*ParseChildAPPArguments(a)) == a. None for anything it
// cannot have made: another order, a missing or repeated keyword, a number with a sign, blank
// or leading zero or out of its range, "adftype:0", a value over its length limit. For the
// programs that a scanning application's bundle runs in its place.
std::optional<LaunchRequest> ParseChildAPPArguments(const std::vector<std::string>& args);

// Starts the executable in the background. False only when its path cannot be made; whether
// the program actually came up is not looked at.
bool LaunchChildAPP(Host& host, const LaunchRequest& request);

}  // namespace psl

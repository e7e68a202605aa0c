// Starting the scanning application that ships in the launcher's Resources folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "scanning_app/arguments.h"

namespace psl {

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

// Starts the executable in the background. False only when its path cannot be made; whether
// the program actually came up is not looked at. The run does the same in two steps, so that
// its plan holds the start before it is made.
bool LaunchChildAPP(Host& host, const LaunchRequest& request);

}  // namespace psl

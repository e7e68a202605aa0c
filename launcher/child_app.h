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

// Starts a prepared start's executable in the background. False, and nothing is started, when
// the start has no argument vector (its failure says why); whether the program actually came up
// is not looked at. The run prepares the start in its plan before it makes it.
bool LaunchChildAPP(Host& host, const ChildAPPStart& start);

}  // namespace psl

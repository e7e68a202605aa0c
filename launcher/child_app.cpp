// Starting the scanning application with the arguments that carry the run's request.
#include "launcher/child_app.h"

namespace psl {

// Builds the command line first and starts it in a separate step, so a request can be turned down
// before any process exists. A failure leaves argv empty; otherwise argv holds the executable's
// path, then the request's arguments.
ChildAPPStart MakeChildAPPStart(Host& host, const LaunchRequest& request) {
  ChildAPPStart start;
  std::optional<std::string> executable = ResourcesFolderPath(host, kExecutablePathLimit);
  if (!executable) {
    start.failure = LaunchFailure::kNoResourcesFolder;
    return start;
  }
  executable->append(gAppPath);
  // A path of kExecutablePathLimit - 1 bytes still passes and one byte more fails, the same bound
  // that Describe reports.
  if (executable->size() + 1 > kExecutablePathLimit) {
    start.failure = LaunchFailure::kPathTooLong;
    return start;
  }
  start.argv.push_back(std::move(*executable));
  for (std::string& arg : MakeChildAPPArguments(request)) start.argv.push_back(std::move(arg));
  return start;
}

bool LaunchChildAPP(Host& host, const ChildAPPStart& start) {
  // With a failure set there is no argv[0] to run. True means only that a start was attempted.
  if (start.failure) return false;
  host.StartBackgroundProcess(start.argv);  // a start that fails is not looked at
  return true;
}

std::string Describe(LaunchFailure failure) {
  switch (failure) {
    case LaunchFailure::kNoResourcesFolder: return "the launcher's Resources folder has no path";
    case LaunchFailure::kPathTooLong:
      return "the executable's path is longer than " +
             std::to_string(kExecutablePathLimit - 1) + " bytes";
  }
  return "unknown";
}

}  // namespace psl

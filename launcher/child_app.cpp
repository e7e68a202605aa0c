// Starting the scanning application with the arguments that carry the run's request.
#include "launcher/child_app.h"

namespace psl {
std::vector<std::string> MakeChildAPPArguments(const LaunchRequest& request) {
  if (request.mode == Mode::kUI) return {"uimode"};
  const PushScanInfo& info = request.info;
  std::vector<std::string> args;
  args.push_back("driver:" + info.driverName);
  args.push_back("scantype:" + std::to_string(info.scanType));
  args.push_back("eventtype:" + std::to_string(info.eventType));
  if (info.adfType != 0) args.push_back("adftype:" + std::to_string(info.adfType));
  args.push_back("kolt:" + info.eventFilePath);
  return args;
}

bool LaunchChildAPP(Host& host, const LaunchRequest& request, RunObserver* observer) {
  const auto fail = [&](LaunchFailure failure) {
    if (observer) observer->LaunchFailed(failure);
    return false;
  };
  std::optional<std::string> executable = ResourcesFolderPath(host, kExecutablePathLimit);
  if (!executable) return fail(LaunchFailure::kNoResourcesFolder);
  executable->append(gAppPath);
  if (executable->size() + 1 > kExecutablePathLimit) return fail(LaunchFailure::kPathTooLong);
  std::vector<std::string> argv{*executable};
  for (std::string& arg : MakeChildAPPArguments(request)) argv.push_back(std::move(arg));
  if (observer) observer->Launching(argv);
  host.StartBackgroundProcess(argv);  // a start that fails is not looked at
  return true;
}

}  // namespace psl

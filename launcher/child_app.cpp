// The scanning application is found only from the launcher's own bundle: never from the
// current folder, a search path, a setting or the command line.
#include "launcher/child_app.h"

namespace psl {
namespace {

// The launcher's Resources folder as a path that fits `limit` bytes with its terminator.
std::optional<std::string> ResourcesFolderPath(Host& host, std::size_t limit) {
  const std::optional<Url> resources =
      host.CFBundleCopyResourcesDirectoryURL(host.CFBundleGetMainBundle());
  if (!resources) return std::nullopt;
  FSRef ref;
  if (!host.CFURLGetFSRef(*resources, &ref)) return std::nullopt;
  std::string path;
  if (host.FSRefMakePath(ref, &path, limit) != noErr) return std::nullopt;
  return path;
}

}  // namespace

BundleRef GetChildAPPBundle(Host& host) {
  std::optional<std::string> path = ResourcesFolderPath(host, kBundlePathLimit);
  if (!path) return nullptr;
  path->append(kChildAPPBundleSuffix);
  // The suffix must fit the same buffer as the folder's path.
  if (path->size() + 1 > kBundlePathLimit) return nullptr;
  FSRef bundle_ref;
  if (host.FSPathMakeRef(*path, &bundle_ref) != noErr) return nullptr;
  const std::optional<Url> bundle_url = host.CFURLCreateFromFSRef(bundle_ref);
  if (!bundle_url) return nullptr;
  return host.CFBundleCreate(*bundle_url);
}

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

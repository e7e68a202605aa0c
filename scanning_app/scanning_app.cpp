// The scanning application is found only from the launcher's own bundle: never from the
// current folder, a search path, a setting or the command line.
#include "scanning_app/scanning_app.h"

namespace psl {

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

namespace {

// "Orlavo" for .../Orlavo.app: what a file manager shows of the bundle.
std::string BundleFolderName(Host& host, const Bundle& app) {
  const std::optional<Url> url = host.CFBundleCopyBundleURL(app);
  if (!url) return {};
  std::string name = url->path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name.erase(0, name.find_last_of('/') + 1);
  const std::string suffix = ".app";
  if (name.size() > suffix.size() &&
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    name.erase(name.size() - suffix.size());
  }
  return name;
}

}  // namespace

AppPresentation PresentScanningApp(Host& host) {
  AppPresentation shown;
  const BundleRef app = GetChildAPPBundle(host);
  if (!app) return shown;
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    const plist::Value* value = host.CFBundleGetValueForInfoDictionaryKey(*app, key);
    if (value != nullptr && value->AsString() != nullptr && !value->AsString()->empty()) {
      shown.name = *value->AsString();
      break;
    }
  }
  if (shown.name.empty()) shown.name = BundleFolderName(host, *app);
  const plist::Value* icon = host.CFBundleGetValueForInfoDictionaryKey(*app, "CFBundleIconFile");
  const std::optional<Url> resources = host.CFBundleCopyResourcesDirectoryURL(*app);
  if (icon != nullptr && icon->AsString() != nullptr && resources) {
    const std::string& name = *icon->AsString();
    // Only a file of the Resources folder itself: no separator, no "." or "..".
    if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos) {
      shown.icon_base = resources->path + "/" + name;
    }
  }
  return shown;
}

}  // namespace psl

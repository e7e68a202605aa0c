// Building the device list and resolving a device's driver name from it.
#include "pushscan/device_database.h"

#include "launcher/child_app.h"

namespace psl {
namespace {

// The launcher's path buffers hold 2047 bytes and a terminator.
constexpr std::size_t kDatabasePathLimit = 2048;

std::optional<std::string> DatabaseFolderPath(Host& host) {
  const BundleRef bundle = GetChildAPPBundle(host);
  if (!bundle) return std::nullopt;
  const std::optional<Url> plugins = host.CFBundleCopyBuiltInPlugInsURL(*bundle);
  if (!plugins) return std::nullopt;
  FSRef ref;
  std::string path;
  if (!host.CFURLGetFSRef(*plugins, &ref) ||
      host.FSRefMakePath(ref, &path, kDatabasePathLimit) != noErr) {
    return std::nullopt;
  }
  path.append("/Database/");
  if (path.size() + 1 > kDatabasePathLimit) return std::nullopt;
  return path;
}

}  // namespace

std::optional<DeviceEntry> ReadDeviceEntry(Host& host, const std::string& path) {
  const std::optional<plist::Value> root = ReadPropertyListFile(host, path, kDeviceFileReadPolicy);
  if (!root) return std::nullopt;
  return DeviceEntryOf(*root);
}

std::optional<DeviceEntry> DeviceEntryOf(const plist::Value& root) {
  if (root.AsDictionary() == nullptr) return std::nullopt;
  const plist::Value* device = root.Find("Device");
  if (device == nullptr || device->AsDictionary() == nullptr) return std::nullopt;
  const plist::Value* platen = device->Find("PLATEN");
  if (platen == nullptr || platen->AsString() == nullptr) return std::nullopt;

  DeviceEntry entry;
  entry.TwainDSName = *platen->AsString();
  if (const plist::Value* name = device->Find("DeviceName"); name && name->AsString()) {
    entry.DeviceName = *name->AsString();
  }
  if (const plist::Value* network = device->Find("Network")) entry.Network = *network;
  return entry;
}

DeviceList GetDeviceEntries(Host& host) {
  DeviceList entries;
  const std::optional<std::string> folder = DatabaseFolderPath(host);
  if (!folder) return entries;
  const std::optional<std::vector<std::string>> names = host.scandir(*folder);
  if (!names) return entries;
  for (const std::string& name : *names) {
    const std::string path = *folder + name;
    if (path.size() + 1 > kDatabasePathLimit) continue;
    // ".", ".." and subfolders are no regular files and drop out in the read.
    if (std::optional<DeviceEntry> entry = ReadDeviceEntry(host, path)) {
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::optional<std::string> ResolveDriverName(const DeviceList& entries,
                                             const std::string& device_name, bool network) {
  const std::string fallback = kFallbackDriverPrefix + device_name;
  for (const DeviceEntry& entry : entries) {
    const bool entry_network = entry.Network && plist::BoolValue(*entry.Network);
    if (entry_network != network) continue;
    if (entry.DeviceName) {
      if (*entry.DeviceName == device_name) return entry.TwainDSName;
    } else if (entry.TwainDSName == fallback) {
      return fallback;
    }
  }
  return std::nullopt;
}

}  // namespace psl

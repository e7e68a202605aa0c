// Building the device list and resolving a device's driver name from it.
#include "pushscan/device_database.h"

#include <algorithm>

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

ReadPolicy DeviceFilePolicy() {
  ReadPolicy policy;
  policy.max_bytes = kMaxDeviceFileBytes;
  return policy;
}

std::optional<DeviceEntry> DeviceEntryOfFile(std::optional<std::string> bytes) {
  if (!bytes) return std::nullopt;
  const std::optional<plist::Value> root = PropertyListOfFileBytes(*bytes);
  if (!root || root->AsDictionary() == nullptr) return std::nullopt;
  const plist::Value* device = root->Find("Device");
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

}  // namespace

std::optional<DeviceEntry> ReadDeviceEntry(Host& host, const std::string& path) {
  return DeviceEntryOfFile(host.ReadWholeFile(path, DeviceFilePolicy(), nullptr));
}

DeviceList GetDeviceEntries(Host& host) {
  DeviceList entries;
  const std::optional<std::string> folder = DatabaseFolderPath(host);
  if (!folder) return entries;
  std::optional<std::vector<std::string>> names = host.scandir(*folder);
  if (!names) return entries;
  // "." and ".." name folders (other subfolders drop out in the read), and a name that would
  // make the path too long for the launcher's buffers is left out unread.
  names->erase(std::remove_if(names->begin(), names->end(),
                              [&](const std::string& name) {
                                return name == "." || name == ".." ||
                                       folder->size() + name.size() + 1 > kDatabasePathLimit;
                              }),
               names->end());
  // Room for every entry at once: growing the list step by step would copy it and touch twice
  // the memory, and each fresh page costs a fault.
  entries.reserve(names->size());
  host.ReadFilesInFolder(
      *folder, *names, DeviceFilePolicy(),
      [&entries](std::size_t, std::optional<std::string> bytes) {
        if (std::optional<DeviceEntry> entry = DeviceEntryOfFile(std::move(bytes))) {
          entries.push_back(std::move(*entry));
        }
      });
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

// Building the device list and resolving a device's driver name from it.
#include "pushscan/device_database.h"

#include <algorithm>

#include "platform/scanning_app.h"

namespace psl {
namespace {

// The launcher's path buffers hold 2047 bytes and a terminator.
constexpr std::size_t kDatabasePathLimit = 2048;

std::optional<std::string> DatabaseFolderPath(Host& host, RunObserver* observer) {
  const auto fail = [&](DatabaseProblem problem) -> std::optional<std::string> {
    if (observer) observer->DatabaseUnavailable(problem);
    return std::nullopt;
  };
  const BundleRef bundle = GetChildAPPBundle(host);
  if (!bundle) return fail(DatabaseProblem::kNoBundle);
  const std::optional<Url> plugins = host.CFBundleCopyBuiltInPlugInsURL(*bundle);
  if (!plugins) return fail(DatabaseProblem::kNoPlugInsFolder);
  FSRef ref;
  std::string path;
  if (!host.CFURLGetFSRef(*plugins, &ref)) return fail(DatabaseProblem::kNoPlugInsFolder);
  if (host.FSRefMakePath(ref, &path, kDatabasePathLimit) != noErr) {
    return fail(DatabaseProblem::kPathTooLong);
  }
  path.append("/Database/");
  if (path.size() + 1 > kDatabasePathLimit) return fail(DatabaseProblem::kPathTooLong);
  return path;
}

// The entry that a device file's bytes give (none when the file could not be read so, as
// read_failure says); then *why, when given, says which check failed.
std::optional<DeviceEntry> DeviceEntryOfFile(const std::optional<std::string>& bytes,
                                             FileReadFailure read_failure, DeviceSkip* why) {
  const auto skip = [&](DeviceSkip reason) -> std::optional<DeviceEntry> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (!bytes) return skip({DeviceCheck::kUnreadable, read_failure});
  FileReadFailure parse_failure = FileReadFailure::kNone;
  const std::optional<plist::Value> root =
      PropertyListOfFileBytes(*bytes, why ? &parse_failure : nullptr);
  if (!root) return skip({DeviceCheck::kUnreadable, parse_failure});
  return DeviceEntryOf(*root, why);
}

}  // namespace

std::optional<DeviceEntry> DeviceEntryOf(const plist::Value& root, DeviceSkip* why) {
  const auto skip = [&](DeviceSkip reason) -> std::optional<DeviceEntry> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (root.AsDictionary() == nullptr) return skip({DeviceCheck::kRootNotDictionary});
  const plist::Value* device = root.Find("Device");
  if (device == nullptr || device->AsDictionary() == nullptr) return skip({DeviceCheck::kNoDevice});
  const plist::Value* platen = device->Find("PLATEN");
  if (platen == nullptr || platen->AsString() == nullptr) return skip({DeviceCheck::kNoPlaten});

  DeviceEntry entry;
  entry.TwainDSName = *platen->AsString();
  if (const plist::Value* name = device->Find("DeviceName"); name && name->AsString()) {
    entry.DeviceName = *name->AsString();
  }
  if (const plist::Value* network = device->Find("Network")) entry.Network = *network;
  return entry;
}

std::optional<DeviceEntry> ReadDeviceEntry(Host& host, const std::string& path, DeviceSkip* why) {
  FileReadFailure read_failure = FileReadFailure::kNone;
  const std::optional<std::string> bytes =
      host.ReadWholeFile(path, kDeviceFileReadPolicy, &read_failure);
  return DeviceEntryOfFile(bytes, read_failure, why);
}

DeviceList GetDeviceEntries(Host& host, RunObserver* observer) {
  DeviceList entries;
  const std::optional<std::string> folder = DatabaseFolderPath(host, observer);
  if (!folder) return entries;
  std::optional<std::vector<std::string>> names = host.scandir(*folder);
  if (!names) {
    if (observer) observer->DatabaseUnavailable(DatabaseProblem::kCannotList);
    return entries;
  }
  if (observer) observer->DatabaseFolder(*folder);
  // "." and ".." name folders, which no read would take (other subfolders drop out in the
  // read), and a name that would make the path too long for the launcher's buffers is left out
  // unread.
  const auto left_out = [&](const std::string& name) {
    DeviceSkip why;
    if (name == "." || name == "..") {
      why = {DeviceCheck::kUnreadable, FileReadFailure::kNotRegular};
    } else if (folder->size() + name.size() + 1 > kDatabasePathLimit) {
      why = {DeviceCheck::kPathTooLong};
    } else {
      return false;
    }
    if (observer) observer->DeviceFileSkipped(*folder + name, why);
    return true;
  };
  names->erase(std::remove_if(names->begin(), names->end(), left_out), names->end());
  // Room for every entry at once: growing the list step by step would copy it and touch twice
  // the memory, and each fresh page costs a fault.
  entries.reserve(names->size());
  host.ReadFilesInFolder(
      *folder, *names, kDeviceFileReadPolicy,
      [&](std::size_t index, const std::optional<std::string>& bytes,
          FileReadFailure read_failure) {
        DeviceSkip why;
        std::optional<DeviceEntry> entry =
            DeviceEntryOfFile(bytes, read_failure, observer ? &why : nullptr);
        if (entry) {
          if (observer) observer->DeviceFileEntry(*folder + (*names)[index], *entry);
          entries.push_back(std::move(*entry));
        } else if (observer) {
          observer->DeviceFileSkipped(*folder + (*names)[index], why);
        }
      });
  return entries;
}

std::optional<std::string> ResolveDriverName(const DeviceList& entries,
                                             const std::string& device_name, bool network,
                                             RunObserver* observer) {
  const std::string fallback = kFallbackDriverPrefix + device_name;
  const auto compared = [&](const DeviceEntry& entry, DeviceMatch match) {
    if (observer) observer->DeviceCompared(entry, match);
  };
  for (const DeviceEntry& entry : entries) {
    const bool entry_network = entry.Network && plist::BoolValue(*entry.Network);
    if (entry_network != network) {
      compared(entry, DeviceMatch::kOtherNetworkFlag);
      continue;
    }
    if (entry.DeviceName) {
      if (*entry.DeviceName == device_name) {
        compared(entry, DeviceMatch::kMatches);
        return entry.TwainDSName;
      }
      compared(entry, DeviceMatch::kOtherDeviceName);
    } else if (entry.TwainDSName == fallback) {
      compared(entry, DeviceMatch::kMatches);
      return fallback;
    } else {
      compared(entry, DeviceMatch::kNotFallbackName);
    }
  }
  return std::nullopt;
}

}  // namespace psl

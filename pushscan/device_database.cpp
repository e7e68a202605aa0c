// Building the device list and resolving a device's driver name from it.
#include "pushscan/device_database.h"

#include <cstring>
#include <string_view>

#include "plist/xml_text.h"
#include "scanning_app/scanning_app.h"

namespace psl {
namespace {

// The database folder, or why there is none to read.
struct DatabaseFolder {
  // Ends in a slash when set, and stays empty when there is a problem.
  std::string path;
  std::optional<DatabaseProblem> problem;
};

// Goes from the bundle to its plug-ins URL, then to a file reference and a path, and stops at the
// first step that fails. Callers must test problem before they use path.
DatabaseFolder DatabaseFolderPath(Host& host) {
  const auto fail = [](DatabaseProblem problem) { return DatabaseFolder{{}, problem}; };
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
  // The trailing slash lets a file name be appended directly, and the length checks in
  // ScanDeviceDatabase count on it being there.
  path.append("/Database/");
  // FSRefMakePath bounded the path before these 10 bytes were added, so the length is checked
  // again, with one byte for the terminating zero. A plug-ins path of 2037 bytes still fits (2037
  // + 10 + 1 = 2048); one of 2038 does not.
  if (path.size() + 1 > kDatabasePathLimit) return fail(DatabaseProblem::kPathTooLong);
  return {path, std::nullopt};
}

// The entry of a device file's value. V is a const Value, whose parts are copied, or a Value the
// caller gives up, whose parts are moved out: a copy of each PLATEN string costs an allocation.
template <class V>
DeviceFileCheck EntryOfRoot(V& root) {
  using namespace std::string_view_literals;
  const auto skip = [](DeviceCheck check) { return DeviceFileCheck{std::nullopt, {check}}; };
  auto* top = root.AsDictionary();
  if (top == nullptr) return skip(DeviceCheck::kRootNotDictionary);
  // The few keys are picked out in one walk over the entries, each compared as a view (its size
  // first): a device file's dictionaries hold a handful of entries, and a search of the tree per
  // key compared whole keys byte by byte twice. Keys are unique, so each is met at most once.
  V* device = nullptr;
  for (auto& [key, value] : *top) {
    if (std::string_view(key) == "Device"sv) device = &value;
  }
  auto* fields = device ? device->AsDictionary() : nullptr;
  if (fields == nullptr) return skip(DeviceCheck::kNoDevice);
  V* platen = nullptr;
  V* name = nullptr;
  V* network = nullptr;
  for (auto& [key, value] : *fields) {
    const std::string_view k = key;
    if (k == "PLATEN"sv) {
      platen = &value;
    } else if (k == "DeviceName"sv) {
      name = &value;
    } else if (k == "Network"sv) {
      network = &value;
    }
  }
  if (platen == nullptr || platen->AsString() == nullptr) return skip(DeviceCheck::kNoPlaten);

  DeviceEntry entry;
  entry.TwainDSName = std::move(*platen->AsString());
  if (name && name->AsString()) entry.DeviceName = std::move(*name->AsString());
  if (network) entry.Network = std::move(*network);
  return {std::move(entry), {}};
}

// The entry that a device file's bytes give (none when the file could not be read so, as
// read_failure says).
DeviceFileCheck DeviceEntryOfFile(const std::optional<std::string>& bytes,
                                  FileReadFailure read_failure) {
  if (!bytes) return {std::nullopt, {DeviceCheck::kUnreadable, read_failure}};
  FileReadFailure parse_failure = FileReadFailure::kNone;
  std::optional<plist::Value> root = PropertyListOfFileBytes(*bytes, &parse_failure);
  if (!root) return {std::nullopt, {DeviceCheck::kUnreadable, parse_failure}};
  return EntryOfRoot(*root);  // the value is dropped next: its parts move into the entry
}

// Compares in place, without building the joined string. For the device "MX1" only "Korva MX1"
// passes.
bool IsFallbackName(const std::string& driver, const std::string& device_name) {
  const std::size_t prefix = std::strlen(kFallbackDriverPrefix);
  // The size test comes first: it rules out longer names such as "Korva MX10", and it keeps the
  // start position of the last compare inside the string.
  return driver.size() == prefix + device_name.size() &&
         driver.compare(0, prefix, kFallbackDriverPrefix) == 0 &&
         driver.compare(prefix, std::string::npos, device_name) == 0;
}

}  // namespace

DeviceFileCheck DeviceEntryOf(const plist::Value& root) { return EntryOfRoot(root); }

DeviceFileCheck ReadDeviceEntry(Host& host, const std::string& path) {
  FileReadFailure read_failure = FileReadFailure::kNone;
  const std::optional<std::string> bytes =
      host.ReadWholeFile(path, kDeviceFileReadPolicy, &read_failure);
  return DeviceEntryOfFile(bytes, read_failure);
}

DeviceScan GetDeviceEntries(Host& host) {
  DeviceScan scan;
  DatabaseFolder folder = DatabaseFolderPath(host);
  if (folder.problem) {
    scan.problem = folder.problem;
    return scan;
  }
  std::optional<std::vector<std::string>> names = host.scandir(folder.path);
  if (!names) {
    scan.problem = DatabaseProblem::kCannotList;
    return scan;
  }
  scan.folder = std::move(folder.path);
  // "." and ".." name folders, which no read would take; other subfolders drop out in the read.
  // A name that would make the path too long for the launcher's buffers is left out unread.
  std::vector<std::string> to_read;
  std::vector<std::size_t> file_of;  // for each name read, its place in scan.files
  to_read.reserve(names->size());
  file_of.reserve(names->size());
  scan.files.reserve(names->size());
  for (std::string& name : *names) {
    // Compared as views: the length decides at once, where std::string's compare with a C
    // string measures it and calls memcmp for each of the names.
    if (const std::string_view n = name; n == "." || n == "..") continue;
    if (scan.folder.size() + name.size() + 1 > kDatabasePathLimit) {
      scan.files.push_back({std::move(name), DeviceSkip{DeviceCheck::kPathTooLong}});
      continue;
    }
    file_of.push_back(scan.files.size());
    scan.files.push_back({std::string(), std::nullopt});
    to_read.push_back(std::move(name));
  }
  // Room for every entry at once: growing the list step by step would copy it and touch twice
  // the memory, and each fresh page costs a fault.
  scan.entries.reserve(to_read.size());
  host.ReadFilesInFolder(
      scan.folder, to_read, kDeviceFileReadPolicy,
      [&](std::size_t index, const std::optional<std::string>& bytes,
          FileReadFailure read_failure) {
        DeviceFileCheck checked = DeviceEntryOfFile(bytes, read_failure);
        if (checked.entry) {
          scan.entries.push_back(std::move(*checked.entry));
        } else {
          scan.files[file_of[index]].skip = checked.skip;
        }
      });
  for (std::size_t i = 0; i < to_read.size(); ++i) {
    scan.files[file_of[i]].name = std::move(to_read[i]);
  }
  return scan;
}

DeviceMatch CompareDevice(const DeviceEntry& entry, const std::string& device_name,
                          bool network) {
  // A missing Network counts as false, so such an entry can match only a device that is not on the
  // network.
  const bool entry_network = entry.Network && plist::BoolValue(*entry.Network);
  if (entry_network != network) return DeviceMatch::kOtherNetworkFlag;
  // An entry with a DeviceName is judged by that alone: if it differs, the fallback name is not
  // tried.
  if (entry.DeviceName) {
    return *entry.DeviceName == device_name ? DeviceMatch::kMatches
                                            : DeviceMatch::kOtherDeviceName;
  }
  return IsFallbackName(entry.TwainDSName, device_name) ? DeviceMatch::kMatches
                                                        : DeviceMatch::kNotFallbackName;
}

// The result points into entries, so it is valid only while that list lives and is not changed.
// Results are appended to compared without clearing it first.
const DeviceEntry* FirstMatchingDevice(const DeviceList& entries, const std::string& device_name,
                                       bool network, std::vector<DeviceMatch>* compared) {
  for (const DeviceEntry& entry : entries) {
    const DeviceMatch match = CompareDevice(entry, device_name, network);
    if (compared != nullptr) compared->push_back(match);
    if (match == DeviceMatch::kMatches) return &entry;
  }
  return nullptr;
}

std::optional<std::string> ResolveDriverName(const DeviceList& entries,
                                             const std::string& device_name, bool network) {
  // A fallback entry matches only when its PLATEN is exactly the fallback name, so the entry's
  // own name is the answer in both cases.
  const DeviceEntry* entry = FirstMatchingDevice(entries, device_name, network);
  if (entry == nullptr) return std::nullopt;
  return entry->TwainDSName;
}

// ---- Phrases ----

std::string Describe(DatabaseProblem problem) {
  switch (problem) {
    case DatabaseProblem::kNoBundle: return "no scanning application bundle";
    case DatabaseProblem::kNoPlugInsFolder: return "the bundle has no plug-ins folder";
    case DatabaseProblem::kPathTooLong:
      // The limit includes the terminating zero, so the longest path allowed is one byte less,
      // 2047.
      return "the folder's path is longer than " + std::to_string(kDatabasePathLimit - 1) +
             " bytes";
    case DatabaseProblem::kCannotList: return "the folder cannot be listed";
  }
  return "unknown";
}

std::string Describe(const DeviceSkip& why) {
  switch (why.check) {
    case DeviceCheck::kPathTooLong:
      return "path longer than " + std::to_string(kDatabasePathLimit - 1) + " bytes";
    // The read field has meaning only for this check, so no other case looks at it.
    case DeviceCheck::kUnreadable: return Describe(why.read);
    case DeviceCheck::kRootNotDictionary: return "root is not a dictionary";
    case DeviceCheck::kNoDevice: return "no Device dictionary";
    case DeviceCheck::kNoPlaten: return "no PLATEN string in Device";
  }
  return "unknown";
}

const char* Describe(DeviceMatch match) {
  switch (match) {
    case DeviceMatch::kMatches: return "matches";
    case DeviceMatch::kOtherNetworkFlag: return "other network flag";
    case DeviceMatch::kOtherDeviceName: return "other DeviceName";
    case DeviceMatch::kNotFallbackName: return "no DeviceName, PLATEN is not the fallback name";
  }
  return "unknown";
}

std::string DeviceFileText(const std::string& device_name, bool network) {
  const std::string name = plist::XMLEscape(device_name);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Device</key>\n\t<dict>\n"
         "\t\t<key>DeviceName</key>\n\t\t<string>" + name + "</string>\n" +
         (network ? "\t\t<key>Network</key>\n\t\t<true/>\n" : "") +
         "\t\t<key>PLATEN</key>\n\t\t<string>" + name + "</string>\n"
         "\t</dict>\n</dict>\n</plist>\n";
}

std::string DeviceFileName(const std::string& device_name, bool network) {
  std::string out;
  for (const char c : device_name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    out += plain ? c : '_';
  }
  if (!out.empty() && out.front() == '.') out.front() = '_';
  return out + (network ? "-network" : "") + ".plist";
}

}  // namespace psl

// The scanning application's device database: one small property-list file per device, naming
// the device's driver (its TWAIN data source).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace psl {

struct DeviceEntry {
  std::string TwainDSName;                // Device / PLATEN
  std::optional<std::string> DeviceName;  // Device / DeviceName, only when it is a string
  std::optional<plist::Value> Network;    // Device / Network, any kind, unchanged
};
using DeviceList = std::vector<DeviceEntry>;

// The fallback driver name is this prefix followed directly by the device's name.
inline constexpr const char kFallbackDriverPrefix[] = "Korva ";
// How a device file is read: the database lies inside the application's bundle, so a link is
// followed and any owner is fine. No device file comes near the bound; a larger one is not read.
inline constexpr ReadPolicy kDeviceFileReadPolicy{1 << 20};
// The database folder's path and each file's path fit buffers of this many bytes, the
// terminating zero included.
inline constexpr std::size_t kDatabasePathLimit = 2048;

// Why the device database gave no files to read.
enum class DatabaseProblem { kNoBundle, kNoPlugInsFolder, kPathTooLong, kCannotList };
std::string Describe(DatabaseProblem problem);

// The first check that one file of the database folder failed.
enum class DeviceCheck {
  kPathTooLong,  // the folder's path and the name do not fit the path buffer; not read
  kUnreadable,   // DeviceSkip::read says which check of the read refused it
  kRootNotDictionary,
  kNoDevice,     // no Device dictionary
  kNoPlaten,     // no PLATEN string in it
};
struct DeviceSkip {
  DeviceCheck check = DeviceCheck::kUnreadable;
  FileReadFailure read = FileReadFailure::kNone;  // for kUnreadable
};
std::string Describe(const DeviceSkip& why);

// What one device file gives: its entry, or the first check it failed.
struct DeviceFileCheck {
  std::optional<DeviceEntry> entry;
  DeviceSkip skip;  // when there is no entry
};
// The entry of a device file's value: a Device dictionary with a PLATEN string.
DeviceFileCheck DeviceEntryOf(const plist::Value& root);
// One database file, read as the launcher reads it.
DeviceFileCheck ReadDeviceEntry(Host& host, const std::string& path);

// One name of the database folder and what came of it.
struct DeviceFile {
  std::string name;
  std::optional<DeviceSkip> skip;  // none: it gave the next entry of the list
};

// The whole database as one run reads it.
struct DeviceScan {
  std::string folder;                      // with its trailing separator; empty on a problem
  std::optional<DatabaseProblem> problem;  // why no file could be read
  DeviceList entries;                      // the usable devices, in listing order
  std::vector<DeviceFile> files;           // every name but "." and "..", in listing order
};

// Reads every usable file of the database folder, in ascending byte order of names, into the
// scan's entries; the scan also keeps what came of each file. Whatever cannot be read only
// leaves entries out.
DeviceScan GetDeviceEntries(Host& host);

// How one entry compares with an event's device name and network flag.
enum class DeviceMatch {
  kMatches,
  kOtherNetworkFlag,
  kOtherDeviceName,  // the entry has a DeviceName and it differs
  kNotFallbackName,  // the entry has none and its PLATEN is not the fallback driver name
};
const char* Describe(DeviceMatch match);
DeviceMatch CompareDevice(const DeviceEntry& entry, const std::string& device_name, bool network);

// The first entry that matches the device name and network flag: it wins, and the entries after
// it are not compared. With `compared`, how each compared entry did, in order. Null when none
// matches.
const DeviceEntry* FirstMatchingDevice(const DeviceList& entries, const std::string& device_name,
                                       bool network, std::vector<DeviceMatch>* compared = nullptr);

// The driver name of the first entry that matches the device name and network flag.
std::optional<std::string> ResolveDriverName(const DeviceList& entries,
                                             const std::string& device_name, bool network);

// ---- Writing ----

// The text of a device file for one device: its Device dictionary carries the name as
// DeviceName and as PLATEN (the driver name the launcher then hands on), and Network true for a
// device reached over the network.
std::string DeviceFileText(const std::string& device_name, bool network);
// A file name for that device: the name with anything but letters, digits, ".", "-" and "_"
// replaced by "_" (no leading "."), "-network" for a network device, then ".plist", so that no
// name reaches outside the database folder.
std::string DeviceFileName(const std::string& device_name, bool network);

}  // namespace psl

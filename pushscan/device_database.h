// The scanning application's device database: one small property-list file per device, naming
// the device's driver (its TWAIN data source).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/run_observer.h"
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

// Reads every usable file of the database folder, in ascending byte order of names. Whatever
// cannot be read only leaves entries out. An observer hears of the folder and of each entry.
DeviceList GetDeviceEntries(Host& host, RunObserver* observer = nullptr);

// The driver name of the first entry that matches the device name and network flag. An
// observer hears how each entry compared, up to the first that matches.
std::optional<std::string> ResolveDriverName(const DeviceList& entries,
                                             const std::string& device_name, bool network,
                                             RunObserver* observer = nullptr);

// One database file's entry, or none when the file gives no usable device; then *why, when
// given, says which check failed.
std::optional<DeviceEntry> ReadDeviceEntry(Host& host, const std::string& path,
                                           DeviceSkip* why = nullptr);
// The entry of a device file's value: a Device dictionary with a PLATEN string. None otherwise;
// then *why, when given, says which check failed.
std::optional<DeviceEntry> DeviceEntryOf(const plist::Value& root, DeviceSkip* why = nullptr);

}  // namespace psl

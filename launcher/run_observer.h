// Hooks through which the launcher's own functions tell what they looked at and why they went on
// or gave up. The launcher passes no observer and stays silent; pushscan-explain passes one, so
// that every reason it prints comes from the code that decides, not from a second decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace psl {

struct DeviceEntry;
struct PushScanInfo;
struct ProcessInfo;

// The first check that an event file, once it existed, failed; in the order of the checks.
enum class EventCheck {
  kPathTooLong,        // the name does not fit the event path buffer; it is not looked at
  kUnreadable,         // EventRejection::read says which check of the read refused it
  kNoDeviceDatabase,   // the device list is empty
  kNotPropertyList,
  kRootNotDictionary,
  kFileID,             // absent, not a string, or not the push-scan file id
  kDeviceName,         // absent or not a string
  kNoMatchingDevice,   // EventRejection::device_name and network say what was looked up
  kDriverNameTooLong,
  kEventData,          // absent, not data, or shorter than the event block
};

struct EventRejection {
  EventRejection(EventCheck c, FileReadFailure r = FileReadFailure::kNone) : check(c), read(r) {}
  EventRejection(EventCheck c, std::string device, bool on_network)
      : check(c), device_name(std::move(device)), network(on_network) {}
  EventCheck check;
  FileReadFailure read = FileReadFailure::kNone;  // for kUnreadable
  std::string device_name;                        // for kNoMatchingDevice, kDriverNameTooLong
  bool network = false;                           // the same
};

// Why the device database gave no files to read.
enum class DatabaseProblem { kNoBundle, kNoPlugInsFolder, kPathTooLong, kCannotList };

// The first check that one entry of the database folder failed.
enum class DeviceCheck {
  kPathTooLong,
  kUnreadable,  // DeviceSkip::read says which check of the read refused it
  kRootNotDictionary,
  kNoDevice,    // no Device dictionary
  kNoPlaten,    // no PLATEN string in it
};

struct DeviceSkip {
  DeviceSkip() = default;
  DeviceSkip(DeviceCheck c, FileReadFailure r = FileReadFailure::kNone) : check(c), read(r) {}
  DeviceCheck check = DeviceCheck::kUnreadable;
  FileReadFailure read = FileReadFailure::kNone;
};

// How one entry of the list compared with the event's device name and network flag.
enum class DeviceMatch {
  kMatches,
  kOtherNetworkFlag,
  kOtherDeviceName,    // the entry has a DeviceName and it differs
  kNotFallbackName,    // the entry has none and its PLATEN is not the fallback driver name
};

// Why the instance folder lookup ended the run.
enum class InstanceLookupFailure {
  kNoBundle,            // no scanning application in the Resources folder
  kNoBundleURL,
  kBundleNotLocated,
  kNoTemporaryFolder,   // the user's temporary folder is refused or cannot be made
  kNoInstanceFolder,    // the instance folder can be neither found nor made
};

// Why the scanning application could not be started.
enum class LaunchFailure { kNoResourcesFolder, kPathTooLong };

// Every hook does nothing unless overridden. Paths are the launcher's own, byte for byte.
class RunObserver {
 public:
  virtual ~RunObserver() = default;

  // The look-back: the names it will try, newest first, once; then each name as it is tried.
  virtual void EventCandidates(const std::vector<std::string>& /*paths*/) {}
  virtual void EventMissing(const std::string& /*path*/) {}
  virtual void EventRejected(const std::string& /*path*/, const EventRejection& /*why*/) {}
  virtual void EventAccepted(const PushScanInfo& /*info*/) {}

  // The device database: its folder, then each entry of it in listing order.
  virtual void DatabaseFolder(const std::string& /*folder*/) {}
  virtual void DatabaseUnavailable(DatabaseProblem /*problem*/) {}
  virtual void DeviceFileSkipped(const std::string& /*path*/, const DeviceSkip& /*why*/) {}
  virtual void DeviceFileEntry(const std::string& /*path*/, const DeviceEntry& /*entry*/) {}

  // The resolution: each entry compared, in list order, up to the first that matches.
  virtual void DeviceCompared(const DeviceEntry& /*entry*/, DeviceMatch /*match*/) {}

  // The instance folder and the process-info file.
  virtual void InstanceFolderNamed(const std::string& /*name*/) {}
  virtual void InstanceLookupFailed(InstanceLookupFailure /*failure*/) {}
  // The ids read before the activation, and when the file was last changed (none: no file).
  virtual void ProcessInfoRead(const ProcessInfo& /*info*/,
                               std::optional<FileTime> /*recorded*/) {}

  // The start: the exact argument vector, element 0 the executable, or why none was made.
  virtual void Launching(const std::vector<std::string>& /*argv*/) {}
  virtual void LaunchFailed(LaunchFailure /*failure*/) {}
};

// Short phrases for the reasons, e.g. "FileID is not \"KorvaQX_PushScan\"".
std::string Describe(const EventRejection& why);
const char* Describe(DatabaseProblem problem);
std::string Describe(const DeviceSkip& why);
const char* Describe(DeviceMatch match);
const char* Describe(InstanceLookupFailure failure);
const char* Describe(LaunchFailure failure);

}  // namespace psl

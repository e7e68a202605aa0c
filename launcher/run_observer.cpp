// The phrases in which pushscan-explain gives the observer's reasons.
#include "launcher/run_observer.h"

#include "pushscan/device_database.h"

namespace psl {

// Turns the first check that an event file failed into a phrase. It returns a string, not a
// literal, because some phrases are built from the device name or from the read failure; fields of
// the rejection are used only in the cases they belong to.
std::string Describe(const EventRejection& why) {
  switch (why.check) {
    // The byte counts in these phrases are plain text, so a changed limit has to be carried over
    // here by hand.
    case EventCheck::kPathTooLong: return "path longer than 255 bytes";
    case EventCheck::kUnreadable: return Describe(why.read);
    case EventCheck::kNoDeviceDatabase: return "no device database (no usable device file)";
    // Borrows the read failure's own phrase, so that a file which is no property list is described
    // alike wherever that is found out.
    case EventCheck::kNotPropertyList: return Describe(FileReadFailure::kNotPropertyList);
    case EventCheck::kRootNotDictionary: return "root is not a dictionary";
    case EventCheck::kFileID: return "FileID is missing or not \"KorvaQX_PushScan\"";
    case EventCheck::kDeviceName: return "DeviceName is missing or not a string";
    case EventCheck::kNoMatchingDevice:
      // For device "X1" with network false this gives: among the entries with Network false, none
      // has DeviceName "X1", and none without DeviceName has PLATEN "X1" preceded by the fallback
      // prefix. The std::string around the flag is needed because two character pointers cannot be
      // joined with +.
      return "no matching device: among the entries with Network " +
             std::string(why.network ? "true" : "false") + ", none has DeviceName \"" +
             why.device_name + "\", and none without DeviceName has PLATEN \"" +
             kFallbackDriverPrefix + why.device_name + "\"";
    case EventCheck::kDriverNameTooLong:
      // Quotes the device's name; the overlong driver name itself is not shown.
      return "the driver name of device \"" + why.device_name + "\" is longer than 99 bytes";
    case EventCheck::kEventData:
      return "EventData is missing, not data, or shorter than 16 bytes";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added without a
  // phrase. This line is reached only by a value that no case covers.
  return "unknown";
}

const char* Describe(DatabaseProblem problem) {
  switch (problem) {
    case DatabaseProblem::kNoBundle: return "no scanning application bundle";
    case DatabaseProblem::kNoPlugInsFolder: return "the bundle has no plug-ins folder";
    case DatabaseProblem::kPathTooLong: return "the folder's path is longer than 2047 bytes";
    case DatabaseProblem::kCannotList: return "the folder cannot be listed";
  }
  return "unknown";
}

// Returns a string because the unreadable case hands on the phrase for why.read, which the other
// cases ignore.
std::string Describe(const DeviceSkip& why) {
  switch (why.check) {
    case DeviceCheck::kPathTooLong: return "path longer than 2047 bytes";
    case DeviceCheck::kUnreadable: return Describe(why.read);
    case DeviceCheck::kRootNotDictionary: return "root is not a dictionary";
    case DeviceCheck::kNoDevice: return "no Device dictionary";
    case DeviceCheck::kNoPlaten: return "no PLATEN string in Device";
  }
  return "unknown";
}

// The one overload here whose value can also be a success: kMatches is the comparison that ends
// the resolution, the others say why an entry was passed over.
const char* Describe(DeviceMatch match) {
  switch (match) {
    case DeviceMatch::kMatches: return "matches";
    case DeviceMatch::kOtherNetworkFlag: return "other network flag";
    case DeviceMatch::kOtherDeviceName: return "other DeviceName";
    case DeviceMatch::kNotFallbackName: return "no DeviceName, PLATEN is not the fallback name";
  }
  return "unknown";
}

const char* Describe(InstanceLookupFailure failure) {
  switch (failure) {
    case InstanceLookupFailure::kNoBundle: return "no scanning application bundle";
    case InstanceLookupFailure::kNoBundleURL: return "the bundle gives no URL";
    case InstanceLookupFailure::kBundleNotLocated: return "the bundle cannot be located";
    case InstanceLookupFailure::kNoTemporaryFolder:
      return "the user's temporary folder is refused or cannot be made";
    case InstanceLookupFailure::kNoInstanceFolder:
      return "the instance folder can be neither found nor made";
  }
  return "unknown";
}

const char* Describe(LaunchFailure failure) {
  switch (failure) {
    case LaunchFailure::kNoResourcesFolder: return "the launcher's Resources folder has no path";
    case LaunchFailure::kPathTooLong: return "the executable's path is longer than 4095 bytes";
  }
  return "unknown";
}

}  // namespace psl

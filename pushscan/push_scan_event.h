// The push-scan event file: finding one stamped in the last five seconds and decoding it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "pushscan/device_database.h"
#include "pushscan/sane_device.h"
#include "scanning_app/arguments.h"

namespace psl {

// How many seconds the look-back covers: the current one and the four before.
inline constexpr int kLookBackSeconds = 5;
// The FileID of a push-scan event file, and the size of its event block.
inline constexpr const char kPushScanFileID[] = "KorvaQX_PushScan";
inline constexpr std::size_t kEventBlockBytes = 16;

// How an event file is read. The event folder is shared with every user of the machine, so only
// a small regular file of ours or root's, reached without following a link, is read.
inline constexpr ReadPolicy kEventFileReadPolicy{64 * 1024, /*follow_symlink=*/false,
                                                 /*require_owner_self_or_root=*/true};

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
  std::string device_name;  // for kNoMatchingDevice, kDriverNameTooLong and kEventData
  bool network = false;     // the same
};
std::string Describe(const EventRejection& why);

// What came of one name of the look-back.
struct EventOutcome {
  enum class Kind { kMissing, kAccepted, kRejected };
  Kind kind = Kind::kMissing;
  std::optional<EventRejection> why;  // for kRejected
  // For kAccepted the whole request; for a rejection after the device was resolved, the driver
  // name already (GetPushScanInfo hands it out then).
  PushScanInfo info;
  std::string deviceName;  // for kAccepted: the DeviceName of the device that was pressed
  // For kAccepted: the SANE device the file names (kSANEDeviceKey), "" when it names none or
  // one that IsSANEDeviceText refuses.
  std::string saneDevice;
};

// The device list of one run: read by the first event file that needs it, then reused.
using DeviceListCache = std::optional<DeviceScan>;

// The look-back of one run.
struct EventSearch {
  std::vector<std::string> candidates;  // the names to try, newest first
  std::vector<EventOutcome> outcomes;   // of the names tried, in that order, up to the accepted
  DeviceListCache devices;              // when an event file got as far as needing them
  const PushScanInfo* Accepted() const;
};

// The event file's name: kEventFilePrefix, the local date and time as YYYYMMDDhhmmss, then
// kEventFileSuffix. A writer first writes the file whole under kEventTempPrefix followed by six
// random characters, in the same folder, then renames it into place.
inline constexpr const char kEventFilePrefix[] = "KOLT.";
inline constexpr const char kEventFileSuffix[] = ".plist";
inline constexpr const char kEventTempPrefix[] = ".KOLT-";
// The event file's path for a local date and time: FOLDER/KOLT.YYYYMMDDhhmmss.plist.
std::string EventFilePath(const std::string& folder, const DateTimeRec& t);
// The second that an event file's name (without its folder) is stamped with; false for a name
// that EventFilePath does not make.
bool EventFileStamp(const std::string& name, DateTimeRec* t);
// Whether a name (without its folder) is one a writer of event files makes: an event file's, or
// the temporary one it writes first.
bool IsEventWriterName(const std::string& name);

// The names stamped in the current second and the four before, newest first; the clock is read
// once.
std::vector<std::string> PushScanEventCandidates(Host& host);

// One name of the look-back: missing, or checked and decoded as GetPushScanInfo does.
EventOutcome CheckPushScanEvent(Host& host, const std::string& path, DeviceListCache* devices);

// Looks for a usable event file stamped in the current second or the four before: tries the
// names newest first and stops at the first one accepted. The run keeps the whole search in its
// plan; its request is Accepted().
EventSearch FindPushScanEvent(Host& host);

// Decodes one event file. noErr, or fnfErr for every failure; after fnfErr the driver name may
// already have been written and the three integers are untouched. With a cache, a list that an
// earlier call of the run built is reused instead of reading the database again.
OSErr GetPushScanInfo(Host& host, const std::string& path, std::string* driverName,
                      std::int32_t* scanType, std::int32_t* eventType, std::int32_t* adfType,
                      DeviceListCache* cache = nullptr);

// ---- Writing ----

// What an event file says: the pressed device's DeviceName (valid UTF-8), whether it is reached
// over the network, the SANE device the program is to open ("" for none; IsSANEDeviceText
// otherwise), and the three types (scan 0-4, ADF 0-15, event 0-254).
struct PushScanEventData {
  std::string device_name;
  bool network = false;
  std::string sane_device;
  int scan_type = 0;
  int adf_type = 0;
  int event_type = 0;
};
// Why the data cannot be written; "" when it can.
std::string CheckEventData(const PushScanEventData& event);
// The file's text, as GetPushScanInfo reads it. The event block: the low nibble of byte 0 is the
// scan type plus one, its high nibble the ADF type; byte 1 is the event type plus one; the other
// fourteen bytes are zero.
std::string EventFileText(const PushScanEventData& event);

// Whose file it becomes. A process of that user writes its own; root writes it for the user and
// hands it over before anyone else can open it.
struct EventFileOwner {
  unsigned uid = 0;
  unsigned gid = 0;
};

// What came of a write.
struct EventFileWrite {
  std::optional<std::string> path;  // the name it took; none on failure
  std::string error;                // for a failure: why
  // The names passed over because another user (or something that is no file) held them, each
  // "PATH holds a file of user NAME (UID)", newest first.
  std::vector<std::string> skipped;
};

// How long after its last change an earlier event file of the owner's is removed: far beyond
// the look-back, so that no press that is still being handled loses its file.
inline constexpr int kStaleEventSeconds = 60;

// Writes the event file for the current second of host's clock into host.EventFolder(): first
// removes the owner's own event files older than kStaleEventSeconds (nothing else of the shared
// folder is touched), writes the text whole under a fresh temporary name created exclusively
// (mode 0644, the owner's), then renames it to the first name it may take, newest first: the
// current second's (replacing an earlier file of the owner's own of that second), else the next
// free one of the earlier seconds that a launcher started now or within the next second still
// looks at. A name another user holds is never replaced.
EventFileWrite WriteEventFile(Host& host, const PushScanEventData& event,
                              const EventFileOwner& owner);

}  // namespace psl

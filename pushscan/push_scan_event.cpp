// Finding and decoding push-scan event files.
//
// The event folder is shared with every user of the machine, so an event file is read only
// when it is a regular file of ours or root's, reached without following a link, opened without
// blocking, and small. Anything else counts as a file that does not decode.
//
// Where the format leaves a point open, the sound reading is taken, and each gives fnfErr:
// a DeviceName that is no string, EventData that is no data or shorter than 16 bytes (never a
// read past its end), and a driver name longer than 99 bytes (never cut short: a truncated name
// would name another driver). The driver name is passed on as UTF-8.
#include "pushscan/push_scan_event.h"

#include <cstdio>
#include <vector>

#include "platform/calendar.h"
#include "pushscan/device_database.h"

namespace psl {
namespace {

constexpr int kLookBackSeconds = 5;
constexpr std::size_t kEventBlockBytes = 16;
constexpr const char kPushScanFileID[] = "KorvaQX_PushScan";

}  // namespace

std::string EventFilePath(const std::string& folder, const DateTimeRec& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "/KOLT.%04d%02d%02d%02d%02d%02d.plist",
                static_cast<int>(t.year), t.month, t.day, t.hour, t.minute, t.second);
  return folder + stamp;
}

OSErr GetPushScanInfo(Host& host, const std::string& path, std::string* driverName,
                      std::int32_t* scanType, std::int32_t* eventType, std::int32_t* adfType,
                      DeviceListCache* cache, RunObserver* observer) {
  const auto reject = [&](const EventRejection& why) {
    if (observer) observer->EventRejected(path, why);
    return fnfErr;
  };
  FileReadFailure read_failure = FileReadFailure::kNone;
  const std::optional<std::string> text =
      ReadUTF8TextFile(host, path, kEventFileReadPolicy, observer ? &read_failure : nullptr);
  if (!text) return reject({EventCheck::kUnreadable, read_failure});

  // The list is built here, before the event's text is parsed; within one run it is built once.
  DeviceListCache local;
  DeviceListCache& devices = cache != nullptr ? *cache : local;
  if (!devices) devices = GetDeviceEntries(host, observer);
  if (devices->empty()) return reject({EventCheck::kNoDeviceDatabase});

  const std::optional<plist::Value> root = plist::ParsePropertyListText(*text);
  if (!root) return reject({EventCheck::kNotPropertyList});
  if (root->AsDictionary() == nullptr) return reject({EventCheck::kRootNotDictionary});
  const plist::Value* file_id = root->Find("FileID");
  if (file_id == nullptr || file_id->AsString() == nullptr ||
      *file_id->AsString() != kPushScanFileID) {
    return reject({EventCheck::kFileID});
  }
  const plist::Value* device_name = root->Find("DeviceName");
  if (device_name == nullptr || device_name->AsString() == nullptr) {
    return reject({EventCheck::kDeviceName});
  }
  const plist::Value* connection = root->Find("Connection");
  const bool network =
      connection != nullptr && connection->AsString() && *connection->AsString() == "Network";

  const std::optional<std::string> driver =
      ResolveDriverName(*devices, *device_name->AsString(), network, observer);
  if (!driver) {
    return reject({EventCheck::kNoMatchingDevice, *device_name->AsString(), network});
  }
  if (driver->size() > kMaxDriverNameLength) {
    return reject({EventCheck::kDriverNameTooLong, *device_name->AsString(), network});
  }
  *driverName = *driver;  // written before the event block is looked at

  const plist::Value* event_data = root->Find("EventData");
  if (event_data == nullptr || event_data->AsData() == nullptr ||
      event_data->AsData()->size() < kEventBlockBytes) {
    return reject({EventCheck::kEventData});
  }
  const plist::Data& block = *event_data->AsData();
  const int scan_code = block[0] & 0x0F;
  *eventType = block[1] == 0 ? 0 : block[1] - 1;
  *scanType = scan_code >= 1 && scan_code <= 5 ? scan_code - 1 : 0;
  *adfType = block[0] >> 4;
  return noErr;
}

bool FindPushScanEvent(Host& host, PushScanInfo* info, RunObserver* observer) {
  DateTimeRec now;
  host.GetTime(&now);
  std::int64_t now_seconds = 0;
  DateToSeconds(now, &now_seconds);
  std::vector<std::string> paths;
  for (int i = 0; i < kLookBackSeconds; ++i) {
    DateTimeRec stamp;
    SecondsToDate(now_seconds - i, &stamp);
    paths.push_back(EventFilePath(host.EventFolder(), stamp));
  }
  if (observer) observer->EventCandidates(paths);

  DeviceListCache devices;
  for (const std::string& path : paths) {
    if (path.size() > kMaxEventFilePathLength) {
      if (observer) observer->EventRejected(path, {EventCheck::kPathTooLong});
      continue;
    }
    FSRef ref;
    if (host.FSPathMakeRef(path, &ref) != noErr) {
      if (observer) observer->EventMissing(path);
      continue;
    }
    PushScanInfo found;
    if (GetPushScanInfo(host, path, &found.driverName, &found.scanType, &found.eventType,
                        &found.adfType, &devices, observer) == noErr) {
      found.eventFilePath = path;
      if (observer) observer->EventAccepted(found);
      *info = std::move(found);
      return true;
    }
  }
  return false;
}

}  // namespace psl

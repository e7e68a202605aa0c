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

#include "platform/calendar.h"

namespace psl {
namespace {

EventOutcome Rejected(EventRejection why) {
  EventOutcome outcome;
  outcome.kind = EventOutcome::Kind::kRejected;
  outcome.why = std::move(why);
  return outcome;
}

// Reads, checks and decodes one existing event file; on acceptance every field of the request
// but its path is set.
EventOutcome DecodePushScanEvent(Host& host, const std::string& path, DeviceListCache* cache) {
  FileReadFailure read_failure = FileReadFailure::kNone;
  const std::optional<std::string> text =
      ReadUTF8TextFile(host, path, kEventFileReadPolicy, &read_failure);
  if (!text) return Rejected({EventCheck::kUnreadable, read_failure});

  // The list is built here, before the event's text is parsed; within one run it is built once.
  DeviceListCache local;
  DeviceListCache& devices = cache != nullptr ? *cache : local;
  if (!devices) devices = GetDeviceEntries(host);
  if (devices->entries.empty()) return Rejected({EventCheck::kNoDeviceDatabase});

  const std::optional<plist::Value> root = plist::ParsePropertyListText(*text);
  if (!root) return Rejected({EventCheck::kNotPropertyList});
  if (root->AsDictionary() == nullptr) return Rejected({EventCheck::kRootNotDictionary});
  const plist::Value* file_id = root->Find("FileID");
  if (file_id == nullptr || file_id->AsString() == nullptr ||
      *file_id->AsString() != kPushScanFileID) {
    return Rejected({EventCheck::kFileID});
  }
  const plist::Value* device_name = root->Find("DeviceName");
  if (device_name == nullptr || device_name->AsString() == nullptr) {
    return Rejected({EventCheck::kDeviceName});
  }
  const plist::Value* connection = root->Find("Connection");
  const bool network =
      connection != nullptr && connection->AsString() && *connection->AsString() == "Network";
  const std::string& name = *device_name->AsString();

  std::optional<std::string> driver = ResolveDriverName(devices->entries, name, network);
  if (!driver) return Rejected({EventCheck::kNoMatchingDevice, name, network});
  if (driver->size() > kMaxDriverNameLength) {
    return Rejected({EventCheck::kDriverNameTooLong, name, network});
  }

  const plist::Value* event_data = root->Find("EventData");
  if (event_data == nullptr || event_data->AsData() == nullptr ||
      event_data->AsData()->size() < kEventBlockBytes) {
    EventOutcome outcome = Rejected({EventCheck::kEventData, name, network});
    outcome.info.driverName = std::move(*driver);
    return outcome;
  }
  const plist::Data& block = *event_data->AsData();
  const int scan_code = block[0] & 0x0F;
  EventOutcome outcome;
  outcome.kind = EventOutcome::Kind::kAccepted;
  outcome.deviceName = name;
  outcome.info.driverName = std::move(*driver);
  outcome.info.eventType = block[1] == 0 ? 0 : block[1] - 1;
  outcome.info.scanType = scan_code >= 1 && scan_code <= 5 ? scan_code - 1 : 0;
  outcome.info.adfType = block[0] >> 4;
  if (const plist::Value* sane = root->Find(kSANEDeviceKey);
      sane != nullptr && sane->AsString() != nullptr && IsSANEDeviceText(*sane->AsString())) {
    outcome.saneDevice = *sane->AsString();
  }
  return outcome;
}

}  // namespace

std::string EventFilePath(const std::string& folder, const DateTimeRec& t) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", static_cast<int>(t.year),
                t.month, t.day, t.hour, t.minute, t.second);
  return folder + "/" + kEventFilePrefix + stamp + kEventFileSuffix;
}

OSErr GetPushScanInfo(Host& host, const std::string& path, std::string* driverName,
                      std::int32_t* scanType, std::int32_t* eventType, std::int32_t* adfType,
                      DeviceListCache* cache) {
  EventOutcome outcome = DecodePushScanEvent(host, path, cache);
  const bool accepted = outcome.kind == EventOutcome::Kind::kAccepted;
  // The driver name is written once it is resolved, before the event block is looked at.
  if (accepted || outcome.why->check == EventCheck::kEventData) {
    *driverName = std::move(outcome.info.driverName);
  }
  if (!accepted) return fnfErr;
  *scanType = outcome.info.scanType;
  *eventType = outcome.info.eventType;
  *adfType = outcome.info.adfType;
  return noErr;
}

bool EventFileStamp(const std::string& name, DateTimeRec* t) {
  // The prefix, 14 digits, the suffix.
  const std::string prefix = kEventFilePrefix, suffix = kEventFileSuffix;
  if (name.size() != prefix.size() + 14 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(prefix.size() + 14, suffix.size(), suffix) != 0) {
    return false;
  }
  int fields[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  std::size_t at = prefix.size();
  for (int i = 0; i < 6; ++i) {
    for (int d = 0; d < widths[i]; ++d, ++at) {
      if (name[at] < '0' || name[at] > '9') return false;
      fields[i] = fields[i] * 10 + (name[at] - '0');
    }
  }
  if (fields[1] < 1 || fields[1] > 12 || fields[2] < 1 || fields[2] > 31 || fields[3] > 23 ||
      fields[4] > 59 || fields[5] > 60) {
    return false;
  }
  t->year = fields[0];
  t->month = static_cast<std::int16_t>(fields[1]);
  t->day = static_cast<std::int16_t>(fields[2]);
  t->hour = static_cast<std::int16_t>(fields[3]);
  t->minute = static_cast<std::int16_t>(fields[4]);
  t->second = static_cast<std::int16_t>(fields[5]);
  return true;
}

std::vector<std::string> PushScanEventCandidates(Host& host) {
  DateTimeRec now;
  host.GetTime(&now);
  std::int64_t now_seconds = 0;
  DateToSeconds(now, &now_seconds);
  std::vector<std::string> paths;
  paths.reserve(kLookBackSeconds);
  for (int i = 0; i < kLookBackSeconds; ++i) {
    DateTimeRec stamp;
    SecondsToDate(now_seconds - i, &stamp);
    paths.push_back(EventFilePath(host.EventFolder(), stamp));
  }
  return paths;
}

EventOutcome CheckPushScanEvent(Host& host, const std::string& path, DeviceListCache* devices) {
  if (path.size() > kMaxEventFilePathLength) return Rejected({EventCheck::kPathTooLong});
  FSRef ref;
  if (host.FSPathMakeRef(path, &ref) != noErr) return EventOutcome{};
  EventOutcome outcome = DecodePushScanEvent(host, path, devices);
  if (outcome.kind == EventOutcome::Kind::kAccepted) outcome.info.eventFilePath = path;
  return outcome;
}

const PushScanInfo* EventSearch::Accepted() const {
  if (outcomes.empty() || outcomes.back().kind != EventOutcome::Kind::kAccepted) return nullptr;
  return &outcomes.back().info;
}

EventSearch FindPushScanEvent(Host& host) {
  EventSearch search;
  search.candidates = PushScanEventCandidates(host);
  for (const std::string& path : search.candidates) {
    search.outcomes.push_back(CheckPushScanEvent(host, path, &search.devices));
    if (search.Accepted() != nullptr) break;
  }
  return search;
}

// ---- Phrases ----

std::string Describe(const EventRejection& why) {
  switch (why.check) {
    case EventCheck::kPathTooLong:
      return "path longer than " + std::to_string(kMaxEventFilePathLength) + " bytes";
    case EventCheck::kUnreadable: return Describe(why.read);
    case EventCheck::kNoDeviceDatabase: return "no device database (no usable device file)";
    case EventCheck::kNotPropertyList: return Describe(FileReadFailure::kNotPropertyList);
    case EventCheck::kRootNotDictionary: return "root is not a dictionary";
    case EventCheck::kFileID:
      return std::string("FileID is missing or not \"") + kPushScanFileID + "\"";
    case EventCheck::kDeviceName: return "DeviceName is missing or not a string";
    case EventCheck::kNoMatchingDevice:
      return "no matching device: among the entries with Network " +
             std::string(why.network ? "true" : "false") + ", none has DeviceName \"" +
             why.device_name + "\", and none without DeviceName has PLATEN \"" +
             kFallbackDriverPrefix + why.device_name + "\"";
    case EventCheck::kDriverNameTooLong:
      return "the driver name of device \"" + why.device_name + "\" is longer than " +
             std::to_string(kMaxDriverNameLength) + " bytes";
    case EventCheck::kEventData:
      return "EventData is missing, not data, or shorter than " +
             std::to_string(kEventBlockBytes) + " bytes";
  }
  return "unknown";
}

}  // namespace psl

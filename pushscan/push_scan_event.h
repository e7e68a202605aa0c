// The push-scan event file: finding one stamped in the last five seconds and decoding it.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/run_observer.h"
#include "platform/host.h"
#include "pushscan/device_database.h"

namespace psl {

// The decoded push-scan request.
struct PushScanInfo {
  std::string eventFilePath;  // at most kMaxEventFilePathLength bytes
  std::string driverName;     // at most kMaxDriverNameLength bytes, UTF-8
  std::int32_t scanType = 0;  // 0..4
  std::int32_t eventType = 0; // 0..254
  std::int32_t adfType = 0;   // 0..15
};

inline constexpr std::size_t kMaxEventFilePathLength = 255;

// How an event file is read. The event folder is shared with every user of the machine, so only
// a small regular file of ours or root's, reached without following a link, is read.
inline constexpr ReadPolicy kEventFileReadPolicy{64 * 1024, /*follow_symlink=*/false,
                                                 /*require_owner_self_or_root=*/true};
inline constexpr std::size_t kMaxDriverNameLength = 99;

// The event file's path for a local date and time: FOLDER/KOLT.YYYYMMDDhhmmss.plist.
std::string EventFilePath(const std::string& folder, const DateTimeRec& t);

// Looks for a usable event file stamped in the current second or the four before, newest first.
// An observer hears of every name tried and of its outcome; it changes nothing of the search.
bool FindPushScanEvent(Host& host, PushScanInfo* info, RunObserver* observer = nullptr);

// The device list of one run: built by the first event file that needs it, then reused.
using DeviceListCache = std::optional<DeviceList>;

// Decodes one event file. noErr, or fnfErr for every failure; after fnfErr the driver name may
// already have been written and the three integers are untouched. With a cache, a list that an
// earlier call of the run built is reused instead of reading the database again. An observer
// hears of the first check that failed, and of the database when this call reads it.
OSErr GetPushScanInfo(Host& host, const std::string& path, std::string* driverName,
                      std::int32_t* scanType, std::int32_t* eventType, std::int32_t* adfType,
                      DeviceListCache* cache = nullptr, RunObserver* observer = nullptr);

}  // namespace psl

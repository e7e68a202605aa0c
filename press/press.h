// What a press is: "scanner DEVICE fired action ACTION" mapped by the settings to the push-scan
// event that the launcher reads, and written as that event file. The listener in the user's
// session and the root path both map and write a press only here.
//
// A press, start to end, with the library (press/settings.h, press/scanbd_conf.h,
// press/verdict.h):
//   SettingsRead read = ReadSettings();                    // press.conf, or the old scanbd.conf
//   std::optional<Press> press = MatchPress(*read.settings, device, action);
//   EventFileWrite write = WriteEventFile(host, *press, {uid, gid});  // host.EventFolder()
//   ... start the launcher ...
//   std::optional<PlanVerdict> plan = PlanNow(launcher);  // as the user, in the user's env
// and for the log: DescribePress(), DescribeMiss(), LogText(), write.skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/host.h"
#include "press/settings.h"
#include "pushscan/push_scan_event.h"

namespace psl::press {

// One press, mapped.
struct Press {
  std::string device;  // the SANE device as scanbd gave it
  std::string action;  // scanbd's action name
  std::string device_name;  // the DeviceName of the first device= line that matched
  bool network = false;
  // The SANE device the scanning program is to open (program_device applied).
  std::string program_device;
  int scan_type = 0;
  int adf_type = 0;
  int event_type = 0;
  int device_line = 0;  // the lines that decided
  int action_line = 0;
};

// Why a press maps to nothing, in the order of the checks.
enum class PressMiss {
  kNone,
  kDeviceText,    // the device is not 1 to 255 bytes of printable UTF-8
  kActionText,    // the action is not
  kNoDeviceLine,  // no device= line matches the device
  kNoActionLine,  // no action= line matches the action
};

struct PressMatch {
  std::optional<Press> press;
  PressMiss miss = PressMiss::kNone;  // when there is no press
};

// Maps a press: the first device= line whose pattern matches the whole device, and the first
// action= line whose pattern matches the whole action. The device and action are only ever the
// subject of a pattern, never a pattern.
PressMatch MatchPressOrMiss(const Settings& settings, std::string_view device,
                            std::string_view action);
std::optional<Press> MatchPress(const Settings& settings, std::string_view device,
                                std::string_view action);
// One line of why nothing matched, naming what came (LogText applied).
std::string DescribeMiss(PressMiss miss, std::string_view device, std::string_view action);

// The SANE device a program is handed for scanbd's device: net:localhost:DEVICE through the
// manager, or the device itself.
std::string ProgramDeviceName(ProgramDevice how, std::string_view device);

// The event file's content for a press.
PushScanEventData EventOf(const Press& press);
// Writes the press's event file into host.EventFolder() for `owner` (pushscan's writer).
EventFileWrite WriteEventFile(Host& host, const Press& press, const EventFileOwner& owner);

// One log line's worth of text: printable UTF-8 only. Every byte of a control character (C0,
// DEL, C1) or of no well-formed UTF-8 sequence is shown as \xNN, so that nothing that came from
// a scanner can split, forge or colour a log line. Text already shown so is left as it is, so
// that a line may be made of parts shown before.
std::string LogText(std::string_view bytes);

// The press in one line: device, DeviceName, action, scan type.
std::string DescribePress(const Press& press);

}  // namespace psl::press

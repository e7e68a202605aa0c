// Stands in for the scanner's event component: writes a push-scan event file for the current
// second into the event folder, so that a script can press the scan button.
//
//   pushscan-event --device NAME [--network] [--sane-device DEV] [--scan-type 0-4]
//                  [--adf-type 0-15] [--event-type 0-254] [--folder DIR]
//
// The file appears whole: it is written under a temporary name in the same folder and then
// renamed into place, so the launcher never reads half of it. With --sane-device the file also
// carries the SANE device of the press under SANEDevice, a key the launcher does not know and
// so passes over, for the wrapped scanning program to open.
//
// Another user may hold the name of the current second (in the sticky /tmp the rename onto her
// file is refused): the tool then takes the next free name of an earlier second that a launcher
// started now or in the next second still looks at, and says whose file held each name it
// skipped. When none is free, it fails with that.
//
// The launcher never removes an event file, so before writing, the tool removes the user's own
// event files of earlier presses from the folder: regular files of its two name patterns, owned
// by the user, last changed over a minute ago. Nothing else in the shared folder is touched.
//
// The writing itself is pushscan/'s WriteEventFile, beside the reader, which the press library
// (the listener and the root path) writes a press's file with too.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "platform/posix_host.h"
#include "plist/plist.h"
#include "pushscan/push_scan_event.h"
#include "pushscan/sane_device.h"

namespace {

constexpr const char kUsage[] =
    "usage: pushscan-event --device NAME [--network] [--sane-device DEV] [--scan-type 0-4]\n"
    "                      [--adf-type 0-15] [--event-type 0-254] [--folder DIR]\n"
    "       pushscan-event --help\n"
    "An option's value may also follow it after \"=\" (--device=KV-200).\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::cerr << "pushscan-event: " << problem << "\n" << kUsage;
  std::exit(2);
}

int Number(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *text == '\0' || *end != '\0' || value < low || value > high) {
    Usage(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
          std::to_string(high));
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::string device;
  std::string sane_device;
  bool network = false;
  int scan_type = 0;
  int adf_type = 0;
  int event_type = 0;
  std::string folder = psl::gTempPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--option=value" is "--option value".
    std::optional<std::string> inline_value;
    if (const std::size_t equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      inline_value = arg.substr(equals + 1);
      arg.erase(equals);
    }
    auto value = [&]() -> const char* {
      if (inline_value) return inline_value->c_str();
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (inline_value && arg == "--network") Usage(arg + " takes no value");
    if (arg == "--device") {
      device = value();
    } else if (arg == "--network") {
      network = true;
    } else if (arg == "--sane-device") {
      sane_device = value();
      if (!psl::IsSANEDeviceText(sane_device)) {
        Usage("--sane-device must be 1 to 255 bytes of printable UTF-8 (no control characters)");
      }
    } else if (arg == "--scan-type") {
      scan_type = Number(value(), 0, 4, "--scan-type");
    } else if (arg == "--adf-type") {
      adf_type = Number(value(), 0, 15, "--adf-type");
    } else if (arg == "--event-type") {
      event_type = Number(value(), 0, 254, "--event-type");
    } else if (arg == "--folder") {
      folder = value();
    } else {
      Usage("unknown argument " + arg);
    }
  }
  if (device.empty()) Usage("--device is required");
  // The launcher reads the event as UTF-8 text: one stray byte and it reads nothing.
  if (!psl::plist::IsValidUTF8(device)) Usage("--device must be valid UTF-8");

  psl::PushScanEventData event;
  event.device_name = device;
  event.network = network;
  event.sane_device = sane_device;
  event.scan_type = scan_type;
  event.adf_type = adf_type;
  event.event_type = event_type;

  psl::PosixHostConfig config;
  config.event_folder = folder;
  psl::PosixHost host(config);
  const psl::EventFileWrite write =
      psl::WriteEventFile(host, event, {::geteuid(), ::getegid()});
  for (const std::string& skipped : write.skipped) {
    std::cerr << "pushscan-event: skipped " << skipped << "\n";
  }
  if (!write.path) {
    std::cerr << "pushscan-event: " << write.error << "\n";
    return 1;
  }
  std::cout << *write.path << "\n";
  return 0;
}

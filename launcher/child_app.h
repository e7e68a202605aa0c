// Finding and starting the scanning application that ships in the launcher's Resources folder.
#pragma once

#include <string>
#include <vector>

#include "instance/process_info.h"
#include "launcher/run_observer.h"
#include "platform/host.h"
#include "pushscan/push_scan_event.h"

namespace psl {

// The executable, relative to the launcher's Resources folder, with its leading separator.
inline constexpr const char gAppPath[] = "/Orlavo.app/Contents/MacOS/Orlavo";
// The bundle, relative to the same folder.
inline constexpr const char kChildAPPBundleSuffix[] = "/Orlavo.app";
// Path limits in bytes, the terminating zero included.
inline constexpr std::size_t kBundlePathLimit = 2048;
inline constexpr std::size_t kExecutablePathLimit = 4096;

// What the launch sequence asks to start: the mode and, in push-scan mode, the request.
struct LaunchRequest {
  Mode mode = Mode::kUI;
  PushScanInfo info;
};

// Opens the scanning application's bundle anew; the caller owns it. None when it is missing.
BundleRef GetChildAPPBundle(Host& host);

// Arguments 1 and on for the request.
std::vector<std::string> MakeChildAPPArguments(const LaunchRequest& request);

// Starts the executable in the background. False only when its path cannot be made; whether
// the program actually came up is not looked at. An observer hears of the argument vector
// before the start, or of why none could be made.
bool LaunchChildAPP(Host& host, const LaunchRequest& request, RunObserver* observer = nullptr);

}  // namespace psl

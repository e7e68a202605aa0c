// Finding and starting the scanning application that ships in the launcher's Resources folder.
#pragma once

#include <string>
#include <vector>

#include "launcher/run_observer.h"
#include "platform/host.h"
#include "platform/scanning_app.h"
#include "pushscan/push_scan_event.h"

namespace psl {

// What the launch sequence asks to start: the mode and, in push-scan mode, the request.
struct LaunchRequest {
  Mode mode = Mode::kUI;
  PushScanInfo info;
};

// Arguments 1 and on for the request.
std::vector<std::string> MakeChildAPPArguments(const LaunchRequest& request);

// Starts the executable in the background. False only when its path cannot be made; whether
// the program actually came up is not looked at. An observer hears of the argument vector
// before the start, or of why none could be made.
bool LaunchChildAPP(Host& host, const LaunchRequest& request, RunObserver* observer = nullptr);

}  // namespace psl

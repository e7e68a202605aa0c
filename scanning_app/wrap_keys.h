// The Info.plist keys through which pushscan-wrap tells the wrapper what to run.
#pragma once

#include "scanning_app/scanning_app.h"

namespace pswrap {

// The absolute path of the program the wrapper replaces itself with; the launcher knows it too.
inline constexpr const char* kExecutableKey = psl::kWrappedProgramKey;
// True when the launcher's arguments are passed on to that program as they are.
inline constexpr const char kPassArgumentsKey[] = "PushScanPassArguments";
// Arrays of argument templates, one argument each, for push-scan and for UI mode.
inline constexpr const char kPushArgumentsKey[] = "PushScanPushArguments";
inline constexpr const char kUIArgumentsKey[] = "PushScanUIArguments";
// True when the wrapper reports in the slot of its mode only; otherwise in both, so that one
// copy of the program serves both modes.
inline constexpr const char kPerModeSlotsKey[] = "PushScanPerModeSlots";
// The profile the templates came from, for people reading the file.
inline constexpr const char kProfileKey[] = "PushScanProfile";

}  // namespace pswrap

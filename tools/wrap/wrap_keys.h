// The Info.plist keys through which pushscan-wrap tells the wrapper what to run.
#pragma once

#include "platform/scanning_app.h"

namespace pswrap {

// The absolute path of the program the wrapper replaces itself with; the launcher knows it too.
inline constexpr const char* kExecutableKey = psl::kWrappedProgramKey;
// True when the launcher's arguments are passed on to that program.
inline constexpr const char kPassArgumentsKey[] = "PushScanPassArguments";

}  // namespace pswrap

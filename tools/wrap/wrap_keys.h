// The Info.plist keys through which pushscan-wrap tells the wrapper what to run.
#pragma once

namespace pswrap {

// The absolute path of the program the wrapper replaces itself with.
inline constexpr const char kExecutableKey[] = "PushScanExecutable";
// True when the launcher's arguments are passed on to that program.
inline constexpr const char kPassArgumentsKey[] = "PushScanPassArguments";

}  // namespace pswrap

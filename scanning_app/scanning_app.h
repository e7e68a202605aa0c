// What the launcher relies on of the scanning application that ships inside its bundle: where the
// bundle and its executable lie, and the two modes in which it is started. The launch, the device
// database, the instance folder and the tools all find the application through here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/host.h"

namespace psl {

// The two kinds of run: push-scan mode when an event file was accepted, UI mode otherwise. The
// mode picks the argument vector and the slot of the process-info file.
enum class Mode { kUI, kPushScan };

// The executable, relative to the launcher's Resources folder, with its leading separator.
inline constexpr const char gAppPath[] = "/Orlavo.app/Contents/MacOS/Orlavo";
// The bundle, relative to the same folder.
inline constexpr const char kChildAPPBundleSuffix[] = "/Orlavo.app";
// The Info key under which a wrapped bundle names the program its executable runs in its place
// (replacing itself, so that the program keeps the process id the wrapper reported).
inline constexpr const char kWrappedProgramKey[] = "PushScanExecutable";
// Path limits in bytes, the terminating zero included.
inline constexpr std::size_t kBundlePathLimit = 2048;
inline constexpr std::size_t kExecutablePathLimit = 4096;

// The launcher's Resources folder as a path that fits `limit` bytes with its terminator; none
// when the folder is missing or its path is longer.
std::optional<std::string> ResourcesFolderPath(Host& host, std::size_t limit);

// Opens the scanning application's bundle anew; the caller owns it. None when it is missing.
BundleRef GetChildAPPBundle(Host& host);

// How the scanning application presents itself to the user, from its bundle's Info.plist: its
// name (CFBundleDisplayName, else CFBundleName, else the bundle folder's own name without
// ".app", "Orlavo" for Orlavo.app; empty only without a bundle) and its icon as the
// path of CFBundleIconFile in its Resources folder, possibly without the file's extension (empty
// when none is named, or the name is not a plain file name).
struct AppPresentation {
  std::string name;
  std::string icon_base;
};
AppPresentation PresentScanningApp(Host& host);

}  // namespace psl

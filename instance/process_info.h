// The instance folder in the user's temporary folder and the process-info file in it, through
// which running instances of the scanning application report their process ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/run_observer.h"
#include "platform/host.h"
#include "platform/scanning_app.h"

namespace psl {

// The whole process-info file: two signed 32-bit ids in host byte order, 0 meaning none.
struct ProcessInfo {
  std::int32_t uiModePid = 0;
  std::int32_t pushScanPid = 0;
};
static_assert(sizeof(ProcessInfo) == 8, "the process-info record is 8 bytes");

inline constexpr const char gProcessInfoFileName[] = "process info";

// Derives the instance folder from the scanning application's bundle, creates it when missing,
// and gives the FSSpec of the process-info file inside it. False ends the run. An observer hears
// of the folder's name and of the step that failed.
bool GetProcessInfoSpec(Host& host, FSSpec* spec, RunObserver* observer = nullptr);

// "major.minor" from the bundle's short version string; empty when it has none.
std::string GetChildAPPVersion(Host& host, const Url& bundle_url);

// The instance folder name for a bundle: its entry name (links resolved) and its version. None
// when the bundle cannot be located. The scanning application derives its folder with it too.
std::optional<std::string> GetInstanceFolderNameOfBundle(Host& host, const Url& bundle_url);

// The bundle's entry name up to its last dot, then a blank and the version when there is one.
std::string GetInstanceFolderName(const std::string& entry_name, const std::string& version);

// Makes sure the folder that `spec` names exists (creating it when asked) and points `spec`
// inside it: parID becomes the folder's directory id and the name empty.
bool OpenFolder(Host& host, FSSpec* spec, bool create);

// Reads up to 8 bytes; whatever the file does not give stays zero. Never fails. When `modified`
// is given it gets the file's last change, or none when the file could not be opened.
ProcessInfo ReadProcessInfo(Host& host, const FSSpec& spec,
                            std::optional<FileTime>* modified = nullptr);

// The id that counts for the mode.
std::int32_t GetInstancePid(const ProcessInfo& info, Mode mode);

// Whether the id names the instance that recorded it in a process-info file last changed at
// `recorded` (none: unknown, not compared), and if not, why not.
ProcessCheck CheckInstanceProcess(Host& host, std::int32_t pid, std::optional<FileTime> recorded);

// Brings the running instance of that id to the front. False, and nothing happens, unless
// CheckInstanceProcess finds it running.
bool ActivateInstance(Host& host, std::int32_t pid,
                      std::optional<FileTime> recorded = std::nullopt);

}  // namespace psl

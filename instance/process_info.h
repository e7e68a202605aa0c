// The instance folder in the user's temporary folder and the process-info file in it, through
// which running instances of the scanning application report their process ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instance/activation.h"
#include "instance/process_identity.h"
#include "platform/host.h"
#include "scanning_app/scanning_app.h"

namespace psl {

// The whole process-info file: two signed 32-bit ids in host byte order, 0 meaning none.
struct ProcessInfo {
  std::int32_t uiModePid = 0;
  std::int32_t pushScanPid = 0;
};
static_assert(sizeof(ProcessInfo) == 8, "the process-info record is 8 bytes");

inline constexpr const char gProcessInfoFileName[] = "process info";

// Beside the process-info file: the SANE device each recorded program was started with, one
// line "PID DEVICE" per process (DEVICE empty: started without one). Written by the bundle's
// wrapper; the launcher reads it to tell a press on another scanner from one on the open copy's.
inline constexpr const char kStartedDeviceFileName[] = "started device";
inline constexpr std::size_t kStartedDeviceFileMaxBytes = 8192;

// Why the instance folder lookup ends the run.
enum class InstanceLookupFailure {
  kNoBundle,           // no scanning application in the Resources folder
  kNoBundleURL,
  kBundleNotLocated,
  kNoTemporaryFolder,  // the user's temporary folder is refused or cannot be made
  kNoInstanceFolder,   // the instance folder can be neither found nor made
};
std::string Describe(InstanceLookupFailure failure);

// The instance folder of a run: its name, what is missing and has to be made, and the FSSpec of
// the process-info file inside it; or why there is none.
struct InstanceFolder {
  std::optional<std::string> name;  // once the bundle was located
  std::optional<InstanceLookupFailure> failure;
  bool temporary_folder_missing = false;  // the user's temporary folder does not exist yet
  bool folder_missing = false;            // the instance folder does not exist yet
  // Of the process-info file once the folder exists; else of the folder, inside the user's
  // temporary folder when that exists.
  FSSpec spec;
  bool exists() const { return !failure && !folder_missing; }
};

// Derives the instance folder from the scanning application's bundle, and with it the FSSpec of
// the process-info file inside it. With create, makes the user's temporary folder and the
// instance folder when missing; without, changes nothing and says what a run would make.
InstanceFolder GetProcessInfoSpec(Host& host, bool create);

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

// The SANE device the started-device file beside the process-info file at `spec` records for
// `pid`: none when it has no line for that id (the program did not say), "" when the program was
// started without a device.
std::optional<std::string> ReadStartedDevice(Host& host, const FSSpec& spec, std::int32_t pid);

// The id that counts for the mode.
std::int32_t GetInstancePid(const ProcessInfo& info, Mode mode);

// The programs whose processes are the instance whatever the clocks say: the scanning
// application's executable and, for a wrapped bundle, the program it names as the one that runs
// (and carries the windows); absolute, links resolved.
std::vector<std::string> GetInstancePrograms(Host& host);

// Whether the id names the instance that recorded it in a process-info file last changed at
// `recorded` (none: unknown, not compared), and if not, why not. An id whose start is recorded
// beside the file (`identities`) is the instance exactly when a live process of the user has it
// and started then, whatever the clocks say. For any other id, a process that looks started
// after the record is still the instance when it runs one of the instance's programs.
ProcessCheck CheckInstanceProcess(Host& host, std::int32_t pid, std::optional<FileTime> recorded,
                                  const ProcessIdentities& identities = {});

// Brings the process of that id to the front through `activation`, told `notice`; false, and
// nothing happens, when no live process of the user has it. For an id that CheckInstanceProcess
// found running: the run's plan holds that check, so it is not made again here.
bool ActivateInstance(Host& host, ActivationInterface& activation, std::int32_t pid,
                      const ActivationNotice& notice = {});

}  // namespace psl

// The real host on POSIX systems. Its folders come from its configuration, so tests point it at
// scratch folders; DefaultHostConfig gives what a real run uses.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host.h"

namespace psl {

// The room of a first read of each file that ReadFilesInFolder reads: a file shorter than this
// is read whole in one call (a device file is a few hundred bytes).
inline constexpr std::size_t kFolderFirstReadRoom = 16 << 10;

struct PosixHostConfig {
  // The launcher's own executable as the host reports it; the main bundle is found from it.
  std::string executable_path;
  // Where push-scan event files are looked for.
  std::string event_folder = gTempPath;
  // $XDG_RUNTIME_DIR as the environment gave it (empty when unset).
  std::string runtime_dir;
  // The folder that holds the session runtime folders the system makes per user ("UID").
  std::string user_runtime_root = "/run/user";
  // The folder that holds the fallback per-user folder "runtime-UID".
  std::string temp_root = "/tmp";
  // Brings a running process to the front on the desktop; the launcher hands the host its
  // activation chain, which is given the host and what the launch sequence told the host of the
  // press. True when something showed the process. Without one nothing is brought to the front.
  std::function<bool(Host& host, std::int32_t pid, const ActivationNotice& notice)>
      bring_to_front;
};

// The configuration of a real run: the executable's location from the host, the usual folders.
PosixHostConfig DefaultHostConfig();

// The current user's temporary folder under the host's rules: $XDG_RUNTIME_DIR when it is an
// absolute path to a folder of ours that nobody else may enter; else the session runtime folder
// user_runtime_root/UID under the same test, so that a run started outside the desktop session
// finds what a run inside it found; else temp_root/runtime-UID, created private when missing. A
// fallback folder that is a link, no folder, someone else's or open to others is refused. Gives
// none when refused or when it cannot be made. The scanning application uses it too.
std::optional<std::string> UserTemporaryFolder(const PosixHostConfig& config, bool create);

// The fallback folder of the lookup below: temp_root/runtime-UID for the effective user.
std::string FallbackTemporaryFolder(const PosixHostConfig& config);

// A place the lookup below looked at and did not take, and why: for whoever tells the user what
// stands in the way (the launcher itself says nothing).
struct RefusedTemporaryFolder {
  enum class Place { kRuntimeDir, kSessionFolder, kFallback };
  // In the order of the checks.
  enum class Fault {
    kRelative,      // $XDG_RUNTIME_DIR is no absolute path
    kMissing,       // nothing there (a missing fallback is made instead, when it may be)
    kUnreachable,   // it could not be looked at or made; `error` says why
    kLink,          // a symbolic link
    kNotFolder,     // a file, or anything else that is no folder
    kOtherOwner,    // a folder of another user's
    kOpenToOthers,  // a folder of the user's own that its group or others may enter
  };
  Place place = Place::kFallback;
  std::string path;
  Fault fault = Fault::kMissing;
  // What lstat gave, for kLink to kOpenToOthers (HasOwner).
  uid_t owner = 0;
  mode_t mode = 0;
  int error = 0;
  bool HasOwner() const {
    return fault == Fault::kLink || fault == Fault::kNotFolder || fault == Fault::kOtherOwner ||
           fault == Fault::kOpenToOthers;
  }
};

// The same lookup, telling a folder that is missing but would be made (its path, not existing)
// from one that is refused (no path); `refused` holds the places looked at before the one taken
// (or all, when none is), in the order of the rule.
struct TemporaryFolderLookup {
  std::string path;
  bool exists = false;
  std::vector<RefusedTemporaryFolder> refused;
};
TemporaryFolderLookup LookUpUserTemporaryFolder(const PosixHostConfig& config, bool create);

// The session runtime folder the system made for user `uid`: user_runtime_root/UID when it is a
// real folder (not a link) of that user that nobody else may enter; none otherwise. The rule the
// host applies for its own user above, and the one by which a scanner-button daemon's helper,
// acting as root for that user, finds the same folder (session/session_discovery.h).
std::optional<std::string> SessionRuntimeFolder(const std::string& user_runtime_root, uid_t uid);

// The local date and time of `t` as GetTime gives it: a leap second reads as :59, so that a stamp
// stays within 00..59. For whoever names event files the way the launcher looks for them.
DateTimeRec LocalDateTimeOf(std::time_t t);

// Opens /dev/null on any of descriptors 0 to 2 that is closed, so that no file the process opens
// later takes the place of a standard descriptor (and reaches a started program as one).
void OpenMissingStandardDescriptors();

class PosixHost : public Host {
 public:
  explicit PosixHost(PosixHostConfig config);
  ~PosixHost() override;

  const std::string& EventFolder() override { return config_.event_folder; }

  const Bundle& CFBundleGetMainBundle() override { return main_bundle_; }
  std::optional<Url> CFBundleCopyResourcesDirectoryURL(const Bundle& bundle) override;
  BundleRef CFBundleCreate(const Url& url) override;
  std::optional<Url> CFBundleCopyBundleURL(const Bundle& bundle) override;
  std::optional<Url> CFBundleCopyBuiltInPlugInsURL(const Bundle& bundle) override;
  const plist::Value* CFBundleGetValueForInfoDictionaryKey(Bundle& bundle,
                                                            std::string_view key) override;

  bool CFURLGetFSRef(const Url& url, FSRef* ref) override;
  OSStatus FSRefMakePath(const FSRef& ref, std::string* path,
                         std::size_t max_path_size) override;
  OSStatus FSPathMakeRef(const std::string& path, FSRef* ref) override;
  std::optional<Url> CFURLCreateFromFSRef(const FSRef& ref) override;
  OSErr FSGetCatalogInfo(const FSRef& ref, FSSpec* spec) override;

  OSErr FindFolder(std::int16_t domain, OSType folder_type, bool create_folder,
                   std::int16_t* found_vrefnum, std::int32_t* found_dir_id) override;
  std::string FindFolderPath(std::int16_t domain, OSType folder_type) override;
  OSErr FSMakeFSSpec(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                     FSSpec* spec) override;
  OSErr PBGetCatInfoSync(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                         std::int32_t* item_dir_id) override;
  OSErr FSpDirCreate(const FSSpec& spec, std::int16_t script_tag,
                     std::int32_t* created_dir_id) override;

  OSErr FSpOpenDF(const FSSpec& spec, std::int8_t permission, FileRef* ref) override;
  OSErr FSRead(const FileRef& ref, std::int32_t* count, void* buffer) override;
  OSErr FSClose(FileRef& ref) override;
  std::optional<FileTime> GetForkModificationTime(const FileRef& ref) override;

  FileRef LockFolder(const FSSpec& folder_content, std::uint32_t max_wait_ms) override;

  OSStatus GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) override;
  // Hands the process to the configuration's bring_to_front (the launcher gives it the desktop's
  // activation chain); procNotFound when there is none or nothing showed the process.
  OSErr SetFrontProcess(const ProcessSerialNumber& psn) override;
  void SetActivationDevices(const std::string& open, const std::string& pressed) override {
    activation_notice_.open_device = open;
    activation_notice_.pressed_device = pressed;
  }
  void SetActivationScanner(const std::string& scanner_name) override {
    activation_notice_.scanner_name = scanner_name;
  }
  ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                            const std::vector<std::string>& programs) override;
  std::optional<ProcessStart> GetProcessStart(std::int32_t pid) override;

  bool WaitNextEvent(EventMask mask, std::uint32_t sleep_ticks, FileWatch* watch) override;
  std::unique_ptr<FileWatch> WatchFile(const FSSpec& file) override;

  void GetTime(DateTimeRec* now) override;
  std::int64_t GetSteadyNanoseconds() override;

  std::optional<std::vector<std::string>> scandir(const std::string& folder) override;
  std::optional<std::string> ReadWholeFile(const std::string& path, const ReadPolicy& policy,
                                           FileReadFailure* why) override;
  void ReadFilesInFolder(const std::string& folder, const std::vector<std::string>& names,
                         const ReadPolicy& policy, const FileBytesHandler& each) override;

  bool StartBackgroundProcess(const std::vector<std::string>& argv) override;

 private:
  // One folder known to the catalog: its path, and an open descriptor through which its
  // items are addressed (none when the item under that id is no folder we could open).
  struct CatalogFolder {
    std::string path;
    FileRef dir;
  };
  std::int32_t RegisterFolder(std::string path, FileRef dir);
  const CatalogFolder* FindCatalogFolder(std::int16_t vrefnum, std::int32_t dir_id) const;

  PosixHostConfig config_;
  Bundle main_bundle_;
  std::map<std::int32_t, CatalogFolder> catalog_;
  std::int32_t next_dir_id_ = 1000;
  std::string temporary_folder_;  // as FindFolder last found it
  ActivationNotice activation_notice_;
};

}  // namespace psl

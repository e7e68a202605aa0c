// A host that answers every question from another host but changes nothing: it creates no
// folder, starts no program and brings nothing to the front. It notes what the launcher asked
// for instead, so that the launcher's own sequence, run on it, tells what a real run would do.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host.h"

namespace psl {

class DryRunHost : public Host {
 public:
  // `temporary_folder_creatable` tells whether the real host, asked to create the user's
  // temporary folder, would make it (it is missing, not refused).
  DryRunHost(Host& real, std::function<bool()> temporary_folder_creatable);

  // What the run asked for.
  bool would_create_temporary_folder = false;
  std::vector<std::string> would_create_folders;  // names, in the order asked
  std::optional<std::int32_t> fronted_pid;
  std::optional<bool> turn_free;  // whether another run held the folder's turn when asked
  std::optional<std::vector<std::string>> started_argv;

  const std::string& EventFolder() override { return real_.EventFolder(); }
  const Bundle& CFBundleGetMainBundle() override { return real_.CFBundleGetMainBundle(); }
  std::optional<Url> CFBundleCopyResourcesDirectoryURL(const Bundle& bundle) override {
    return real_.CFBundleCopyResourcesDirectoryURL(bundle);
  }
  BundleRef CFBundleCreate(const Url& url) override { return real_.CFBundleCreate(url); }
  std::optional<Url> CFBundleCopyBundleURL(const Bundle& bundle) override {
    return real_.CFBundleCopyBundleURL(bundle);
  }
  std::optional<Url> CFBundleCopyBuiltInPlugInsURL(const Bundle& bundle) override {
    return real_.CFBundleCopyBuiltInPlugInsURL(bundle);
  }
  const plist::Value* CFBundleGetValueForInfoDictionaryKey(Bundle& bundle,
                                                            std::string_view key) override {
    return real_.CFBundleGetValueForInfoDictionaryKey(bundle, key);
  }

  bool CFURLGetFSRef(const Url& url, FSRef* ref) override { return real_.CFURLGetFSRef(url, ref); }
  OSStatus FSRefMakePath(const FSRef& ref, std::string* path,
                         std::size_t max_path_size) override {
    return real_.FSRefMakePath(ref, path, max_path_size);
  }
  OSStatus FSPathMakeRef(const std::string& path, FSRef* ref) override {
    return real_.FSPathMakeRef(path, ref);
  }
  std::optional<Url> CFURLCreateFromFSRef(const FSRef& ref) override {
    return real_.CFURLCreateFromFSRef(ref);
  }
  OSErr FSGetCatalogInfo(const FSRef& ref, FSSpec* spec) override {
    return real_.FSGetCatalogInfo(ref, spec);
  }

  OSErr FindFolder(std::int16_t domain, OSType folder_type, bool create_folder,
                   std::int16_t* found_vrefnum, std::int32_t* found_dir_id) override;
  OSErr FSMakeFSSpec(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                     FSSpec* spec) override;
  OSErr PBGetCatInfoSync(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                         std::int32_t* item_dir_id) override;
  OSErr FSpDirCreate(const FSSpec& spec, std::int16_t script_tag,
                     std::int32_t* created_dir_id) override;

  OSErr FSpOpenDF(const FSSpec& spec, std::int8_t permission, FileRef* ref) override;
  OSErr FSRead(const FileRef& ref, std::int32_t* count, void* buffer) override {
    return real_.FSRead(ref, count, buffer);
  }
  OSErr FSClose(FileRef& ref) override { return real_.FSClose(ref); }
  std::optional<FileTime> GetForkModificationTime(const FileRef& ref) override {
    return real_.GetForkModificationTime(ref);
  }
  // Takes no turn: it only looks whether the turn is free now, and gives it back at once.
  FileRef LockFolder(const FSSpec& folder_content, std::uint32_t max_wait_ms) override;

  OSStatus GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) override {
    return real_.GetProcessForPID(pid, psn);
  }
  OSErr SetFrontProcess(const ProcessSerialNumber& psn) override;
  ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded) override {
    return real_.CheckProcess(pid, recorded);
  }

  // The wait after a start ends at its first poll: nothing was started to wait for.
  bool WaitNextEvent(EventMask mask, std::uint32_t sleep_ticks, FileWatch* watch) override;
  std::unique_ptr<FileWatch> WatchFile(const FSSpec& /*file*/) override { return nullptr; }

  void GetTime(DateTimeRec* now) override { real_.GetTime(now); }
  std::int64_t GetSteadyNanoseconds() override;

  std::optional<std::vector<std::string>> scandir(const std::string& folder) override {
    return real_.scandir(folder);
  }
  std::optional<std::string> ReadWholeFile(const std::string& path, const ReadPolicy& policy,
                                           FileReadFailure* why) override {
    return real_.ReadWholeFile(path, policy, why);
  }

  bool StartBackgroundProcess(const std::vector<std::string>& argv) override;

 private:
  // A folder that a real run would have created: nothing exists inside it.
  bool IsImagined(std::int32_t dir_id) const { return imagined_.count(dir_id) != 0; }
  std::int32_t Imagine();

  Host& real_;
  std::function<bool()> temporary_folder_creatable_;
  std::set<std::int32_t> imagined_;
  std::int32_t next_imagined_ = -1000;  // the real catalog's ids are positive
  std::int64_t steady_offset_ = 0;
};

}  // namespace psl

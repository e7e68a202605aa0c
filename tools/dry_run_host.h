// A host that answers every question from another host and refuses every change: it creates no
// folder, starts no program, brings nothing to the front and never waits for another run's turn.
// The launcher's plan, made on it, is what a real run would decide now.
#pragma once

#include "platform/host.h"

namespace psl {

class DryRunHost : public Host {
 public:
  explicit DryRunHost(Host& real) : real_(real) {}

  // ---- Reads, answered by the real host ----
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
  std::string FindFolderPath(std::int16_t domain, OSType folder_type) override {
    return real_.FindFolderPath(domain, folder_type);
  }
  OSErr FSMakeFSSpec(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                     FSSpec* spec) override {
    return real_.FSMakeFSSpec(vrefnum, dir_id, name, spec);
  }
  OSErr PBGetCatInfoSync(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                         std::int32_t* item_dir_id) override {
    return real_.PBGetCatInfoSync(vrefnum, dir_id, name, item_dir_id);
  }
  OSErr FSpOpenDF(const FSSpec& spec, std::int8_t permission, FileRef* ref) override {
    return real_.FSpOpenDF(spec, permission, ref);
  }
  OSErr FSRead(const FileRef& ref, std::int32_t* count, void* buffer) override {
    return real_.FSRead(ref, count, buffer);
  }
  OSErr FSClose(FileRef& ref) override { return real_.FSClose(ref); }
  std::optional<FileTime> GetForkModificationTime(const FileRef& ref) override {
    return real_.GetForkModificationTime(ref);
  }
  OSStatus GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) override {
    return real_.GetProcessForPID(pid, psn);
  }
  ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                            const std::vector<std::string>& programs) override {
    return real_.CheckProcess(pid, recorded, programs);
  }
  std::optional<ProcessStart> GetProcessStart(std::int32_t pid) override {
    return real_.GetProcessStart(pid);
  }
  bool WaitNextEvent(EventMask mask, std::uint32_t sleep_ticks, FileWatch* watch) override {
    return real_.WaitNextEvent(mask, sleep_ticks, watch);
  }
  std::unique_ptr<FileWatch> WatchFile(const FSSpec& file) override {
    return real_.WatchFile(file);
  }
  void GetTime(DateTimeRec* now) override {
    if (at_) {
      *now = *at_;
    } else {
      real_.GetTime(now);
    }
  }
  // The clock the plan reads stands at `at` from now on: a press of the past is explained as
  // the run it started saw it.
  void SetTime(const DateTimeRec& at) { at_ = at; }
  std::int64_t GetSteadyNanoseconds() override { return real_.GetSteadyNanoseconds(); }
  std::optional<std::vector<std::string>> scandir(const std::string& folder) override {
    return real_.scandir(folder);
  }
  std::optional<std::string> ReadWholeFile(const std::string& path, const ReadPolicy& policy,
                                           FileReadFailure* why) override {
    return real_.ReadWholeFile(path, policy, why);
  }
  void ReadFilesInFolder(const std::string& folder, const std::vector<std::string>& names,
                         const ReadPolicy& policy, const FileBytesHandler& each) override {
    real_.ReadFilesInFolder(folder, names, policy, each);
  }

  // ---- Changes, refused ----
  // Finds the temporary folder without creating it (fnfErr when it is missing).
  OSErr FindFolder(std::int16_t domain, OSType folder_type, bool /*create_folder*/,
                   std::int16_t* found_vrefnum, std::int32_t* found_dir_id) override {
    return real_.FindFolder(domain, folder_type, false, found_vrefnum, found_dir_id);
  }
  OSErr FSpDirCreate(const FSSpec& /*spec*/, std::int16_t /*script_tag*/,
                     std::int32_t* /*created_dir_id*/) override {
    return wPrErr;
  }
  // Looks whether the turn is free now and gives it back at once; never waits for it.
  FileRef LockFolder(const FSSpec& folder_content, std::uint32_t /*max_wait_ms*/) override {
    return real_.LockFolder(folder_content, 0);
  }
  bool StartBackgroundProcess(const std::vector<std::string>& /*argv*/) override { return false; }

 private:
  Host& real_;
  std::optional<DateTimeRec> at_;
};

}  // namespace psl

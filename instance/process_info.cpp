// Instance folder lookup, the process-info read, and the activation of a running instance.
#include "instance/process_info.h"

#include <cstring>

#include "scanning_app/scanning_app.h"

namespace psl {
namespace {

// The short version string is converted into a buffer of this size, terminating zero included.
constexpr std::size_t kVersionBufferSize = 20;
// Only this many trailing bytes of the converted version are parsed.
constexpr std::size_t kVersionTailBytes = 5;

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Optional white space, an optional sign, then at least one decimal digit. The text is at most
// five bytes long, so the value cannot overflow.
bool ParseSignedDecimal(const std::string& text, std::size_t* at, std::int32_t* value) {
  std::size_t i = *at;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits_start = i;
  std::int32_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
  if (i == digits_start) return false;
  *value = negative ? -v : v;
  *at = i;
  return true;
}

// Cuts a UTF-8 text to at most `max` bytes without splitting a character.
std::string CutAtCharacter(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string GetChildAPPVersion(Host& host, const Url& bundle_url) {
  BundleRef bundle = host.CFBundleCreate(bundle_url);
  if (!bundle) return {};
  const plist::Value* value =
      host.CFBundleGetValueForInfoDictionaryKey(*bundle, "CFBundleShortVersionString");
  if (value == nullptr || value->AsString() == nullptr) return {};
  std::int32_t major = 0;
  std::int32_t minor = 0;
  const std::string& whole = *value->AsString();
  // A string that does not fit the conversion buffer converts to nothing, so it parses as a
  // string that holds no number: 0.0. A converted string ends at its first NUL.
  if (whole.size() < kVersionBufferSize) {
    const std::string converted = whole.substr(0, whole.find('\0'));
    const std::string tail = converted.size() > kVersionTailBytes
                                 ? converted.substr(converted.size() - kVersionTailBytes)
                                 : converted;
    std::size_t at = 0;
    if (ParseSignedDecimal(tail, &at, &major) && at < tail.size() && tail[at] == '.') {
      ++at;
      ParseSignedDecimal(tail, &at, &minor);
    }
  }
  return std::to_string(major) + "." + std::to_string(minor);
}

std::string GetInstanceFolderName(const std::string& entry_name, const std::string& version) {
  const std::size_t dot = entry_name.find_last_of('.');
  const std::string base = dot == std::string::npos ? entry_name : entry_name.substr(0, dot);
  if (version.empty()) return CutAtCharacter(base, kMaxFSSpecNameLength);
  const std::string suffix = " " + version;
  // The name must fit a spec's 63 bytes. A long bundle name gives up its end, never the
  // version, so that every minor version still gets a folder of its own; the scanning
  // application derives its name with this same function.
  return CutAtCharacter(base, kMaxFSSpecNameLength - suffix.size()) + suffix;
}

bool OpenFolder(Host& host, FSSpec* spec, bool create) {
  FSSpec made;
  const OSErr looked = host.FSMakeFSSpec(spec->vRefNum, spec->parID, spec->name, &made);
  if (looked == noErr || looked == dupFNErr) {
    std::int32_t dir_id = 0;
    if (host.PBGetCatInfoSync(spec->vRefNum, spec->parID, spec->name, &dir_id) != noErr) {
      return false;
    }
    spec->parID = dir_id;
  } else {
    if (!create) return false;
    std::int32_t dir_id = spec->parID;
    const OSErr created = host.FSpDirCreate(*spec, smSystemScript, &dir_id);
    if (created == dupFNErr) {
      // Another run made it between the look and the create: it exists now, so look it up.
      if (host.PBGetCatInfoSync(spec->vRefNum, spec->parID, spec->name, &dir_id) != noErr) {
        return false;
      }
    } else if (created != noErr && created != fnfErr) {
      return false;
    }
    spec->parID = dir_id;
  }
  spec->name.clear();
  return true;
}

std::optional<std::string> GetInstanceFolderNameOfBundle(Host& host, const Url& bundle_url) {
  FSRef ref;
  FSSpec bundle_spec;
  const bool located = host.CFURLGetFSRef(bundle_url, &ref) &&
                       host.FSGetCatalogInfo(ref, &bundle_spec) == noErr;
  const std::string version = GetChildAPPVersion(host, bundle_url);
  if (!located) return std::nullopt;
  return GetInstanceFolderName(bundle_spec.name, version);
}

InstanceFolder GetProcessInfoSpec(Host& host, bool create) {
  InstanceFolder folder;
  const auto fail = [&folder](InstanceLookupFailure failure) {
    folder.failure = failure;
    return folder;
  };
  std::optional<Url> url;
  {
    const BundleRef bundle = GetChildAPPBundle(host);
    if (!bundle) return fail(InstanceLookupFailure::kNoBundle);
    url = host.CFBundleCopyBundleURL(*bundle);
  }  // the bundle is released whether or not a URL came
  if (!url) return fail(InstanceLookupFailure::kNoBundleURL);
  folder.name = GetInstanceFolderNameOfBundle(host, *url);
  url.reset();
  if (!folder.name) return fail(InstanceLookupFailure::kBundleNotLocated);

  std::int16_t vrefnum = 0;
  std::int32_t dir_id = 0;
  const OSErr found =
      host.FindFolder(kUserDomain, kTemporaryFolderType, create, &vrefnum, &dir_id);
  if (found == fnfErr && !create) {
    // Missing, not refused: a run would make it, and the instance folder inside it.
    folder.temporary_folder_missing = true;
    folder.folder_missing = true;
    folder.spec.name = *folder.name;
    return folder;
  }
  if (found != noErr) return fail(InstanceLookupFailure::kNoTemporaryFolder);
  folder.spec.vRefNum = vrefnum;
  folder.spec.parID = dir_id;
  folder.spec.name = *folder.name;
  if (!create) {
    FSSpec looked_up;
    const OSErr looked = host.FSMakeFSSpec(vrefnum, dir_id, *folder.name, &looked_up);
    if (looked == fnfErr) {
      folder.folder_missing = true;
      return folder;
    }
  }
  FSSpec probe = folder.spec;
  if (!OpenFolder(host, &probe, create)) return fail(InstanceLookupFailure::kNoInstanceFolder);
  if (create) {
    OpenFolder(host, &folder.spec, true);  // points the FSSpec inside; the answer is not used
  } else {
    folder.spec = probe;
  }
  folder.spec.name = gProcessInfoFileName;
  return folder;
}

ProcessInfo ReadProcessInfo(Host& host, const FSSpec& spec, std::optional<FileTime>* modified) {
  unsigned char bytes[sizeof(ProcessInfo)] = {};
  FileRef file;
  if (modified) modified->reset();
  if (host.FSpOpenDF(spec, fsRdPerm, &file) == noErr) {
    // Taken from the open file, so that the time belongs to the bytes read.
    if (modified) *modified = host.GetForkModificationTime(file);
    std::int32_t count = sizeof bytes;
    host.FSRead(file, &count, bytes);  // a short read leaves zeros; its status does not matter
    host.FSClose(file);
  }
  ProcessInfo info;
  std::memcpy(&info.uiModePid, bytes, 4);
  std::memcpy(&info.pushScanPid, bytes + 4, 4);
  return info;
}

std::optional<std::string> ReadStartedDevice(Host& host, const FSSpec& spec, std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  FSSpec beside = spec;
  beside.name = kStartedDeviceFileName;
  FileRef file;
  if (host.FSpOpenDF(beside, fsRdPerm, &file) != noErr) return std::nullopt;
  std::string text(kStartedDeviceFileMaxBytes, '\0');
  std::int32_t count = static_cast<std::int32_t>(text.size());
  host.FSRead(file, &count, &text[0]);
  host.FSClose(file);
  text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  const std::string prefix = std::to_string(pid) + " ";
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a cut line says nothing
    if (text.compare(at, prefix.size(), prefix) == 0) {
      return text.substr(at + prefix.size(), end - at - prefix.size());
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::int32_t GetInstancePid(const ProcessInfo& info, Mode mode) {
  return mode == Mode::kPushScan ? info.pushScanPid : info.uiModePid;
}

std::vector<std::string> GetInstancePrograms(Host& host) {
  std::vector<std::string> programs;
  const auto add_resolved = [&](const std::string& path) {
    FSRef ref;
    if (!path.empty() && path.front() == '/' && host.FSPathMakeRef(path, &ref) == noErr) {
      programs.push_back(ref.path);
    }
  };
  if (std::optional<std::string> resources = ResourcesFolderPath(host, kExecutablePathLimit)) {
    add_resolved(*resources + gAppPath);
  }
  if (const BundleRef bundle = GetChildAPPBundle(host)) {
    const plist::Value* wrapped =
        host.CFBundleGetValueForInfoDictionaryKey(*bundle, kWrappedProgramKey);
    if (wrapped != nullptr && wrapped->AsString() != nullptr) add_resolved(*wrapped->AsString());
  }
  return programs;
}

ProcessCheck CheckInstanceProcess(Host& host, std::int32_t pid, std::optional<FileTime> recorded,
                                  const ProcessIdentities& identities) {
  if (pid == 0) return ProcessCheck::kNoId;
  if (const ProcessIdentity* identity = FindProcessIdentity(identities, pid)) {
    // Exact: no clock is compared. The start is read after the other checks, so a process that
    // took the id meanwhile shows its own start, never the recorded one.
    const ProcessCheck live = host.CheckProcess(pid, std::nullopt, {});
    if (live != ProcessCheck::kRunning) return live;
    const std::optional<ProcessStart> start = host.GetProcessStart(pid);
    if (!start) return ProcessCheck::kNoSuchProcess;
    return *start == identity->start ? ProcessCheck::kRecordedStart
                                     : ProcessCheck::kNotRecordedStart;
  }
  const ProcessCheck check = host.CheckProcess(pid, recorded, {});
  if (check != ProcessCheck::kStartedAfterWrite) return check;
  // Only now is it worth finding the programs: a process that runs one of them is the instance
  // (or a copy of it) even when a stepped wall clock makes it look younger than the record.
  const std::vector<std::string> programs = GetInstancePrograms(host);
  if (programs.empty()) return check;
  return host.CheckProcess(pid, recorded, programs);
}

bool ActivateInstance(Host& host, ActivationInterface& activation, std::int32_t pid,
                      const ActivationNotice& notice) {
  ProcessSerialNumber psn;
  if (host.GetProcessForPID(pid, &psn) != noErr) return false;
  activation.BringToFront(psn.pid, notice);  // its answer does not matter: the instance runs
  return true;
}

std::string Describe(InstanceLookupFailure failure) {
  switch (failure) {
    case InstanceLookupFailure::kNoBundle: return "no scanning application bundle";
    case InstanceLookupFailure::kNoBundleURL: return "the bundle gives no URL";
    case InstanceLookupFailure::kBundleNotLocated: return "the bundle cannot be located";
    case InstanceLookupFailure::kNoTemporaryFolder:
      return "the user's temporary folder is refused or cannot be made";
    case InstanceLookupFailure::kNoInstanceFolder:
      return "the instance folder can be neither found nor made";
  }
  return "unknown";
}

}  // namespace psl

// The POSIX host: bundles as folders, file references as resolved paths, a small catalog of
// directory ids held open as descriptors, and a start of programs that never goes through a shell.
#include "platform/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include "platform/bounded_child.h"
#include "platform/os.h"

namespace psl {
namespace {

// Every item the catalog knows lies on this one volume.
constexpr std::int16_t kVolumeRefNum = -100;

// The intermediate child of a start only forks; it is given this long before it is ended.
constexpr std::int64_t kIntermediateChildBoundNs = 5'000'000'000;

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A bundle either has the usual layout with a Contents folder, or is a flat folder.
std::string ContentsFolder(const Bundle& bundle) {
  const std::string contents = bundle.folder() + "/Contents";
  return IsFolder(contents) ? contents : bundle.folder();
}

// The bundle of an executable: X for X/Contents/MacOS/NAME, else the executable's own folder.
// An executable whose place is unknown has no bundle: the current folder is never taken for it.
std::string MainBundleFolder(const std::string& executable_path) {
  if (executable_path.empty() || executable_path.front() != '/') return {};
  const std::string macos = ParentFolder(executable_path);
  const std::string contents = ParentFolder(macos);
  if (LastComponent(macos) == "MacOS" && LastComponent(contents) == "Contents") {
    return ParentFolder(contents);
  }
  return macos;
}

// A name that addresses one item inside a folder, never a path.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

using Fault = RefusedTemporaryFolder::Fault;

// Why an item is not a real folder (not a link) of user `uid` closed to others; none when it is.
std::optional<Fault> PrivateFolderFault(const struct stat& st, uid_t uid) {
  if (S_ISLNK(st.st_mode)) return Fault::kLink;
  if (!S_ISDIR(st.st_mode)) return Fault::kNotFolder;
  if (st.st_uid != uid) return Fault::kOtherOwner;
  if ((st.st_mode & 077) != 0) return Fault::kOpenToOthers;
  return std::nullopt;
}

// A real folder (not a link) of user `uid`, closed to others.
bool IsPrivateFolderOf(const struct stat& st, uid_t uid) {
  return !PrivateFolderFault(st, uid).has_value();
}

// True when `st`, what lstat gave for `path`, is a private folder of `uid`; otherwise adds why
// not to `refused` (when given).
bool JudgePrivateFolder(RefusedTemporaryFolder::Place place, const std::string& path,
                        const struct stat& st, uid_t uid,
                        std::vector<RefusedTemporaryFolder>* refused) {
  const std::optional<Fault> fault = PrivateFolderFault(st, uid);
  if (fault && refused != nullptr) {
    refused->push_back({place, path, *fault, st.st_uid, st.st_mode, 0});
  }
  return !fault;
}

// The same for the item at `path`, looked at without following a link.
bool CheckPrivateFolder(RefusedTemporaryFolder::Place place, const std::string& path, uid_t uid,
                        std::vector<RefusedTemporaryFolder>* refused) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (refused != nullptr) {
      refused->push_back({place, path, error == ENOENT ? Fault::kMissing : Fault::kUnreachable,
                          0, 0, error});
    }
    return false;
  }
  return JudgePrivateFolder(place, path, st, uid, refused);
}

// The session runtime folder of user `uid` under `user_runtime_root`, when it passes; otherwise
// adds why not to `refused` (when given).
std::optional<std::string> CheckSessionRuntimeFolder(const std::string& user_runtime_root,
                                                     uid_t uid,
                                                     std::vector<RefusedTemporaryFolder>* refused) {
  if (user_runtime_root.empty()) return std::nullopt;
  std::string session = user_runtime_root + "/" + std::to_string(uid);
  if (!CheckPrivateFolder(RefusedTemporaryFolder::Place::kSessionFolder, session, uid, refused)) {
    return std::nullopt;
  }
  return session;
}

// The folder is private to us.
bool IsPrivateFolder(const struct stat& st) { return IsPrivateFolderOf(st, ::geteuid()); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

PosixHostConfig DefaultHostConfig() {
  PosixHostConfig config;
  config.executable_path = os::ExecutablePath().value_or(std::string());
  config.resolved_executable_path = config.executable_path;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) config.runtime_dir = runtime;
  return config;
}

std::string FallbackTemporaryFolder(const PosixHostConfig& config) {
  return config.temp_root + "/runtime-" + std::to_string(::geteuid());
}

TemporaryFolderLookup LookUpUserTemporaryFolder(const PosixHostConfig& config, bool create) {
  using Place = RefusedTemporaryFolder::Place;
  const uid_t uid = ::geteuid();
  TemporaryFolderLookup found;
  struct stat st {};
  if (const std::optional<std::string> system = os::SystemUserTemporaryFolder()) {
    if (::lstat(system->c_str(), &st) == 0 && IsPrivateFolder(st)) {
      found.path = *system;
      found.exists = true;
      return found;
    }
  }
  const std::string& runtime = config.runtime_dir;
  if (!runtime.empty() && runtime.front() != '/') {
    found.refused.push_back({Place::kRuntimeDir, runtime, Fault::kRelative, 0, 0, 0});
  } else if (!runtime.empty() && CheckPrivateFolder(Place::kRuntimeDir, runtime, uid,
                                                    &found.refused)) {
    found.path = runtime;
    found.exists = true;
    return found;
  }
  // A run started without the session's environment (by a scanner-button daemon's script, say)
  // must still find the folder that a run from the desktop used.
  if (std::optional<std::string> session =
          CheckSessionRuntimeFolder(config.user_runtime_root, uid, &found.refused)) {
    found.path = std::move(*session);
    found.exists = true;
    return found;
  }
  // A folder of this name in a shared /tmp may have been made by someone else first; it is
  // used only when it is really ours and private. Another folder would be no safer (anyone may
  // take any name there first), and a run that used one would lose the instance started in the
  // other: the run ends instead, and pushscan-explain says whose folder stands in the way.
  const std::string fallback = FallbackTemporaryFolder(config);
  if (::lstat(fallback.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT) {
      found.refused.push_back({Place::kFallback, fallback, Fault::kUnreachable, 0, 0, error});
      return found;
    }
    // Missing, to be made by a run that may: its path, not existing.
    if (!create) {
      found.path = fallback;
      return found;
    }
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
      found.refused.push_back({Place::kFallback, fallback, Fault::kUnreachable, 0, 0, errno});
      return found;
    }
    // Made now, or by someone else a moment before.
    if (!CheckPrivateFolder(Place::kFallback, fallback, uid, &found.refused)) return found;
  } else if (!JudgePrivateFolder(Place::kFallback, fallback, st, uid, &found.refused)) {
    return found;
  }
  found.path = fallback;
  found.exists = true;
  return found;
}

std::optional<std::string> UserTemporaryFolder(const PosixHostConfig& config, bool create) {
  TemporaryFolderLookup found = LookUpUserTemporaryFolder(config, create);
  if (!found.exists) return std::nullopt;
  return std::move(found.path);
}

std::optional<std::string> SessionRuntimeFolder(const std::string& user_runtime_root, uid_t uid) {
  return CheckSessionRuntimeFolder(user_runtime_root, uid, nullptr);
}

void OpenMissingStandardDescriptors() {
  // One call asks about all three: a closed one comes back POLLNVAL.
  struct pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  const bool asked = ::poll(standard, 3, 0) >= 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const bool closed = asked ? (standard[fd].revents & POLLNVAL) != 0
                              : ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed) continue;
    // The lowest free number is taken, and every lower one is open by now: this is fd.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

PosixHost::PosixHost(PosixHostConfig config)
    : config_(std::move(config)), main_bundle_(MainBundleFolder(config_.executable_path)) {
  // The bundle's Contents folder, whose Resources the run resolves first.
  if (!config_.executable_path.empty() && config_.executable_path.front() == '/' &&
      config_.executable_path == config_.resolved_executable_path) {
    const std::string folder = ParentFolder(config_.executable_path);
    RememberResolved(ParentFolder(folder));
    RememberResolved(folder);
  }
}

PosixHost::~PosixHost() = default;

// ---- Bundles ----

std::optional<Url> PosixHost::CFBundleCopyResourcesDirectoryURL(const Bundle& bundle) {
  if (bundle.folder().empty()) return std::nullopt;
  const std::string contents = ContentsFolder(bundle);
  if (contents == bundle.folder()) return Url{bundle.folder()};
  return Url{contents + "/Resources"};
}

BundleRef PosixHost::CFBundleCreate(const Url& url) {
  if (!IsFolder(url.path)) return nullptr;
  return std::make_unique<Bundle>(url.path);
}

std::optional<Url> PosixHost::CFBundleCopyBundleURL(const Bundle& bundle) {
  if (bundle.folder().empty()) return std::nullopt;
  return Url{bundle.folder()};
}

std::optional<Url> PosixHost::CFBundleCopyBuiltInPlugInsURL(const Bundle& bundle) {
  if (bundle.folder().empty()) return std::nullopt;
  return Url{ContentsFolder(bundle) + "/PlugIns"};
}

const plist::Value* PosixHost::CFBundleGetValueForInfoDictionaryKey(Bundle& bundle,
                                                                    std::string_view key) {
  if (!bundle.info_loaded_) {
    bundle.info_loaded_ = true;
    bundle.info_ = ReadPropertyListFile(*this, ContentsFolder(bundle) + "/Info.plist",
                                        ReadPolicy{});
  }
  return bundle.info_ ? bundle.info_->Find(key) : nullptr;
}

// ---- URLs, references, paths ----

bool PosixHost::CFURLGetFSRef(const Url& url, FSRef* ref) {
  return FSPathMakeRef(url.path, ref) == noErr;
}

OSStatus PosixHost::FSRefMakePath(const FSRef& ref, std::string* path,
                                  std::size_t max_path_size) {
  if (ref.path.size() + 1 > max_path_size) return pathTooLongErr;
  *path = ref.path;
  return noErr;
}

OSStatus PosixHost::FSPathMakeRef(const std::string& path, FSRef* ref) {
  if (path.empty() || path.find('\0') != std::string::npos) return paramErr;
  // A run resolves a few paths inside its bundle, each an item of one resolved just before (the
  // Resources folder, then the application in it, twice). An item of a resolved path that is no
  // link, nor "." or "..", is resolved as it stands: one lstat instead of a whole resolution
  // (which asks the kernel through this process's /proc folder). Anything else, an error too,
  // takes the whole way.
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string_view item = std::string_view(path).substr(slash + 1);
    const std::string_view parent = std::string_view(path).substr(0, slash);
    struct stat st {};
    if (!item.empty() && item != "." && item != ".." &&
        std::find(resolved_.begin(), resolved_.end(), parent) != resolved_.end() &&
        ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      ref->path = path;
      RememberResolved(path);
      return noErr;
    }
  }
  std::optional<std::string> resolved = os::ResolvedPath(path);
  if (!resolved) return StatusFromErrno(errno);
  RememberResolved(*resolved);
  ref->path = std::move(*resolved);
  return noErr;
}

void PosixHost::RememberResolved(const std::string& path) {
  constexpr std::size_t kKept = 8;  // a run's bundle has a few; the oldest go first
  if (std::find(resolved_.begin(), resolved_.end(), path) != resolved_.end()) return;
  if (resolved_.size() == kKept) resolved_.erase(resolved_.begin());
  resolved_.push_back(path);
}

std::optional<Url> PosixHost::CFURLCreateFromFSRef(const FSRef& ref) { return Url{ref.path}; }

OSErr PosixHost::FSGetCatalogInfo(const FSRef& ref, FSSpec* spec) {
  struct stat st {};
  if (::stat(ref.path.c_str(), &st) != 0) return StatusFromErrno(errno);
  spec->vRefNum = kVolumeRefNum;
  spec->parID = 0;  // the bundle's own folder is not addressed through the catalog
  spec->name = LastComponent(ref.path);
  return noErr;
}

// ---- The catalog: temporary folder and named folders ----

std::int32_t PosixHost::RegisterFolder(std::string path, FileRef dir) {
  const std::int32_t id = next_dir_id_++;
  catalog_[id] = CatalogFolder{std::move(path), std::move(dir)};
  return id;
}

const PosixHost::CatalogFolder* PosixHost::FindCatalogFolder(std::int16_t vrefnum,
                                                             std::int32_t dir_id) const {
  if (vrefnum != kVolumeRefNum) return nullptr;
  const auto it = catalog_.find(dir_id);
  return it == catalog_.end() ? nullptr : &it->second;
}

OSErr PosixHost::FindFolder(std::int16_t domain, OSType folder_type, bool create_folder,
                            std::int16_t* found_vrefnum, std::int32_t* found_dir_id) {
  if (domain != kUserDomain || folder_type != kTemporaryFolderType) return paramErr;
  const TemporaryFolderLookup found = LookUpUserTemporaryFolder(config_, create_folder);
  // Missing but allowed to be made: fnfErr, as for any missing item; refused: no access.
  if (!found.exists) return found.path.empty() ? permErr : fnfErr;
  // Open it without following a link, and judge what was opened: whatever took the folder's
  // place since the lookup passes only if it is as private and as much ours.
  struct stat opened {};
  FileRef dir(::open(found.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return StatusFromErrno(errno);
  if (::fstat(dir.get(), &opened) != 0 || !IsPrivateFolder(opened)) return permErr;
  *found_vrefnum = kVolumeRefNum;
  *found_dir_id = RegisterFolder(found.path, std::move(dir));
  temporary_folder_ = found.path;
  return noErr;
}

std::string PosixHost::FindFolderPath(std::int16_t domain, OSType folder_type) {
  if (domain != kUserDomain || folder_type != kTemporaryFolderType) return {};
  // A run asks after FindFolder found the folder, and pays no second lookup.
  if (!temporary_folder_.empty()) return temporary_folder_;
  return LookUpUserTemporaryFolder(config_, false).path;
}

OSErr PosixHost::FSMakeFSSpec(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                              FSSpec* spec) {
  const CatalogFolder* folder = FindCatalogFolder(vrefnum, dir_id);
  if (folder == nullptr || !folder->dir.valid()) return dirNFErr;
  if (!IsPlainName(name) || name.size() > kMaxFSSpecNameLength) return bdNamErr;
  spec->vRefNum = vrefnum;
  spec->parID = dir_id;
  spec->name = name;
  struct stat st {};
  if (::fstatat(folder->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return StatusFromErrno(errno);
  }
  return noErr;
}

OSErr PosixHost::PBGetCatInfoSync(std::int16_t vrefnum, std::int32_t dir_id,
                                  const std::string& name, std::int32_t* item_dir_id) {
  const CatalogFolder* folder = FindCatalogFolder(vrefnum, dir_id);
  if (folder == nullptr || !folder->dir.valid()) return dirNFErr;
  if (!IsPlainName(name)) return bdNamErr;
  // The lookup does not ask what kind of item it found. An item that is no folder (or a link,
  // which is not followed) still gets an id, but nothing can be read through it; only when the
  // folder cannot be opened is it asked whether the item exists at all.
  FileRef dir(::openat(folder->dir.get(), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() &&
      ::fstatat(folder->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return StatusFromErrno(errno);
  }
  *item_dir_id = RegisterFolder(folder->path + "/" + name, std::move(dir));
  return noErr;
}

OSErr PosixHost::FSpDirCreate(const FSSpec& spec, std::int16_t /*script_tag*/,
                              std::int32_t* created_dir_id) {
  const CatalogFolder* folder = FindCatalogFolder(spec.vRefNum, spec.parID);
  if (folder == nullptr || !folder->dir.valid()) return dirNFErr;
  if (!IsPlainName(spec.name) || spec.name.size() > kMaxFSSpecNameLength) return bdNamErr;
  if (::mkdirat(folder->dir.get(), spec.name.c_str(), 0700) != 0) return StatusFromErrno(errno);
  FileRef dir(::openat(folder->dir.get(), spec.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  *created_dir_id = RegisterFolder(folder->path + "/" + spec.name, std::move(dir));
  return noErr;
}

// ---- Small files ----

OSErr PosixHost::FSpOpenDF(const FSSpec& spec, std::int8_t permission, FileRef* ref) {
  if (permission != fsRdPerm) return permErr;  // the launcher only ever reads
  const CatalogFolder* folder = FindCatalogFolder(spec.vRefNum, spec.parID);
  if (folder == nullptr || !folder->dir.valid()) return dirNFErr;
  if (!IsPlainName(spec.name)) return bdNamErr;
  // Only a regular file is opened: a FIFO would block and a device might act on the open.
  struct stat before {};
  if (::fstatat(folder->dir.get(), spec.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return StatusFromErrno(errno);
  }
  if (!S_ISREG(before.st_mode)) return permErr;
  FileRef file(::openat(folder->dir.get(), spec.name.c_str(),
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return StatusFromErrno(errno);
  struct stat after {};
  if (::fstat(file.get(), &after) != 0 || !S_ISREG(after.st_mode) || !SameFile(before, after)) {
    return permErr;
  }
  *ref = std::move(file);
  return noErr;
}

OSErr PosixHost::FSRead(const FileRef& ref, std::int32_t* count, void* buffer) {
  if (!ref.valid() || *count < 0) return paramErr;
  auto* out = static_cast<char*>(buffer);
  std::int32_t done = 0;
  while (done < *count) {
    const ssize_t n = ::read(ref.get(), out + done, static_cast<std::size_t>(*count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *count = done;
      return StatusFromErrno(errno);
    }
    if (n == 0) break;
    done += static_cast<std::int32_t>(n);
  }
  const bool short_read = done < *count;
  *count = done;
  return short_read ? eofErr : noErr;
}

OSErr PosixHost::FSClose(FileRef& ref) {
  ref.reset();
  return noErr;
}

std::optional<FileTime> PosixHost::GetForkModificationTime(const FileRef& ref) {
  struct stat st {};
  if (!ref.valid() || ::fstat(ref.get(), &st) != 0) return std::nullopt;
#ifdef __APPLE__
  const struct timespec& modified = st.st_mtimespec;
#else
  const struct timespec& modified = st.st_mtim;
#endif
  return static_cast<FileTime>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
}

// ---- Taking turns ----

FileRef PosixHost::LockFolder(const FSSpec& folder_content, std::uint32_t max_wait_ms) {
  const CatalogFolder* folder = FindCatalogFolder(folder_content.vRefNum, folder_content.parID);
  if (folder == nullptr || !folder->dir.valid()) return FileRef();
  // An opening of its own: the lock belongs to it and ends when the caller closes it. It is
  // closed on exec, so no started program holds the lock.
  FileRef dir(::openat(folder->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return FileRef();
  // Polled rather than blocked on, so that the wait has a bound without a timer signal.
  constexpr long kRetryMs = 20;
  const std::int64_t deadline =
      GetSteadyNanoseconds() + static_cast<std::int64_t>(max_wait_ms) * 1000000;
  for (;;) {
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) == 0) return dir;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || GetSteadyNanoseconds() >= deadline) return FileRef();
    struct timespec rest {0, kRetryMs * 1000000L};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }
}

// ---- Processes ----

OSStatus PosixHost::GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) {
  // Zero and negative ids name process groups or every process to kill(); they never get there.
  if (pid <= 0) return procNotFound;
  // Asked just after the run's own check of the same id, mostly: that process is asked again
  // through the view the check held, which is cheaper than a whole check and cannot be another
  // process that took the id meanwhile.
  if (pid == held_pid_ && held_.valid()) {
    if (!os::StillRuns(held_)) return procNotFound;
  } else if (os::CheckProcess(pid, std::nullopt, {}) != ProcessCheck::kRunning) {
    return procNotFound;
  }
  psn->pid = pid;
  return noErr;
}

ProcessCheck PosixHost::CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                                     const std::vector<std::string>& programs) {
  FileRef held;
  const ProcessCheck check = os::CheckProcess(pid, recorded, programs, &held);
  held_pid_ = held.valid() ? pid : 0;
  held_ = std::move(held);
  return check;
}

std::optional<ProcessStart> PosixHost::GetProcessStart(std::int32_t pid) {
  return os::GetProcessStart(pid);
}

// ---- Idle wait and clocks ----

bool PosixHost::WaitNextEvent(EventMask /*mask*/, std::uint32_t sleep_ticks, FileWatch* watch) {
  const int timeout_ms = static_cast<int>(std::min<std::uint32_t>(sleep_ticks, 60u * 60u) *
                                          1000u / 60u);
  if (watch != nullptr) return watch->Wait(timeout_ms);
  struct timespec rest {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  return false;
}

std::unique_ptr<FileWatch> PosixHost::WatchFile(const FSSpec& file) {
  const CatalogFolder* folder = FindCatalogFolder(file.vRefNum, file.parID);
  if (folder == nullptr || !folder->dir.valid() || !IsPlainName(file.name)) return nullptr;
  return os::WatchFile(folder->path, file.name);
}

DateTimeRec LocalDateTimeOf(std::time_t t) {
  struct tm local {};
  ::localtime_r(&t, &local);
  DateTimeRec date;
  date.year = local.tm_year + 1900;
  date.month = static_cast<std::int16_t>(local.tm_mon + 1);
  date.day = static_cast<std::int16_t>(local.tm_mday);
  date.hour = static_cast<std::int16_t>(local.tm_hour);
  date.minute = static_cast<std::int16_t>(local.tm_min);
  date.second = static_cast<std::int16_t>(std::min(local.tm_sec, 59));
  return date;
}

void PosixHost::GetTime(DateTimeRec* now) { *now = LocalDateTimeOf(std::time(nullptr)); }

std::int64_t PosixHost::GetSteadyNanoseconds() {
  return SteadyNanoseconds();
}

// ---- Folder listing and whole files ----

std::optional<std::vector<std::string>> PosixHost::scandir(const std::string& folder) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  // The names go into one buffer and are sorted as views of it, and only then become strings:
  // sorting the strings themselves moves a heap string per swap, a third of a database's reading.
  std::string buffer;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset and length in buffer
  errno = 0;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::size_t length = std::strlen(entry->d_name);
    spans.emplace_back(buffer.size(), length);
    buffer.append(entry->d_name, length);
  }
  if (errno != 0) return std::nullopt;
  std::vector<std::string_view> views;
  views.reserve(spans.size());
  for (const auto& [offset, length] : spans) views.emplace_back(buffer.data() + offset, length);
  // Views compare as unsigned bytes, the shorter first, as std::string does: the order of
  // alphasort in the C locale, never the collation of whatever locale the environment names.
  std::sort(views.begin(), views.end());
  std::vector<std::string> names;
  names.reserve(views.size());
  for (const std::string_view name : views) names.emplace_back(name);
  return names;
}

namespace {

FileReadFailure OpenFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return FileReadFailure::kMissing;
    case ELOOP:  // a symbolic link where the policy follows none
    case ENXIO:  // a socket
      return FileReadFailure::kNotRegular;
    default:
      return FileReadFailure::kUnreadable;
  }
}

// Reads the file at `path`, taken relative to the open folder `folder` (or AT_FDCWD), into
// `bytes`, whose room is reused. False when it cannot be read so (then `bytes` holds nothing of
// use). `first_read`, when given, is scratch for a first read before any stat (see below).
bool ReadFileAt(int folder, const char* path, const ReadPolicy& policy, std::string& bytes,
                FileReadFailure* why, std::string* first_read = nullptr) {
  const auto fail = [why](FileReadFailure failure) {
    if (why) *why = failure;
    return false;
  };
  // Open first, then judge what was opened by its descriptor: one lookup of the path, and no gap
  // between a look and the open. Opening is harmless for what an ordinary user can put in our
  // way: a FIFO opens at once without blocking and is refused by fstat (or, read first, gives
  // what its writer wrote), a socket does not open (ENXIO), a terminal never becomes ours
  // (O_NOCTTY), and a symbolic link is not followed. Only a device node can act on being
  // opened, and only a privileged user can make one (mknod), who has no need of us to open it.
  // Where the policy follows links, a link's target is still looked at before it is opened, so
  // not even a link leads us to open a device.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  FileRef file(::openat(folder, path, kFlags | O_NOFOLLOW));
  int error = errno;
  struct stat target {};
  bool through_link = false;
  if (!file.valid() && error == ELOOP && policy.follow_symlink) {
    if (::fstatat(folder, path, &target, 0) != 0) return fail(FileReadFailure::kMissing);
    if (!S_ISREG(target.st_mode)) return fail(FileReadFailure::kNotRegular);
    file = FileRef(::openat(folder, path, kFlags));
    error = errno;
    through_link = true;
  }
  if (!file.valid()) return fail(OpenFailure(error));
  // A first read into scratch room, where the caller gives one and nothing but the descriptor
  // is to be judged. A read of a regular file returns less than it asked for only at the file's
  // end or when a signal interrupts it, and this process catches none: a file that fits is whole
  // without a stat, which for a database of small files is a quarter of its system calls. The
  // stat below judges every other outcome: an empty read (an empty file, a FIFO without a
  // writer), a full room (a large file, or a device that gives bytes without end) and a failed
  // one (a folder). What it cannot tell from a file is a FIFO whose writer has already written,
  // or a device that gives a few bytes: their bytes are taken as a file's, the same bytes their
  // owner could have written into a file in their place.
  std::size_t done = 0;
  if (first_read != nullptr && !through_link && !policy.require_owner_self_or_root) {
    ssize_t n;
    do {
      n = ::read(file.get(), first_read->data(), first_read->size());
    } while (n < 0 && errno == EINTR);
    if (n > 0 && static_cast<std::size_t>(n) < first_read->size() &&
        static_cast<std::size_t>(n) <= policy.max_bytes) {
      bytes.assign(first_read->data(), static_cast<std::size_t>(n));
      if (why) *why = FileReadFailure::kNone;
      return true;
    }
    if (n > 0) done = static_cast<std::size_t>(n);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(FileReadFailure::kUnreadable);
  if (!S_ISREG(st.st_mode) || (through_link && !SameFile(target, st))) {
    return fail(FileReadFailure::kNotRegular);
  }
  if (policy.require_owner_self_or_root && st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fail(FileReadFailure::kNotOurs);
  }
  if (static_cast<std::uint64_t>(st.st_size) > policy.max_bytes || done > policy.max_bytes) {
    return fail(FileReadFailure::kTooLarge);
  }
  // Room for one byte more than the file holds: a read that stops short at exactly its size has
  // reached the end, so one read does. A file that grew meanwhile (or one that states no size,
  // as under /proc) fills the room and is read on until the end, and no further than the bound.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  bytes.assign(std::max(size, done) + 1, '\0');
  if (done > 0) std::memcpy(&bytes[0], first_read->data(), done);
  for (;;) {
    if (done == bytes.size()) bytes.resize(std::min(bytes.size() * 2 + 512, policy.max_bytes + 1));
    const ssize_t n = ::read(file.get(), &bytes[done], bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(FileReadFailure::kUnreadable);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (done > policy.max_bytes) return fail(FileReadFailure::kTooLarge);
    if (done == size) break;
  }
  bytes.resize(done);
  if (why) *why = FileReadFailure::kNone;
  return true;
}

}  // namespace

std::optional<std::string> PosixHost::ReadWholeFile(const std::string& path,
                                                    const ReadPolicy& policy,
                                                    FileReadFailure* why) {
  std::string bytes;
  if (!ReadFileAt(AT_FDCWD, path.c_str(), policy, bytes, why)) return std::nullopt;
  return bytes;
}

void PosixHost::ReadFilesInFolder(const std::string& folder,
                                  const std::vector<std::string>& names, const ReadPolicy& policy,
                                  const FileBytesHandler& each) {
  // The folder is reached as a path would reach it, links included; its files are then looked
  // up in it alone.
  const FileRef dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    Host::ReadFilesInFolder(folder, names, policy, each);
    return;
  }
  // One buffer for every file, handed over for the call only: a database's files are small and
  // many, and an allocation and a free for each cost more than reading it. Most fit the room of
  // the first read whole.
  std::optional<std::string> bytes(std::in_place);
  std::string first_read(kFolderFirstReadRoom, '\0');
  const std::optional<std::string> none;
  for (std::size_t i = 0; i < names.size(); ++i) {
    FileReadFailure why = FileReadFailure::kNone;
    const bool read =
        ReadFileAt(dir.get(), names[i].c_str(), policy, *bytes, &why, &first_read);
    each(i, read ? bytes : none, why);
  }
}

// ---- Starting a program ----

bool PosixHost::StartBackgroundProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  // Made before the fork: the program's own process only execs.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // A double fork: the intermediate child, in a session of its own and in the clean state every
  // child starts in, forks the program, which inherits that state, and ends at once. The program
  // is then nobody's child here, so it outlives the launcher and never lingers as its zombie, and
  // a terminal hang-up of the launcher's session does not reach it.
  ChildSetup setup;
  setup.grouping = ChildSetup::Grouping::kOwnSession;
  setup.input_from_null = true;
  const BoundedChildRun run = RunChild(
      setup,
      [&](int) {
        const pid_t program = ::fork();
        if (program == 0) {
          ::execv(args[0], args.data());
          ::_exit(127);
        }
        return program < 0 ? 1 : 0;
      },
      SteadyNanoseconds() + kIntermediateChildBoundNs);
  return run.end != BoundedChildRun::End::kNotStarted;
}

}  // namespace psl

// The host seam: every operation the launcher's logic needs of the operating system, under the
// names, argument order and status results of the original platform. The logic takes a Host&
// and calls nothing else of the system, so tests can hand it a fake clock, a scratch folder or a
// fake process table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plist/plist.h"
#include "platform/status.h"

namespace psl {

// The system folder into which the event component drops push-scan event files.
#ifdef __APPLE__
inline constexpr const char gTempPath[] = "/private/tmp";
#else
inline constexpr const char gTempPath[] = "/tmp";
#endif

// A file URL. The host's URLs here only ever name local items.
struct Url {
  std::string path;
};

// A reference to an item that existed when the reference was made: its path with every
// symbolic link resolved.
struct FSRef {
  std::string path;
};

// Addresses one item: a volume, the directory id of the folder that holds it, and its name.
inline constexpr std::size_t kMaxFSSpecNameLength = 63;
struct FSSpec {
  std::int16_t vRefNum = 0;
  std::int32_t parID = 0;
  std::string name;  // at most kMaxFSSpecNameLength bytes
};

// A bundle folder and, once asked for, its Info.plist.
class Bundle {
 public:
  explicit Bundle(std::string folder) : folder_(std::move(folder)) {}
  const std::string& folder() const { return folder_; }

 private:
  friend class PosixHost;
  std::string folder_;
  bool info_loaded_ = false;
  std::optional<plist::Value> info_;
};
using BundleRef = std::unique_ptr<Bundle>;  // what a create call gives; the caller owns it

// An open data fork, closed when its owner goes.
class FileRef {
 public:
  FileRef() = default;
  explicit FileRef(int fd) : fd_(fd) {}
  FileRef(FileRef&& other) noexcept : fd_(other.release()) {}
  FileRef& operator=(FileRef&& other) noexcept;
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
  ~FileRef() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct ProcessSerialNumber {
  std::int32_t pid = 0;
};

// Local wall-clock date and time to the second.
struct DateTimeRec {
  std::int32_t year = 0;  // e.g. 2008
  std::int16_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

using EventMask = std::uint16_t;
inline constexpr EventMask highLevelEventMask = 0x400;

using OSType = std::uint32_t;
inline constexpr std::int16_t kUserDomain = -32763;
inline constexpr OSType kTemporaryFolderType = 0x74656d70;  // 'temp'
inline constexpr bool kCreateFolder = true;
inline constexpr std::int16_t smSystemScript = -1;
inline constexpr std::int8_t fsRdPerm = 1;

// How a whole file is read: at most max_bytes (a larger file is not read at all), never by
// following a final symbolic link when follow_symlink is false, and only from a regular file.
struct ReadPolicy {
  std::size_t max_bytes = 1 << 20;
  bool follow_symlink = true;
  bool require_owner_self_or_root = false;
};

// Why a file gave no value: the reason that an event or device file was passed over.
enum class FileReadFailure {
  kNone,
  kMissing,        // no such file, or it could not be looked at
  kNotRegular,     // a folder, FIFO, device or socket, or a symbolic link where none may be
  kNotOurs,        // owned by another user than the current one or root
  kTooLarge,       // over the policy's bound
  kUnreadable,     // open or read failed
  kNotUTF8,        // not valid UTF-8 text
  kNotPropertyList,
};
// A short phrase for the failure, e.g. "too large".
const char* Describe(FileReadFailure failure);

// Whether a process id names a running instance that could have recorded itself in a file, and
// if not, why not. Process ids are reused and, on Linux, share their number space with thread
// ids, so a stale record can name anything.
enum class ProcessCheck {
  kRunning,            // a live process of the current user, running since before the record
  kRunsTheProgram,     // a live process of the current user that runs one of the instance's
                       // programs; when it started is not compared, so no clock step rejects it
  kNoId,               // 0: nothing recorded
  kNoSuchProcess,      // no process has the id (a negative id never names one)
  kThread,             // the id names a thread of some process, not the process itself
  kZombie,             // the process has ended and waits to be reaped
  kOtherUser,          // the process belongs to another user
  kStartedAfterWrite,  // the process started after the record was written, so it did not write it
  kRecordedStart,      // a live process of the current user whose start (clock ticks since boot,
                       // and the boot) is the one recorded beside the id: exactly the instance
  kNotRecordedStart,   // a process whose start is not the one recorded beside the id: the id
                       // was reused
};
// A short phrase for the answer, e.g. "a thread, not a process".
const char* Describe(ProcessCheck check);
// Whether the answer names the instance, by either rule.
inline bool IsInstance(ProcessCheck check) {
  return check == ProcessCheck::kRunning || check == ProcessCheck::kRunsTheProgram ||
         check == ProcessCheck::kRecordedStart;
}

// When a process started, in a form no clock step changes: clock ticks since boot, and the id
// of that boot. Two processes with the same id and the same start are one process.
struct ProcessStart {
  std::uint64_t ticks = 0;
  std::string boot_id;
  bool operator==(const ProcessStart& o) const { return ticks == o.ticks && boot_id == o.boot_id; }
};

// A file's last change on the wall clock, in nanoseconds since the Unix epoch.
using FileTime = std::int64_t;

// Changes of one file, watched on behalf of an idle wait that is to wake when the file changes.
class FileWatch {
 public:
  virtual ~FileWatch() = default;
  // Waits at most timeout_ms for the file to be written or replaced; true when it was. Changes
  // of other items in the same folder do not end the wait. Only the thread that made the watch
  // waits on it.
  virtual bool Wait(int timeout_ms) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // The folder into which push-scan event files are dropped (gTempPath on a real host).
  virtual const std::string& EventFolder() = 0;

  // Own bundle, its Resources folder. The main bundle belongs to the host.
  virtual const Bundle& CFBundleGetMainBundle() = 0;
  virtual std::optional<Url> CFBundleCopyResourcesDirectoryURL(const Bundle& bundle) = 0;

  // Bundle of a folder, its URL, plug-ins folder, Info value. None on failure.
  virtual BundleRef CFBundleCreate(const Url& url) = 0;
  virtual std::optional<Url> CFBundleCopyBundleURL(const Bundle& bundle) = 0;
  virtual std::optional<Url> CFBundleCopyBuiltInPlugInsURL(const Bundle& bundle) = 0;
  // The value belongs to the bundle and lives as long as it does.
  virtual const plist::Value* CFBundleGetValueForInfoDictionaryKey(Bundle& bundle,
                                                                    std::string_view key) = 0;

  // URL, file reference, path, FSSpec. Making a reference tests existence.
  virtual bool CFURLGetFSRef(const Url& url, FSRef* ref) = 0;
  // The path, if it fits max_path_size bytes with its terminating zero; else an error.
  virtual OSStatus FSRefMakePath(const FSRef& ref, std::string* path,
                                 std::size_t max_path_size) = 0;
  virtual OSStatus FSPathMakeRef(const std::string& path, FSRef* ref) = 0;
  virtual std::optional<Url> CFURLCreateFromFSRef(const FSRef& ref) = 0;
  // Only the FSSpec (its name) is given: the item's own name, with links resolved.
  virtual OSErr FSGetCatalogInfo(const FSRef& ref, FSSpec* spec) = 0;

  // Temporary folder and named folders. A folder that is missing gives fnfErr unless it was to be
  // created; one that may not be used gives another error.
  virtual OSErr FindFolder(std::int16_t domain, OSType folder_type, bool create_folder,
                           std::int16_t* found_vrefnum, std::int32_t* found_dir_id) = 0;
  // The path of the folder FindFolder finds for the same arguments, also where it is missing
  // and a run would make it; empty where it is refused. For telling the user where things are.
  virtual std::string FindFolderPath(std::int16_t domain, OSType folder_type) = 0;
  // noErr when the item exists, fnfErr when it does not (the FSSpec is made all the same).
  virtual OSErr FSMakeFSSpec(std::int16_t vrefnum, std::int32_t dir_id, const std::string& name,
                             FSSpec* spec) = 0;
  // Looks an item up by name in a folder and gives its directory id; it is not asked
  // whether the item is a folder.
  virtual OSErr PBGetCatInfoSync(std::int16_t vrefnum, std::int32_t dir_id,
                                 const std::string& name, std::int32_t* item_dir_id) = 0;
  virtual OSErr FSpDirCreate(const FSSpec& spec, std::int16_t script_tag,
                             std::int32_t* created_dir_id) = 0;

  // Read a small file. A short read leaves the rest of the buffer unchanged.
  virtual OSErr FSpOpenDF(const FSSpec& spec, std::int8_t permission, FileRef* ref) = 0;
  virtual OSErr FSRead(const FileRef& ref, std::int32_t* count, void* buffer) = 0;
  virtual OSErr FSClose(FileRef& ref) = 0;
  // When the open file was last changed.
  virtual std::optional<FileTime> GetForkModificationTime(const FileRef& ref) = 0;

  // Makes runs for one folder take turns: waits at most max_wait_ms for an exclusive lock of
  // the folder that folder_content points inside (OpenFolder's result) and gives the open
  // folder that holds it; the lock ends when that goes. Invalid when the wait ran out or the
  // folder cannot be locked. The lock creates and changes no file, and no started program
  // inherits it.
  virtual FileRef LockFolder(const FSSpec& folder_content, std::uint32_t max_wait_ms) = 0;

  // The live process of ours with that id (bringing it to the front is the activation's, handed
  // to the launch sequence beside the host: instance/activation.h).
  virtual OSStatus GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) = 0;
  // What process `pid` is, as the instance recorded in a file last changed at `recorded`
  // (none: the time is unknown and not compared). A process that started after the record but
  // whose executable is one of `programs` (absolute paths, links resolved) runs the program.
  virtual ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                                    const std::vector<std::string>& programs) = 0;
  // When process `pid` started; none when it has ended or the system does not tell.
  virtual std::optional<ProcessStart> GetProcessStart(std::int32_t /*pid*/) { return std::nullopt; }

  // Idle wait: returns within sleep_ticks sixtieths of a second, earlier when an event of the
  // mask arrives (it is dropped) or when the watched file changes (watch may be null). True
  // when the wait ended early.
  virtual bool WaitNextEvent(EventMask mask, std::uint32_t sleep_ticks, FileWatch* watch) = 0;
  // A watch for changes of the file that `file` names; none when the host cannot watch it.
  virtual std::unique_ptr<FileWatch> WatchFile(const FSSpec& file) = 0;

  // Clocks: the local date and time, and nanoseconds of a steady clock that no change of the
  // wall clock moves.
  virtual void GetTime(DateTimeRec* now) = 0;
  virtual std::int64_t GetSteadyNanoseconds() = 0;

  // Folder listing: every entry, "." and ".." included, in ascending byte order of names.
  virtual std::optional<std::vector<std::string>> scandir(const std::string& folder) = 0;

  // The whole of a file as bytes, under the policy. None when it cannot be read so; then *why,
  // when given, says which check failed.
  virtual std::optional<std::string> ReadWholeFile(const std::string& path,
                                                   const ReadPolicy& policy,
                                                   FileReadFailure* why) = 0;

  // Reads files of one folder by name, each as ReadWholeFile reads the folder's path followed by
  // the name, and hands each file's bytes (none when it cannot be read so) to `each` with the
  // name's index and, for none, the check that failed, in the order given. The default reads
  // each by its whole path; a host may open the folder once and each file relative to it, which
  // spares one lookup of the path per file. The bytes are `each`'s to read during the call only:
  // a host may reuse their room for the next file.
  using FileBytesHandler = std::function<void(
      std::size_t index, const std::optional<std::string>& bytes, FileReadFailure why)>;
  virtual void ReadFilesInFolder(const std::string& folder, const std::vector<std::string>& names,
                                 const ReadPolicy& policy, const FileBytesHandler& each);

  // Starts the file at argv[0] with argv as a new background process that outlives the
  // launcher. False when the start could not be made.
  virtual bool StartBackgroundProcess(const std::vector<std::string>& argv) = 0;
};

// File as text: reads the whole file and decodes it as UTF-8 (a leading byte-order mark dropped).
std::optional<std::string> ReadUTF8TextFile(Host& host, const std::string& path,
                                            const ReadPolicy& policy,
                                            FileReadFailure* why = nullptr);

// A file's bytes as a property list: decoded as UTF-8 and parsed. None when they give no value;
// then *why, when given, says which step failed.
std::optional<plist::Value> PropertyListOfFileBytes(std::string_view bytes,
                                                    FileReadFailure* why = nullptr);

// File as text, property list: reads the whole file, decodes it as UTF-8 and parses it.
std::optional<plist::Value> ReadPropertyListFile(Host& host, const std::string& path,
                                                 const ReadPolicy& policy,
                                                 FileReadFailure* why = nullptr);

}  // namespace psl

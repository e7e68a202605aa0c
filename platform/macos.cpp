// macOS: the executable's path from dyld, the process table from libproc, descriptors closed one
// by one, and file changes from kqueue. (The Linux build uses linux.cpp instead.) This file is
// not built or tested on Linux; see the README.
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <sys/proc.h>  // SZOMB
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "platform/host.h"
#include "platform/os.h"

namespace psl::os {

std::optional<std::string> ExecutablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(&raw[0], &size) != 0) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(raw.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::string> ResolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::string> SystemUserTemporaryFolder() {
  char path[PATH_MAX];
  const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, path, sizeof path);
  if (n == 0 || n > sizeof path) return std::nullopt;
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

std::optional<std::string> ProcessName(std::int32_t pid) {
  char name[2 * MAXCOMLEN + 1] = {};
  if (pid <= 0 || ::proc_name(pid, name, sizeof name) <= 0) return std::nullopt;
  return std::string(name);
}

ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                          const std::vector<std::string>& programs) {
  if (pid == 0) return ProcessCheck::kNoId;
  if (pid < 0) return ProcessCheck::kNoSuchProcess;
  // Thread ids are not process ids here, so every id the table knows is a process.
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) {
    return ProcessCheck::kNoSuchProcess;
  }
  if (info.pbi_status == SZOMB) return ProcessCheck::kZombie;
  if (info.pbi_ruid != ::getuid() || info.pbi_uid != ::getuid() || info.pbi_svuid != ::getuid()) {
    return ProcessCheck::kOtherUser;
  }
  // The start is on the wall clock, like the file's time; a second of slack for their grain.
  const std::int64_t started = static_cast<std::int64_t>(info.pbi_start_tvsec) * 1000000000 +
                               static_cast<std::int64_t>(info.pbi_start_tvusec) * 1000;
  if (!recorded || started <= *recorded + 1000000000) return ProcessCheck::kRunning;
  // A stepped wall clock moves the start, not the program the process runs.
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int n = ::proc_pidpath(pid, path, sizeof path);
  if (n > 0 && std::find(programs.begin(), programs.end(), std::string(path, n)) != programs.end()) {
    return ProcessCheck::kRunsTheProgram;
  }
  return ProcessCheck::kStartedAfterWrite;
}

// The start is kept on the wall clock only; without a clock-free start there is no exact
// identity, and the time rule applies.
std::optional<ProcessStart> GetProcessStart(std::int32_t) { return std::nullopt; }

void CloseDescriptorsFrom(int lowest) {
  const int max = ::getdtablesize();
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

namespace {

// After a change of some other item of the folder, the watch rests this long before it looks
// again, so that a busy folder costs a few wake-ups a second.
constexpr int kRestAfterOtherChangeMs = 100;

// kqueue tells that the folder changed, not which item: the file's identity and time, looked at
// through the folder, tell whether it was the watched one.
class KqueueFileWatch : public FileWatch {
 public:
  KqueueFileWatch(FileRef queue, FileRef folder, std::string name)
      : queue_(std::move(queue)), folder_(std::move(folder)), name_(std::move(name)) {
    last_ = Look();
  }

  bool Wait(int timeout_ms) override {
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      struct timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long spent =
          (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      const long left = timeout_ms - spent;
      if (left <= 0) return false;
      struct timespec timeout {left / 1000, (left % 1000) * 1000000L};
      struct kevent event {};
      const int n = ::kevent(queue_.get(), nullptr, 0, &event, 1, &timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      const std::string seen = Look();
      if (seen != last_) {
        last_ = seen;
        return true;
      }
      ::usleep(static_cast<useconds_t>(std::min<long>(left, kRestAfterOtherChangeMs)) * 1000);
    }
  }

 private:
  std::string Look() const {
    struct stat st {};
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtimespec.tv_sec) + "." +
           std::to_string(st.st_mtimespec.tv_nsec) + ":" + std::to_string(st.st_size);
  }

  FileRef queue_;
  FileRef folder_;
  std::string name_;
  std::string last_;
};

}  // namespace

std::unique_ptr<FileWatch> WatchFile(const std::string& folder_path, const std::string& name) {
  FileRef queue(::kqueue());
  FileRef folder(::open(folder_path.c_str(), O_EVTONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!queue.valid() || !folder.valid()) return nullptr;
  struct kevent change {};
  // A write to the folder: a file created in it or renamed into it.
  EV_SET(&change, folder.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | NOTE_EXTEND, 0,
         nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return nullptr;
  return std::make_unique<KqueueFileWatch>(std::move(queue), std::move(folder), name);
}

void MapTouchedCodePagesOnly() {}

}  // namespace psl::os

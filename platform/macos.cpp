// macOS: the executable's path from dyld, the process table from libproc, descriptors closed one
// by one, and folder changes from kqueue. (The Linux build uses linux.cpp instead.)
#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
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

std::optional<std::string> SystemUserTemporaryFolder() {
  char path[PATH_MAX];
  const std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, path, sizeof path);
  if (n == 0 || n > sizeof path) return std::nullopt;
  std::string folder(path);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool IsLiveProcessOfCurrentUser(std::int32_t pid) {
  if (pid <= 0) return false;
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return false;
  return info.pbi_status != SZOMB && info.pbi_ruid == ::getuid();
}

void CloseDescriptorsFrom(int lowest) {
  const int max = ::getdtablesize();
  for (int fd = lowest; fd < max; ++fd) ::close(fd);
}

namespace {

class KqueueWatcher : public FolderWatcher {
 public:
  KqueueWatcher(FileRef queue, FileRef folder) : queue_(std::move(queue)), folder_(std::move(folder)) {}

  bool Wait(int timeout_ms) override {
    struct timespec timeout {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    struct kevent event {};
    int n = 0;
    do {
      n = ::kevent(queue_.get(), nullptr, 0, &event, 1, &timeout);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

 private:
  FileRef queue_;
  FileRef folder_;
};

}  // namespace

std::unique_ptr<FolderWatcher> WatchFolder(const std::string& path) {
  FileRef queue(::kqueue());
  FileRef folder(::open(path.c_str(), O_EVTONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!queue.valid() || !folder.valid()) return nullptr;
  struct kevent change {};
  // A write to the folder: a file created in it or renamed into it.
  EV_SET(&change, folder.get(), EVFILT_VNODE, EV_ADD | EV_CLEAR, NOTE_WRITE | NOTE_EXTEND, 0,
         nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return nullptr;
  return std::make_unique<KqueueWatcher>(std::move(queue), std::move(folder));
}

}  // namespace psl::os

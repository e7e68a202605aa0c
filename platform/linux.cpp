// Linux: the executable's path and the process table from /proc, descriptors closed with
// close_range, and folder changes from inotify.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/host.h"
#include "platform/os.h"

namespace psl::os {

std::optional<std::string> ExecutablePath() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", &path[0], path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::optional<std::string> SystemUserTemporaryFolder() { return std::nullopt; }

bool IsLiveProcessOfCurrentUser(std::int32_t pid) {
  if (pid <= 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  bool live = false;
  bool ours = false;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      const std::size_t at = line.find_first_not_of(" \t", 6);
      // Z is a zombie and X a process being torn down: neither runs any more.
      live = at != std::string::npos && line[at] != 'Z' && line[at] != 'X';
    } else if (line.rfind("Uid:", 0) == 0) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(line.c_str() + 4, &end, 10);
      ours = end != line.c_str() + 4 && uid == ::getuid();
    }
  }
  return live && ours;
}

void CloseDescriptorsFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = lowest; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

namespace {

class InotifyWatcher : public FolderWatcher {
 public:
  explicit InotifyWatcher(FileRef fd) : fd_(std::move(fd)) {}

  bool Wait(int timeout_ms) override {
    struct pollfd p {fd_.get(), POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    alignas(struct inotify_event) char buffer[4096];
    while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
    }
    return true;
  }

 private:
  FileRef fd_;
};

}  // namespace

std::unique_ptr<FolderWatcher> WatchFolder(const std::string& path) {
  FileRef fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  // A report comes as a write that is closed, or as a file renamed into place.
  constexpr std::uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY |
                                     IN_ONLYDIR | IN_DONT_FOLLOW;
  if (::inotify_add_watch(fd.get(), path.c_str(), kChanges) < 0) return nullptr;
  return std::make_unique<InotifyWatcher>(std::move(fd));
}

}  // namespace psl::os

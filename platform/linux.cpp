// Linux: the executable's path and the process table from /proc, descriptors closed with
// close_range, and file changes from inotify.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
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

namespace {

// The clocks of a process's start and of a file's last change tick coarsely (clock ticks, the
// kernel's timer), so a start within this much after the change still counts as before it.
constexpr std::int64_t kClockSlackNs = 1000000000;

std::int64_t Nanoseconds(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// True when the process whose /proc folder is `dir` started more than the slack after
// `recorded`. Its start is counted in clock ticks since boot; the time since then, taken on the
// boot clock, is set against the wall clock to compare with the file's time.
bool StartedAfter(const std::string& dir, FileTime recorded) {
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in parentheses may hold blanks and parentheses: count from the last one.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // Fields 3 to 21, then 22: the start time.
  for (int i = 3; i <= 21 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!(fields >> start_ticks) || ticks_per_second <= 0) return false;
  const auto hz = static_cast<unsigned long long>(ticks_per_second);
  const auto start_since_boot = static_cast<std::int64_t>(
      start_ticks / hz * 1000000000ULL + start_ticks % hz * 1000000000ULL / hz);
  const std::int64_t age = Nanoseconds(CLOCK_BOOTTIME) - start_since_boot;
  const std::int64_t started = Nanoseconds(CLOCK_REALTIME) - age;
  return started > recorded + kClockSlackNs;
}

}  // namespace

ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded) {
  if (pid == 0) return ProcessCheck::kNoId;
  if (pid < 0) return ProcessCheck::kNoSuchProcess;
  // A thread's id has a /proc folder too, though it is not listed: Tgid tells them apart.
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  if (!status) return ProcessCheck::kNoSuchProcess;
  char state = '\0';
  long tgid = -1;
  long uid = -1;
  std::string line;
  const auto number_after = [&line](std::size_t at) {
    char* end = nullptr;
    const long value = std::strtol(line.c_str() + at, &end, 10);
    return end != line.c_str() + at ? value : -1;
  };
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      const std::size_t at = line.find_first_not_of(" \t", 6);
      if (at != std::string::npos) state = line[at];
    } else if (line.rfind("Tgid:", 0) == 0) {
      tgid = number_after(5);
    } else if (line.rfind("Uid:", 0) == 0) {
      uid = number_after(4);  // the real user id comes first
    }
  }
  if (tgid < 0 || uid < 0) return ProcessCheck::kNoSuchProcess;
  if (tgid != pid) return ProcessCheck::kThread;
  // Z is a zombie and X a process being torn down: neither runs any more.
  if (state == 'Z' || state == 'X') return ProcessCheck::kZombie;
  if (static_cast<uid_t>(uid) != ::getuid()) return ProcessCheck::kOtherUser;
  if (recorded && StartedAfter(dir, *recorded)) return ProcessCheck::kStartedAfterWrite;
  return ProcessCheck::kRunning;
}

void CloseDescriptorsFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = lowest; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

namespace {

// After a change of some other item of the folder, the watch rests this long before it looks
// again, so that a folder others write to all the time costs a few wake-ups a second, not one
// per write.
constexpr int kRestAfterOtherChangeMs = 100;

class InotifyFileWatch : public FileWatch {
 public:
  InotifyFileWatch(FileRef fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  bool Wait(int timeout_ms) override {
    const std::int64_t deadline =
        Nanoseconds(CLOCK_MONOTONIC) + static_cast<std::int64_t>(timeout_ms) * 1000000;
    for (;;) {
      const std::int64_t left_ns = deadline - Nanoseconds(CLOCK_MONOTONIC);
      const int left_ms = left_ns > 0 ? static_cast<int>((left_ns + 999999) / 1000000) : 0;
      struct pollfd p {fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, left_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (DrainAndMatch()) return true;
      if (left_ms == 0) return false;
      const int rest_ms = std::min(left_ms, kRestAfterOtherChangeMs);
      struct timespec rest {rest_ms / 1000, (rest_ms % 1000) * 1000000L};
      while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  // Reads every pending event; true when one concerns the watched name (or events were lost,
  // so that it cannot be told).
  bool DrainAndMatch() {
    bool matched = false;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return matched;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) matched = true;
        if (event->len > 0 && name_ == event->name) matched = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
  }

  FileRef fd_;
  std::string name_;
};

}  // namespace

std::unique_ptr<FileWatch> WatchFile(const std::string& folder, const std::string& name) {
  FileRef fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  // The file is written in place and closed, or written aside and renamed into place. The
  // folder is watched, not the file, since a rename replaces the file that a watch would hold.
  constexpr std::uint32_t kChanges = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
  if (::inotify_add_watch(fd.get(), folder.c_str(), kChanges) < 0) return nullptr;
  return std::make_unique<InotifyFileWatch>(std::move(fd), name);
}

}  // namespace psl::os

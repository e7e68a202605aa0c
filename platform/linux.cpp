// Linux: the executable's path and the process table from /proc, descriptors closed with
// close_range, and file changes from dnotify.
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bounded_child.h"
#include "platform/host.h"
#include "platform/os.h"
#include "platform/wake_budget.h"

namespace psl::os {

// Links are read into buffers on the stack: a string of PATH_MAX bytes would be filled with
// zeros first, and a run reads several of them.
std::optional<std::string> ExecutablePath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
  return std::string(path, static_cast<std::size_t>(n));
}

std::optional<std::string> ResolvedPath(const std::string& path) {
  // The kernel names what an O_PATH descriptor reached: three calls, where realpath asks about
  // every component of the path in turn. Without /proc, realpath does it.
  const FileRef item(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!item.valid()) return std::nullopt;
  char resolved[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(item.get());
  const ssize_t n = ::readlink(link.c_str(), resolved, sizeof resolved);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof resolved && resolved[0] == '/') {
    return std::string(resolved, static_cast<std::size_t>(n));
  }
  std::unique_ptr<char, decltype(&std::free)> fallback(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!fallback) return std::nullopt;
  return std::string(fallback.get());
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

// A small file of a process's /proc folder, read with plain system calls: the C++ streams would
// set up their locale first, which costs more than the rest of a launcher run's checks. It is
// read through a buffer on the stack, so that only what was read is copied (a string sized
// ahead would be zero-filled first).
std::optional<std::string> ReadProcFile(int proc_dir, const char* name) {
  constexpr std::size_t kLongest = 65536;  // this much or more is no small file
  const FileRef file(::openat(proc_dir, name, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) >= kLongest) return std::nullopt;
    text.append(chunk, static_cast<std::size_t>(n));
    // Such a file is made whole for each read, so a read that ends a line short of the buffer
    // has given all of it: a further read would only say so.
    if (static_cast<std::size_t>(n) < sizeof chunk && chunk[n - 1] == '\n') break;
  }
  return text;
}

// The number that follows `key` at the start of a line of /proc/PID/status, or -1.
long StatusNumber(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    if (line.substr(0, key.size()) == key) {
      const std::string text(line.substr(key.size()));
      char* stop = nullptr;
      const long value = std::strtol(text.c_str(), &stop, 10);
      return stop != text.c_str() ? value : -1;
    }
    at = end + 1;
  }
  return -1;
}

// The target of a link in a /proc folder ("exe"), or none.
std::optional<std::string> ReadProcLink(int proc_dir, const char* name) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(proc_dir, name, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

// The state letter of /proc/PID/status ("State:\tS (sleeping)"), or '\0'.
char StatusState(std::string_view status) {
  const std::size_t at = status.find("\nState:");
  const std::size_t letter = at == std::string_view::npos
                                 ? std::string_view::npos
                                 : status.find_first_not_of(" \t", at + 7);
  return letter == std::string_view::npos ? '\0' : status[letter];
}

// The start of the process of the /proc folder, in clock ticks since boot (field 22 of stat).
std::optional<unsigned long long> StartTicks(int proc_dir) {
  const std::optional<std::string> stat = ReadProcFile(proc_dir, "stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses: count from the last one.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Field 2 ends at that parenthesis; fields 3 to 21 follow, then 22: the start time.
  const char* at = stat->c_str() + close + 1;
  for (int field = 3; field <= 21; ++field) {
    while (*at == ' ') ++at;
    while (*at != ' ' && *at != '\0') ++at;
  }
  char* end = nullptr;
  const unsigned long long start_ticks = std::strtoull(at, &end, 10);
  if (end == at) return std::nullopt;
  return start_ticks;
}

// The real, effective and saved user ids of /proc/PID/status ("Uid:\tR\tE\tS\tFS"); all three
// must be ours: a set-user-id program run by or for the user is not the user's instance.
bool AllUserIdsAre(std::string_view status, uid_t uid) {
  const std::size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return false;
  const std::string line(status.substr(at + 5, status.find('\n', at + 1) - at - 5));
  const char* p = line.c_str();
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 10);
    if (end == p || static_cast<uid_t>(value) != uid) return false;
    p = end;
  }
  return true;
}

// True when the process of the /proc folder started more than the slack after `recorded`. Its
// start is counted in clock ticks since boot; the time since then, taken on the boot clock, is
// set against the wall clock to compare with the file's time.
bool StartedAfter(int proc_dir, FileTime recorded) {
  const std::optional<unsigned long long> ticks = StartTicks(proc_dir);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || ticks_per_second <= 0) return false;
  const unsigned long long start_ticks = *ticks;
  const auto hz = static_cast<unsigned long long>(ticks_per_second);
  const auto start_since_boot = static_cast<std::int64_t>(
      start_ticks / hz * 1000000000ULL + start_ticks % hz * 1000000000ULL / hz);
  const std::int64_t age = Nanoseconds(CLOCK_BOOTTIME) - start_since_boot;
  const std::int64_t started = Nanoseconds(CLOCK_REALTIME) - age;
  return started > recorded + kClockSlackNs;
}

}  // namespace

ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                          const std::vector<std::string>& programs, FileRef* held) {
  if (pid == 0) return ProcessCheck::kNoId;
  if (pid < 0) return ProcessCheck::kNoSuchProcess;
  // Both files are read through one open /proc folder, so they describe one process even if the
  // id is reused meanwhile (the folder of an ended process reads nothing). A thread's id has a
  // folder too, though it is not listed: Tgid tells them apart.
  const std::string dir = "/proc/" + std::to_string(pid);
  FileRef proc_dir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir.valid()) return ProcessCheck::kNoSuchProcess;
  const std::optional<std::string> status = ReadProcFile(proc_dir.get(), "status");
  if (!status) return ProcessCheck::kNoSuchProcess;
  const long tgid = StatusNumber(*status, "Tgid:");
  const long uid = StatusNumber(*status, "Uid:");  // the real user id comes first
  if (tgid < 0 || uid < 0) return ProcessCheck::kNoSuchProcess;
  if (tgid != pid) return ProcessCheck::kThread;
  // Z is a zombie and X a process being torn down: neither runs any more.
  const char state = StatusState(*status);
  if (state == 'Z' || state == 'X') return ProcessCheck::kZombie;
  const uid_t own = ::getuid();
  if (static_cast<uid_t>(uid) != own || !AllUserIdsAre(*status, own)) {
    return ProcessCheck::kOtherUser;
  }
  // The open folder stays that process's: an ended process's folder reads nothing, even once
  // another process has its id.
  const auto pass = [&](ProcessCheck check) {
    if (held != nullptr) *held = std::move(proc_dir);
    return check;
  };
  if (!recorded || !StartedAfter(proc_dir.get(), *recorded)) return pass(ProcessCheck::kRunning);
  // The start is worked out on the wall clock, which may have been stepped since the record was
  // written; the program the process runs does not depend on any clock.
  if (!programs.empty()) {
    const std::optional<std::string> exe = ReadProcLink(proc_dir.get(), "exe");
    if (exe && std::find(programs.begin(), programs.end(), *exe) != programs.end()) {
      return pass(ProcessCheck::kRunsTheProgram);
    }
  }
  return ProcessCheck::kStartedAfterWrite;
}

bool StillRuns(const FileRef& held) {
  if (!held.valid()) return false;
  const std::optional<std::string> stat = ReadProcFile(held.get(), "stat");
  if (!stat) return false;
  // The state letter follows the command name, which may hold blanks and parentheses.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<ProcessStart> GetProcessStart(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  const FileRef proc_dir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir.valid()) return std::nullopt;
  const std::optional<unsigned long long> ticks = StartTicks(proc_dir.get());
  const FileRef boot(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!ticks || !boot.valid()) return std::nullopt;
  char text[64] = {};
  const ssize_t n = ::read(boot.get(), text, sizeof text - 1);
  if (n <= 0) return std::nullopt;
  std::string boot_id(text, static_cast<std::size_t>(n));
  while (!boot_id.empty() && (boot_id.back() == '\n' || boot_id.back() == ' ')) boot_id.pop_back();
  if (boot_id.empty()) return std::nullopt;
  return ProcessStart{*ticks, boot_id};
}

std::optional<std::string> ProcessName(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid);
  const FileRef proc_dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_dir.valid()) return std::nullopt;
  std::optional<std::string> comm = ReadProcFile(proc_dir.get(), "comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

void CloseDescriptorsFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = lowest; fd < (max > 0 ? max : 65536); ++fd) ::close(static_cast<int>(fd));
}

namespace {

// What tells one version of the watched file from another: a file renamed into place is another
// inode, one written in place has another size or time. The empty look while there is none.
struct FileLook {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec modified {}, changed {};
  bool operator==(const FileLook& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
  bool operator!=(const FileLook& o) const { return !(*this == o); }
};

// The folder is watched through dnotify, not inotify: closing an inotify instance waits until
// the kernel has retired its watch, a grace period of several milliseconds (7 to 20 measured),
// and the launcher closes it on its way out, just when its exit is awaited. A dnotify watch
// goes with its folder descriptor, without that wait. dnotify tells that the folder changed, by
// a signal (SIGIO, blocked and taken with sigtimedwait), not which item: the file's look tells
// whether it was the watched one. The signal goes to the thread that made the watch, which is
// the one that waits on it.
class DnotifyFileWatch : public FileWatch {
 public:
  DnotifyFileWatch(FileRef folder, std::string name, const sigset_t& old_mask)
      : folder_(std::move(folder)), name_(std::move(name)), old_mask_(old_mask) {
    sigemptyset(&sigio_);
    sigaddset(&sigio_, SIGIO);
  }

  // Sets the watch; false when the folder cannot be watched.
  bool Start() {
    // The file is written in place (truncated, written) or written aside and renamed into
    // place; each shows as one of these changes of the folder. A file made empty says nothing
    // yet, so its creation wakes nobody: every wake is a sleep ended, which on a busy machine
    // waits for a processor while the writer goes on. The watch stays set.
    constexpr unsigned long kChanges = DN_MODIFY | DN_RENAME | DN_MULTISHOT;
    // Setting the watch makes the whole process its signal's target; only this thread has the
    // signal blocked.
    const struct f_owner_ex self {F_OWNER_TID, static_cast<pid_t>(::syscall(SYS_gettid))};
    if (::fcntl(folder_.get(), F_NOTIFY, kChanges) != 0 ||
        ::fcntl(folder_.get(), F_SETOWN_EX, &self) != 0) {
      return false;
    }
    last_ = Look();
    return true;
  }

  ~DnotifyFileWatch() override {
    folder_.reset();  // no signal comes after this
    // A signal of ours left pending would end the process once unblocked (SIGIO's default).
    if (!sigismember(&old_mask_, SIGIO)) {
      const struct timespec now {};
      while (::sigtimedwait(&sigio_, nullptr, &now) == SIGIO) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  bool Wait(int timeout_ms) override {
    const std::int64_t deadline =
        SteadyNanoseconds() + static_cast<std::int64_t>(timeout_ms) * 1000000;
    for (;;) {
      const std::int64_t left_ns = std::max<std::int64_t>(deadline - SteadyNanoseconds(), 0);
      const struct timespec left {static_cast<time_t>(left_ns / 1000000000),
                                  static_cast<long>(left_ns % 1000000000)};
      if (::sigtimedwait(&sigio_, nullptr, &left) < 0) {
        if (errno == EINTR) continue;
        return false;  // the time is up
      }
      const FileLook seen = Look();
      if (seen != last_) {
        last_ = seen;
        return true;
      }
      if (left_ns == 0) return false;
      // Changes of other items: look again at once, unless they keep coming.
      const std::int64_t rest_ns =
          std::min(budget_.RestAfterOtherChange(SteadyNanoseconds()), left_ns);
      if (rest_ns <= 0) continue;
      struct timespec rest {static_cast<time_t>(rest_ns / 1000000000),
                            static_cast<long>(rest_ns % 1000000000)};
      while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  FileLook Look() const {
    FileLook look;
    struct stat st {};
    if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return look;
    look.device = st.st_dev;
    look.inode = st.st_ino;
    look.size = st.st_size;
    look.modified = st.st_mtim;
    look.changed = st.st_ctim;
    return look;
  }

  FileRef folder_;
  std::string name_;
  sigset_t old_mask_;
  sigset_t sigio_;
  FileLook last_;
  WakeBudget budget_;
};

}  // namespace

std::unique_ptr<FileWatch> WatchFile(const std::string& folder, const std::string& name) {
  FileRef dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return nullptr;
  // Blocked before the watch is set, so that no change can end the process meanwhile.
  sigset_t sigio, old_mask;
  sigemptyset(&sigio);
  sigaddset(&sigio, SIGIO);
  if (::pthread_sigmask(SIG_BLOCK, &sigio, &old_mask) != 0) return nullptr;
  auto watch = std::make_unique<DnotifyFileWatch>(std::move(dir), name, old_mask);
  if (!watch->Start()) return nullptr;
  return watch;
}

void MapTouchedCodePagesOnly() {
  // Every loaded object's segments that are never written: the program's and each library's
  // code and constants, whose pages are the file's own. Advice on them changes nothing but which
  // pages are mapped when; a writable segment (the relocated data among them) is left alone.
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, std::size_t, void*) {
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
          const std::uintptr_t end =
              (info->dlpi_addr + segment.p_vaddr + segment.p_memsz + page - 1) & ~(page - 1);
          ::madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
          ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
        }
        return 0;
      },
      nullptr);
}

}  // namespace psl::os

// Shared test helpers.
#include "tests/test_support.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace psl::test {

// mkdtemp() writes the chosen name over the six X's, so it needs a writable string. The folder is
// made with mode 0700: other users cannot enter it, which is why ReachableFolder below has to open
// its own.
ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Keep() sets the folder free from this removal; otherwise everything below it goes, whoever
// created it.
ScopedTempDir::~ScopedTempDir() {
  if (!keep_) RemoveTree(path_);
}

namespace {

// Lists the names in the event folder that begin with "KOLT." and end in ".plist". A folder that
// cannot be opened gives an empty set.
std::set<std::string> EventFileNames() {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(gTempPath)) {
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // The length is checked before the suffix is compared: for the five characters of "KOLT."
      // alone, size() - 6 would wrap around to a huge position and compare() would throw.
      if (name.rfind("KOLT.", 0) == 0 && name.size() > 6 &&
          name.compare(name.size() - 6, 6, ".plist") == 0) {
        names.insert(name);
      }
    }
    ::closedir(dir);
  }
  return names;
}

}  // namespace

ScopedEventFiles::ScopedEventFiles() : before_(EventFileNames()) {}

// Removes only the names that were not there at construction, so event files from before the test
// stay. The folder is listed anew here, which catches files whose names the test never learned.
ScopedEventFiles::~ScopedEventFiles() {
  for (const std::string& name : EventFileNames()) {
    if (before_.count(name) == 0) ::unlink((std::string(gTempPath) + "/" + name).c_str());
  }
}

// FTW_DEPTH visits the contents before their folder, since a folder can only be removed once it is
// empty. FTW_PHYS treats links as entries of their own, so a link is removed but its target is
// left alone. The callback returns 0 even when a removal fails, so the walk goes on with the rest.
void RemoveTree(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { ::remove(p); return 0; },
      16, FTW_DEPTH | FTW_PHYS);
}

// Replaces the contents of an existing file. Folders are not created, so a path in a missing
// folder fails to open and throws.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string instead of throwing. The /proc readers
// below rely on that, because a process may vanish between being listed and being read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ShellExamples(const std::string& markdown) {
  std::istringstream text(ReadFile(markdown));
  std::vector<std::string> commands;
  bool inside = false;
  for (std::string line; std::getline(text, line);) {
    // Indentation is removed first, so that code blocks inside list items are recognised as well.
    const std::size_t begin = line.find_first_not_of(' ');
    const std::string shown = begin == std::string::npos ? "" : line.substr(begin);
    // Fence lines and everything outside a block end here. Outside, only a line that is exactly
    // "```sh" opens a block; blocks of another kind never set inside, so their contents and their
    // closing fence are passed over.
    if (!inside || shown == "```") {
      inside = !inside && shown == "```sh";
      continue;
    }
    // Cuts a trailing remark together with the blank before it: "make all  # build" leaves "make
    // all " and the loop then strips the last blank. Without a remark find() gives npos and the
    // whole line stays.
    std::string command = shown.substr(0, shown.find(" #"));
    while (!command.empty() && command.back() == ' ') command.pop_back();
    if (!command.empty()) commands.push_back(command);
  }
  return commands;
}

// lstat() looks at the entry itself, so a link counts as existing even when its target does not.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the path level by level: for "/tmp/x" the first slash after the root is at 4, giving
// "/tmp", and the next search finds none, giving the whole "/tmp/x" and ending the loop. Levels
// that are already there are accepted, so repeated calls are harmless; new ones get mode 0700.
void MakeFolders(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " + part);
    }
  }
}

// The platen is wrapped in its key here, while the other two arguments are ready-made XML put in
// as they are, so they must bring their own keys or be empty. Nothing is escaped.
std::string DeviceFileXML(const std::string& platen, const std::string& device_name_xml,
                          const std::string& network_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>Device</key>\n<dict>\n" +
         device_name_xml + network_xml + "<key>PLATEN</key><string>" + platen +
         "</string>\n</dict>\n</dict>\n</plist>\n";
}

namespace {

// Works on groups of three bytes that become four characters, with "=" for each missing byte. The
// single byte 0x4D gives n = 0x4D0000, whose first two six-bit values are 19 and 16: "TQ==".
std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

// A block of 16 bytes with only the first two set. EventFileXML() turns it into 24 characters of
// Base64, ending in "==" because 16 leaves one byte over after five groups.
std::vector<std::uint8_t> EventBlock(std::uint8_t byte0, std::uint8_t byte1) {
  std::vector<std::uint8_t> block(16, 0);
  block[0] = byte0;
  block[1] = byte1;
  return block;
}

// Occupies the event file name of every second from from to to, both included, so a range of two
// seconds plants three files. Names follow local time. The returned list holds only files made
// here, so a caller can remove them without touching others.
std::vector<std::string> PlantEventNames(std::time_t from, std::time_t to, uid_t uid,
                                         bool* owned) {
  std::vector<std::string> planted;
  if (owned != nullptr) *owned = true;
  for (std::time_t t = from; t <= to; ++t) {
    struct tm local {};
    ::localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "/tmp/KOLT.%Y%m%d%H%M%S.plist", &local);
    // A file that already has this name is neither overwritten nor listed as planted.
    if (::access(name, F_OK) == 0) continue;
    WriteFile(name, "planted");
    // Handing a file to another user needs privileges. A failure does not stop the planting; it
    // only clears *owned, so the caller can tell that the files do not all belong to uid.
    if (::chown(name, uid, uid) != 0 && owned != nullptr) *owned = false;
    planted.push_back(name);
  }
  return planted;
}

// An empty connection leaves out the whole key, which differs from a key with an empty string. The
// texts go in unescaped, so the caller must not pass bare XML characters.
std::string EventFileXML(const std::string& file_id, const std::string& device_name,
                         const std::string& connection, const std::vector<std::uint8_t>& block) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  xml += "<key>FileID</key><string>" + file_id + "</string>\n";
  xml += "<key>DeviceName</key><string>" + device_name + "</string>\n";
  if (!connection.empty()) xml += "<key>Connection</key><string>" + connection + "</string>\n";
  xml += "<key>EventData</key><data>" + Base64(block) + "</data>\n";
  return xml + "</dict>\n</plist>\n";
}

// Each path is built from the ones before it, so the members must be declared in this order in the
// class: C++ initialises them in the order of declaration, not in that of this list.
ScratchLayout::ScratchLayout(const std::string& r, const std::string& version)
    : root(r),
      bundle(r + "/Launcher.app"),
      resources(bundle + "/Contents/Resources"),
      child_bundle(resources + "/Orlavo.app"),
      database(child_bundle + "/Contents/PlugIns/Database"),
      runtime(r + "/run"),
      events(r + "/events") {
  MakeFolders(bundle + "/Contents/MacOS");
  MakeFolders(child_bundle + "/Contents/MacOS");
  MakeFolders(database);
  MakeFolders(runtime);
  MakeFolders(events);
  // An empty version leaves the child bundle without an Info.plist, for tests of a bundle that
  // states no version.
  if (!version.empty()) {
    WriteFile(child_bundle + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleShortVersionString</key><string>" + version +
                  "</string></dict></plist>\n");
  }
}

// Points every folder the host uses into the scratch root. The path of the executable is only a
// name at this stage: the constructor makes its folder but puts no program there.
PosixHostConfig ScratchLayout::Config() const {
  PosixHostConfig config;
  config.executable_path = bundle + "/Contents/MacOS/Launcher";
  config.event_folder = events;
  config.runtime_dir = runtime;
  config.temp_root = root;
  config.user_runtime_root = root + "/user-runtime";  // none: the machine's own plays no part
  return config;
}

// overwrite_existing lets files be copied over ones that are already in the target, and links are
// copied as links. Errors come back as false and not as an exception; CopyBuiltBundle() turns them
// into one.
bool CopyBundle(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::copy(from, to,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks |
               fs::copy_options::overwrite_existing,
           error);
  return !error;
}

namespace {

// The scratch folder of the copies others reach, made on first use and removed by the process
// that made it (not by a child that leaves through exit()).
class ReachableFolder {
 public:
  ReachableFolder() : owner_(::getpid()) {
    if (::chmod(dir_.path().c_str(), 0755) != 0) {
      throw std::runtime_error("cannot open " + dir_.path() + " to all");
    }
  }
  ~ReachableFolder() {
    // A forked child inherits this object and would run the destructor on exit() too. Keep() comes
    // in time because dir_ is destroyed only after this body.
    if (::getpid() != owner_) dir_.Keep();
  }
  std::string CopyOf(const std::string& path);

 private:
  ScopedTempDir dir_{"psl-shared"};
  const pid_t owner_;
  // Held for the whole of CopyOf(), so two threads asking for the same path cannot both copy it,
  // and the second gets the finished copy.
  std::mutex mutex_;
  // From original path to finished copy. Each path is copied once per process, so later changes to
  // the original do not reach the copy.
  std::map<std::string, std::string> copies_;
};

// Read for all, and run for all where the owner may: the bits another user needs, no more.
void OpenToAll(const std::filesystem::path& path) {
  struct stat st {};
  // Links are skipped because chmod() follows them and would change the target, which may lie
  // outside the copy.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  // A file of mode 0600 becomes 0644, and one of 0700 first 0744 and then 0755 through the owner's
  // execute bit. Folders always get 0111, without which others could not reach what is inside.
  mode_t mode = (st.st_mode & 07777) | 0444;
  if (S_ISDIR(st.st_mode) || (mode & S_IXUSR) != 0) mode |= 0111;
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot open " + path.string() + " to all");
  }
}

std::string ReachableFolder::CopyOf(const std::string& path) {
  namespace fs = std::filesystem;
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto known = copies_.find(path);
  if (known != copies_.end()) return known->second;
  if (path.empty() || path[0] != '/') throw std::runtime_error("not an absolute path: " + path);
  // The original's full path is kept below the scratch folder, so "/a/tool" and "/b/tool" do not
  // collide and paths between neighbouring files still fit.
  const std::string copy = dir_.path() + path;
  // The folders down to the copy, open to all.
  for (std::size_t at = dir_.path().size() + 1; (at = copy.find('/', at)) != std::string::npos;
       ++at) {
    const std::string folder = copy.substr(0, at);
    // A folder that exists already is fine: earlier copies may share the upper levels.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " + folder);
    }
  }
  std::error_code error;
  fs::copy(path, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) throw std::runtime_error("cannot copy " + path + ": " + error.message());
  OpenToAll(copy);
  // Asks about the copy itself without following it, so a path that is a link to a folder does not
  // lead the walk into the original.
  if (fs::is_directory(fs::symlink_status(copy))) {
    for (auto it = fs::recursive_directory_iterator(copy, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      OpenToAll(it->path());
    }
    if (error) throw std::runtime_error("cannot open " + copy + " to all: " + error.message());
  }
  // Noted only once the copy is complete and opened; after an exception the next call starts again
  // instead of returning half a copy.
  copies_.emplace(path, copy);
  return copy;
}

}  // namespace

std::string ReachableCopy(const std::string& path) {
  // Made on the first call, which C++ guards against several threads at once, and destroyed at
  // exit, when the copies are removed.
  static ReachableFolder folder;
  return folder.CopyOf(path);
}

void ScratchLayout::CopyBuiltBundle(const std::string& built) const {
  if (!CopyBundle(built, bundle)) throw std::runtime_error("cannot copy " + built);
}

void ScratchLayout::AddDevice(const std::string& file_name, const std::string& content) const {
  WriteFile(database + "/" + file_name, content);
}

void ScratchLayout::AddD1Device(const std::string& file_name) const {
  AddDevice(file_name,
            DeviceFileXML("Korva D1 Driver", "<key>DeviceName</key><string>D1</string>"));
}

std::string ScratchLayout::InstanceFolder(const std::string& name) const {
  return runtime + "/" + name;
}

std::string ScratchLayout::ProcessInfoFile(const std::string& name) const {
  return InstanceFolder(name) + "/" + gProcessInfoFileName;
}

// Writes the raw bytes of the struct, in this machine's layout, and makes the instance's folder
// first because WriteFile() does not.
void ScratchLayout::WriteProcessInfo(std::int32_t ui, std::int32_t push,
                                     const std::string& name) const {
  MakeFolders(InstanceFolder(name));
  const ProcessInfo info{ui, push};
  WriteFile(ProcessInfoFile(name), std::string(reinterpret_cast<const char*>(&info), sizeof info));
}

// Copies at most as many bytes as the file has, so a short file fills only the front of the struct
// and a missing one gives zeros.
ProcessInfo ScratchLayout::ReadProcessInfo(const std::string& name) const {
  const std::string bytes = ReadFile(ProcessInfoFile(name));
  ProcessInfo info{0, 0};
  std::memcpy(&info, bytes.data(), std::min(bytes.size(), sizeof info));
  return info;
}

// Lets time pass without sleeping: the asked ticks are added to the clock at once. after_wait runs
// after the counters have moved and receives the number of waits so far, so a test can change the
// world at a chosen point of a loop. No event ever arrives.
bool FakeHost::WaitNextEvent(EventMask, std::uint32_t sleep_ticks, FileWatch* watch) {
  ticks += sleep_ticks;
  ++waits;
  if (watch != nullptr) ++waits_with_watch;
  if (after_wait) after_wait(waits);
  return false;
}

// Only the ids in live_pids exist for this host. *psn is written on success alone.
OSStatus FakeHost::GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) {
  if (live_pids.count(pid) == 0) return procNotFound;
  psn->pid = pid;
  return noErr;
}

// An answer set in checks wins over live_pids, so a test can state the result for an id directly;
// the file time is not looked at.
ProcessCheck FakeHost::CheckProcess(std::int32_t pid, std::optional<FileTime>,
                                    const std::vector<std::string>& programs) {
  const auto it = checks.find(pid);
  if (it != checks.end()) {
    const auto exe = executables.find(pid);
    // A process set as started after the write is still accepted as the program when its entry in
    // executables is among the wanted ones. Without such an entry the answer stays as set.
    if (it->second == ProcessCheck::kStartedAfterWrite && exe != executables.end() &&
        std::find(programs.begin(), programs.end(), exe->second) != programs.end()) {
      return ProcessCheck::kRunsTheProgram;
    }
    return it->second;
  }
  return live_pids.count(pid) != 0 ? ProcessCheck::kRunning : ProcessCheck::kNoSuchProcess;
}

// Only records the command line and reports success; no process is started.
bool FakeHost::StartBackgroundProcess(const std::vector<std::string>& argv) {
  started.push_back(argv);
  return true;
}

// Counts the call and then lists the real folder, so tests can check how often it is read while
// working with real files.
std::optional<std::vector<std::string>> FakeHost::scandir(const std::string& folder) {
  ++scandirs;
  return PosixHost::scandir(folder);
}

namespace {

std::int64_t Nanoseconds(clockid_t clock) {
  struct timespec ts {};
  ::clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t Nanoseconds(const struct timeval& tv) {
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000000 +
         static_cast<std::int64_t>(tv.tv_usec) * 1000;
}

// A descriptor that becomes readable when the process ends, so that a wait wakes at that moment
// instead of on a polling period; -1 where the kernel has none.
int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  // Called by number, so no wrapper in the C library is needed. A kernel without the call returns
  // -1, the same as the branch below.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Waits for a child until deadline_ns (CLOCK_MONOTONIC); elapsed counts from start_ns.
RunResult AwaitUntil(pid_t pid, std::int64_t start_ns, std::int64_t deadline_ns) {
  RunResult result;
  // No child was made, so the default result goes back at once. Passing 0 or -1 on to wait4()
  // would reap some other child of this process.
  if (pid <= 0) return result;
  const int pidfd = OpenProcessDescriptor(pid);
  for (;;) {
    int status = 0;
    struct rusage usage {};
    // Does not block, and reports the usage of exactly this child, where getrusage() would add up
    // all children reaped so far.
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    const std::int64_t now = Nanoseconds(CLOCK_MONOTONIC);
    result.elapsed_ns = now - start_ns;
    result.elapsed_ms = static_cast<long>(result.elapsed_ns / 1000000);
    if (done == pid) {
      result.ended_realtime_ns = Nanoseconds(CLOCK_REALTIME);
      result.cpu_ns = Nanoseconds(usage.ru_utime) + Nanoseconds(usage.ru_stime);
      result.cpu_ms = static_cast<long>(result.cpu_ns / 1000000);
      result.max_rss_kib = usage.ru_maxrss;
      // An end by a signal is given as 128 plus its number, as shells do: SIGKILL, 9, gives 137.
      // It cannot be told apart from a program that exits with 137.
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Not our child (or already reaped elsewhere): nothing to wait for, and its id is not ours
    // to signal.
    if (done < 0 && errno != EINTR) break;
    // Checked after the child's state, so a child that has ended by this look is reported with its
    // status even at the deadline. One that is killed here is reaped as well, but its status stays
    // at the default, which marks the timeout.
    if (now >= deadline_ns) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    // Rounded up to whole milliseconds: 1500000 ns left become 2 ms. Rounding down would turn the
    // last fraction into a wait of 0 and make the loop spin until the deadline.
    const std::int64_t left_ms = (deadline_ns - now + 999999) / 1000000;
    if (pidfd >= 0) {
      struct pollfd ended {pidfd, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min<std::int64_t>(left_ms, INT_MAX)));
    } else {
      // Without a process descriptor nothing wakes the wait, so the child is looked at every
      // millisecond.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left_ms, 1)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

}  // namespace

// Builds the environment from the current one, minus dropped names, plus set. An inherited
// variable that also stands in set is left out, so a name never appears with both an old and a new
// value. An entry in both set and drop is still set.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop) {
  const auto dropped = [&](const std::string& name) {
    for (const std::string& entry : set) {
      if (entry.substr(0, entry.find('=')) == name) return true;
    }
    for (const std::string& d : drop) {
      // A trailing "*" makes the rest a prefix: "LC_*" drops LC_ALL and LC_TIME but keeps LANG.
      // Without it the whole name must match.
      if (!d.empty() && d.back() == '*' ? name.rfind(d.substr(0, d.size() - 1), 0) == 0
                                        : name == d) {
        return true;
      }
    }
    return false;
  };
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!dropped(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  entries.insert(entries.end(), set.begin(), set.end());
  return entries;
}

Program::Program(std::vector<std::string> argv, std::vector<std::string> env, Streams streams)
    : argv_(std::move(argv)), env_(std::move(env)), streams_(std::move(streams)) {
  // argp_ and envp_ point into the strings of argv_ and env_, so those must not change or move
  // afterwards. Building the null-terminated lists here means that the child has nothing to
  // allocate between fork and exec.
  for (std::string& a : argv_) argp_.push_back(&a[0]);
  argp_.push_back(nullptr);
  for (std::string& e : env_) envp_.push_back(&e[0]);
  envp_.push_back(nullptr);
}

// Runs in a forked child, where another thread may have held the lock of stdio or of the allocator
// at the fork. It therefore uses only write() on text that is already there, giving lines such as
// "cannot run /x: ENOENT".
void SayExecFailed(const char* program, int error) {
  const char* name = ::strerrorname_np(error);
  for (const char* part : {"cannot run ", program, ": ", name != nullptr ? name : "an error", "\n"}) {
    const ssize_t ignored = ::write(STDERR_FILENO, part, std::strlen(part));
    (void)ignored;
  }
}

std::string NoPrivateMounts() {
  // The answer is found once per process and kept. A child does the trying, because a successful
  // unshare() would otherwise move the test process itself into a new mount namespace.
  static const std::string why = [] {
    // The child writes which step failed (1 unshare, 2 mount; 0 none) and its errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::string("no pipe to ask a child");
    const pid_t probe = ::fork();
    if (probe == 0) {
      int answer[2] = {0, 0};
      if (::unshare(CLONE_NEWNS) != 0) {
        answer[0] = 1;
        answer[1] = errno;
      } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // Making the root private keeps later mounts in the new namespace from spreading back to
        // the machine, so both steps have to work before private mounts can be promised.
        answer[0] = 2;
        answer[1] = errno;
      }
      const ssize_t ignored = ::write(report[1], answer, sizeof answer);
      (void)ignored;
      ::_exit(0);
    }
    ::close(report[1]);
    int answer[2] = {-1, 0};
    // The parent has closed its own write end by now. A child that dies without answering
    // therefore gives end of file and a short read, not a read that waits forever.
    const bool heard = probe > 0 && ::read(report[0], answer, sizeof answer) == sizeof answer;
    ::close(report[0]);
    if (probe > 0) ::waitpid(probe, nullptr, 0);
    if (!heard) return std::string("the probe for a private mount namespace did not answer");
    const char* name = ::strerrorname_np(answer[1]);
    const std::string error = name != nullptr ? name : std::to_string(answer[1]);
    if (answer[0] == 1) return "no mount namespace can be made here (unshare: " + error + ")";
    if (answer[0] == 2 && answer[1] == EINVAL) {
      return std::string("no private mount namespace: / is not a mount point (a chroot?)");
    }
    if (answer[0] == 2) return "no private mount namespace: making / private failed (" + error + ")";
    // An empty reason means that private mounts are possible, so callers can test the string with
    // empty().
    return std::string();
  }();
  return why;
}

pid_t Program::Start() const { return Fork(nullptr); }

RunResult Program::Run(long timeout_ms) const {
  std::int64_t start = 0;
  // The start time is taken inside Fork(), right before the fork, so opening the output files does
  // not count towards the elapsed time or the timeout.
  const pid_t pid = Fork(&start);
  return AwaitUntil(pid, start, start + static_cast<std::int64_t>(timeout_ms) * 1000000);
}

pid_t Program::Fork(std::int64_t* forked_at_ns) const {
  const auto open_stream = [](const std::string& path, int flags) {
    // An empty path gives -1 and leaves the stream as inherited. O_CLOEXEC keeps these descriptors
    // out of the program: dup2() makes copies without the flag, and only those survive the exec.
    return path.empty() ? -1 : ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  };
  const int in = open_stream(streams_.in, O_RDONLY);
  const int out = open_stream(streams_.out, O_WRONLY | O_CREAT | O_TRUNC);
  // One file for both streams shares one descriptor, so that neither overwrites the other.
  const int err = !streams_.err.empty() && streams_.err == streams_.out
                      ? out
                      : open_stream(streams_.err, O_WRONLY | O_CREAT | O_TRUNC);
  if (forked_at_ns != nullptr) *forked_at_ns = Nanoseconds(CLOCK_MONOTONIC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::execve(argp_[0], argp_.data(), envp_.data());
    // Standard error is already redirected here, so the message lands in the program's own error
    // file. The status 127 is the one shells use for a command they cannot run.
    SayExecFailed(argp_[0], errno);
    ::_exit(127);
  }
  for (const int fd : {in, out}) {
    if (fd >= 0) ::close(fd);
  }
  // When both streams share a file, the loop above has closed this descriptor already. Closing it
  // twice could hit a descriptor that another thread has opened in between.
  if (err >= 0 && err != out) ::close(err);
  return pid;
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& stdout_path, const std::string& stderr_path) {
  // Everything is made before the fork, so that a start from one of several threads is safe.
  return Program(argv, EnvironmentWith(env), {{}, stdout_path, stderr_path}).Start();
}

// The time counts from this call and not from the program's start, so elapsed time is shorter than
// the real run if the caller did something in between. Program::Run() measures from the fork.
RunResult AwaitProgram(pid_t pid, long timeout_ms) {
  const std::int64_t start = Nanoseconds(CLOCK_MONOTONIC);
  return AwaitUntil(pid, start, start + static_cast<std::int64_t>(timeout_ms) * 1000000);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     long timeout_ms, const std::string& stdout_path,
                     const std::string& stderr_path) {
  return AwaitProgram(StartProgram(argv, env, stdout_path, stderr_path), timeout_ms);
}

CapturedRun RunCapturing(const std::vector<std::string>& argv,
                         const std::function<void()>& in_child, long timeout_ms) {
  const ScopedTempDir dir;
  const std::string out_path = dir.path() + "/stdout";
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Opened before in_child runs, because the hook may switch to a user who cannot enter the 0700
    // folder. Standard error is redirected even earlier, so a failure here still reaches
    // captured.err.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      SayExecFailed(args[0], errno);
      ::_exit(127);
    }
    ::dup2(out, STDOUT_FILENO);
    // The last step before the exec, in the child alone: whatever it changes, such as user or
    // mounts, applies to the program and not to the test.
    if (in_child) in_child();
    ::execv(args[0], args.data());
    SayExecFailed(args[0], errno);
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  CapturedRun captured;
  captured.status = AwaitProgram(pid, timeout_ms).status;
  char chunk[4096];
  for (ssize_t n; (n = ::read(err_pipe[0], chunk, sizeof chunk)) > 0;) {
    captured.err.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(err_pipe[0]);
  captured.out = ReadFile(out_path);
  return captured;
}

// A child that does nothing until a signal ends it, for tests that need a live process id. The
// caller has to end and reap it, for instance with EndChild().
pid_t StartSleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

namespace {

// Every process of the table whose /proc folder passes `keep`, given its path "/proc/ID".
std::vector<pid_t> ProcessesWhere(const std::function<bool(const std::string& folder)>& keep) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const struct dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // /proc also holds entries that are no processes, such as "meminfo"; only names that are
    // numbers from start to end go on.
    if (*end != '\0' || pid <= 0) continue;
    if (keep(std::string("/proc/") + entry->d_name)) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  return ProcessesWhere([parent](const std::string& folder) {
    const std::string stat = ReadFile(folder + "/stat");
    // "pid (comm) state ppid ...": comm may hold blanks and brackets, so count from the last ')'.
    const std::size_t close = stat.rfind(')');
    char state = 0;
    long ppid = 0;
    return close != std::string::npos &&
           std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent;
  });
}

void EndChild(pid_t pid, long grace_ms) {
  // kill() with 0 would signal the whole process group of the tests, and with -1 every process it
  // may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  AwaitProgram(pid, grace_ms);  // kills it outright when the grace runs out
}

std::vector<pid_t> ProcessesOf(const std::string& exe) {
  // By the file itself, not by its path: a process in a mount namespace of its own (a private
  // /tmp, the scanbd world) shows its executable's path from that namespace's root, which in a
  // chroot is not ours. The path decides only for a file that is gone. A zombie has no
  // executable any more, so whatever is found here still runs.
  struct stat wanted {};
  const bool exists = ::stat(exe.c_str(), &wanted) == 0;
  return ProcessesWhere([&](const std::string& folder) {
    const std::string link = folder + "/exe";
    if (exists) {
      struct stat st {};
      // stat() on /proc/ID/exe leads to the running file itself, so device and inode identify it
      // whatever path the process sees.
      return ::stat(link.c_str(), &st) == 0 && st.st_dev == wanted.st_dev &&
             st.st_ino == wanted.st_ino;
    }
    char target[4096];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 && std::string(target, static_cast<std::size_t>(n)) == exe;
  });
}

// A process that is just starting can have an empty command line for a moment, so this asks again
// for up to 5 seconds and returns an empty list if nothing appears. The arguments in /proc are
// separated by NUL, which keeps blanks inside them intact.
std::vector<std::string> CommandLineOf(pid_t pid) {
  std::vector<std::string> argv;
  WaitUntil(
      [&] {
        argv.clear();
        std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
        for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
        return !argv.empty();
      },
      5000);
  return argv;
}

// Also ends processes that are not children of this one, so it cannot reap them; it waits up to 3
// seconds until none is found running.
void EndProcessesOf(const std::string& exe) {
  for (const pid_t pid : ProcessesOf(exe)) ::kill(pid, SIGKILL);
  WaitUntil([&] { return ProcessesOf(exe).empty(); }, 3000);
}

bool WaitUntil(const std::function<bool()>& predicate, long timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!predicate()) {
    // Asks once more after the deadline: on a busy machine the sleep may have lasted far longer
    // than 10 ms, and the condition may have come true meanwhile.
    if (std::chrono::steady_clock::now() > deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Tells whether body returns within 5 seconds, and frees it if it hangs in opening the FIFO for
// reading. Opening and closing the write end lets that open return and the reader see end of file,
// without which join() would wait forever. O_NONBLOCK makes the open fail at once when nobody is
// reading.
bool FinishesPromptly(const std::function<void()>& body, const std::string& fifo) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    body();
    done.set_value();
  });
  const bool prompt = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!prompt) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  worker.join();
  return prompt;
}

ThrowawayUser::ThrowawayUser(const std::string& scratch, const std::string& prefix) {
  // The process id keeps test programs that run side by side from choosing the same name; the
  // remainder limits it to five digits, as user names have a limited length.
  name_ = prefix + std::to_string(::getpid() % 100000);
  const RunResult add = RunProgram({"/usr/sbin/useradd", "--no-create-home", "--home-dir",
                                    "/nonexistent", "--shell", "/usr/sbin/nologin",
                                    "--user-group", name_},
                                   {}, 30000, scratch + "/useradd.log", scratch + "/useradd.log");
  why_ = "useradd " + name_ + " ended with status " + std::to_string(add.status) + ": " +
         ReadFile(scratch + "/useradd.log");
  // The account is looked up only after useradd succeeded, so an existing user of the same name is
  // never taken for the new one.
  const struct passwd* pw = add.status == 0 ? ::getpwnam(name_.c_str()) : nullptr;
  if (pw != nullptr) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  created_ = add.status == 0;
}

// The processes have to end first, since userdel refuses to remove a user who is still running
// some.
ThrowawayUser::~ThrowawayUser() {
  if (!created_) return;
  EndProcesses();
  RunProgram({"/usr/sbin/userdel", name_}, {}, 30000, "/dev/null", "/dev/null");
}

void ThrowawayUser::RemoveFilesInTmp() const {
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) return;
  while (const struct dirent* e = ::readdir(tmp)) {
    const std::string path = std::string("/tmp/") + e->d_name;
    struct stat st {};
    // Takes only regular files directly in /tmp that belong to the user. lstat() keeps a link from
    // being judged by its target's owner; folders stay.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid_) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(tmp);
}

void ThrowawayUser::EndProcesses() const {
  // With uid 0 the loop below would kill every process of root, so it is refused even for a user
  // that was created.
  if (!created_ || uid_ == 0) return;
  const auto processes = [&] {
    // Zombies are their parents' to reap; only live processes count.
    return ProcessesWhere([&](const std::string& folder) {
      struct stat st {};
      return ::stat(folder.c_str(), &st) == 0 && st.st_uid == uid_ &&
             ReadFile(folder + "/stat").find(") Z ") == std::string::npos;
    });
  };
  WaitUntil(
      [&] {
        // The table is read again in each round, so a process forked while the others were being
        // killed is caught in the next one.
        const std::vector<pid_t> pids = processes();
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        return pids.empty();
      },
      5000);
}

}  // namespace psl::test

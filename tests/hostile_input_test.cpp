// Hostile input against the real launcher: event files, device files, the process-info file,
// the instance folder and the user's temporary folder made as awkward as an attacker or an
// accident could make them. Each row runs the built launcher from a copy of its bundle and checks
// that it exits 0 within its time bound, that every file it read is as it was (bytes, mtime,
// mode, owner), and which start it made: push-scan arguments, UI mode when the event was refused,
// or none at all.
//
// Where the system allows it (as root), every run gets a private /tmp through a mount namespace:
// a folder of the row's own is bound over /tmp for the launcher and its children. No event file
// of another program on this machine is then seen, ours are seen by nobody else, and the
// fallback folder /tmp/runtime-UID can be made hostile without touching the real one. Without
// that, the rows use the shared /tmp and the rows that need a hostile fallback are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "platform/host.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using Clock = std::chrono::steady_clock;
using test::ScopedTempDir;

constexpr uid_t kOtherUser = 65534;
constexpr long kHardTimeoutMs = 20000;

// A run that starts nothing ends at once; one whose instance reports ends soon after the report;
// one whose instance never gets its id into the file waits out the whole 10-second bound.
enum class Timing { kNoStart, kReported, kFullWait };
constexpr long kNoStartMaxMs = 3000;
constexpr long kReportedMaxMs = 5000;
constexpr long kFullWaitMinMs = 9000;
constexpr long kFullWaitMaxMs = 12500;

// Where the stand-in rewrites a file that must be compared, it reports this much later: the
// comparison is made in the window between its start and its write.
constexpr char kLateReport[] = "ORLAVO_REPORT_DELAY_MS=800";

enum class Outcome { kNothing, kUIMode, kPushScan };

// The event block of every event here: scan code 2, event 3, ADF 1 ...
const std::vector<std::uint8_t> kBlock{0x12, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// ... which reach the scanning application as these arguments.
const std::vector<std::string> kBlockArgs{"scantype:1", "eventtype:2", "adftype:1"};
constexpr char kGoodDevice[] = "KV-200";
constexpr char kGoodDriver[] = "Korva KV-200 Flatbed";

// ---- Content ----

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" to replace");
  return text.replace(at, from.size(), to);
}

std::string Repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string ValidEvent(std::size_t block_bytes = kBlock.size()) {
  const std::vector<std::uint8_t> block(kBlock.begin(), kBlock.begin() + block_bytes);
  return test::EventFileXML("KorvaQX_PushScan", kGoodDevice, "", block);
}

constexpr char kPlainTextEvent[] =
    "{\n  FileID = \"KorvaQX_PushScan\";\n  DeviceName = \"KV-200\";\n"
    "  EventData = <12030000 00000000 00000000 00000000>;\n}\n";

// A device file that would win over the good one: it sorts first and claims the same device.
std::string HostileDevice() {
  return test::DeviceFileXML("Hostile Driver", "<key>DeviceName</key><string>KV-200</string>\n");
}

// The XML text with a comment holding a byte that is no UTF-8 after its declaration.
std::string WithInvalidUTF8(const std::string& xml) {
  return Replaced(xml, "?>\n", "?>\n<!-- caf\xC3\x28 \xFF -->\n");
}

// Gives the XML text an internal DTD subset, which is refused whether or not it is used.
std::string WithSubset(const std::string& xml, const std::string& subset) {
  return Replaced(xml, "?>\n", "?>\n<!DOCTYPE plist [\n" + subset + "]>\n");
}

// Gives the XML text an internal DTD subset and a value that uses its entity. Were entities
// expanded, the file would grow past any memory; were the subset merely ignored, the file would
// be taken as valid.
std::string WithEntities(const std::string& xml, const std::string& subset,
                         const std::string& use) {
  const std::string with_subset = WithSubset(xml, subset);
  return Replaced(with_subset, "<dict>\n",
                  "<dict>\n<key>Padding</key><string>" + use + "</string>\n");
}

// Ten levels of ten references each: 10^10 copies of the innermost text.
std::string NestedEntities() {
  std::string subset = "<!ENTITY e0 \"ha!ha!ha!ha!ha!ha!ha!ha!ha!ha!\">\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string below = "&e" + std::to_string(level - 1) + ";";
    subset += "<!ENTITY e" + std::to_string(level) + " \"" + Repeated(below, 10) + "\">\n";
  }
  return subset;
}
constexpr char kNestedEntityUse[] = "&e9;";

// One large entity used many times: quadratic growth that stays within a small file.
std::string RepeatedEntity() { return "<!ENTITY q \"" + std::string(20000, 'q') + "\">\n"; }
std::string RepeatedEntityUse() { return Repeated("&q;", 10000); }

// `depth` nested arrays under an extra key of the outermost dictionary.
std::string WithNestedXMLArrays(const std::string& xml, std::size_t depth) {
  return Replaced(xml, "<dict>\n", "<dict>\n<key>Deep</key>" + Repeated("<array>", depth) +
                                       Repeated("</array>", depth) + "\n");
}
std::string WithNestedTextArrays(const std::string& text, std::size_t depth) {
  return Replaced(text, "{\n", "{\n  Deep = " + Repeated("(", depth) + Repeated(")", depth) +
                                   ";\n");
}

constexpr char kBinaryJunk[] = "bplist00\xD4\x01\x02\x03\x04\x05\x06\x07\x08\x00\xFF\xFE\x5F\x10"
                               "\x0FKorvaQX_PushScan\x10\x00\x00\x00\x00\x00\x00\x00\x08\x11";

std::string BinaryPlist() { return std::string(kBinaryJunk, sizeof kBinaryJunk - 1); }

std::string Record(std::int32_t ui, std::int32_t push) {
  const ProcessInfo info{ui, push};
  return std::string(reinterpret_cast<const char*>(&info), sizeof info);
}

void Must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// ---- Snapshots of the files a run reads ----

struct FileState {
  bool exists = false;
  mode_t mode = 0;  // type and permissions
  uid_t uid = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::size_t content = 0;  // every byte of a file, the names in a folder
  std::string link;         // a link's target
};

bool operator==(const FileState& a, const FileState& b) {
  return std::tie(a.exists, a.mode, a.uid, a.mtime_ns, a.size, a.content, a.link) ==
         std::tie(b.exists, b.mode, b.uid, b.mtime_ns, b.size, b.content, b.link);
}

std::ostream& operator<<(std::ostream& out, const FileState& s) {
  if (!s.exists) return out << "(missing)";
  return out << "mode " << std::oct << s.mode << std::dec << ", uid " << s.uid << ", size "
             << s.size << ", mtime " << s.mtime_ns << " ns, content hash " << s.content
             << (s.link.empty() ? "" : ", link to " + s.link);
}

std::size_t HashOfFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t hash = 14695981039346656037ull;
  std::string chunk(1 << 20, '\0');
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
    hash = (hash * 1099511628211ull) ^
           std::hash<std::string_view>()(std::string_view(chunk.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return hash;
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const struct dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Never opens anything but a regular file or a folder: a FIFO stays unopened.
FileState Snapshot(const std::string& path) {
  FileState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  if (S_ISREG(st.st_mode)) {
    s.content = HashOfFile(path);
  } else if (S_ISDIR(st.st_mode)) {
    std::string joined;
    for (const std::string& name : NamesIn(path)) joined += name + '/';
    s.content = std::hash<std::string>()(joined);
  } else if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n > 0) s.link.assign(target, static_cast<std::size_t>(n));
  }
  return s;
}

using Snapshots = std::vector<std::pair<std::string, FileState>>;

Snapshots Take(const std::vector<std::string>& paths) {
  Snapshots taken;
  for (const std::string& path : paths) taken.emplace_back(path, Snapshot(path));
  return taken;
}

void ExpectUnchanged(const Snapshots& before, const char* when) {
  for (const auto& [path, state] : before) {
    EXPECT_EQ(Snapshot(path), state) << path << " changed (" << when << ")";
  }
}

// ---- A private /tmp ----

// Enters a mount namespace of its own in which `fake_tmp` is /tmp, and binds `root` (a folder in
// the real /tmp) back at its usual path inside it. For a child just before it runs a program.
bool EnterPrivateTmp(const std::string& root, const std::string& fake_tmp) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  // The machine's own session runtime folders play no part: one of the user's there would be
  // taken before the fallback in /tmp that the rows make hostile.
  struct stat run_user {};
  const std::string no_run_user = root + "/no-run-user";
  if (::stat("/run/user", &run_user) == 0 && S_ISDIR(run_user.st_mode) &&
      ((::mkdir(no_run_user.c_str(), 0755) != 0 && errno != EEXIST) ||
       ::mount(no_run_user.c_str(), "/run/user", nullptr, MS_BIND, nullptr) != 0)) {
    return false;
  }
  // Held open in the new namespace (a bind from a mount of the old one is refused), to be
  // reached once the bind over /tmp has hidden its path.
  const int keep = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (keep < 0) return false;
  char keep_path[64];
  std::snprintf(keep_path, sizeof keep_path, "/proc/self/fd/%d", keep);
  return ::mount(fake_tmp.c_str(), gTempPath, nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(keep_path, root.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool PrivateTmpAvailable() {
  static const bool available = [] {
    const pid_t probe = ::fork();
    if (probe == 0) {
      ::_exit(::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                  ? 0
                  : 1);
    }
    int status = 0;
    return probe > 0 && ::waitpid(probe, &status, 0) == probe && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }();
  return available;
}

// ---- One row's world ----

class Scene {
 private:
  ScopedTempDir dir_;  // first, so that it outlives everything below

 public:
  explicit Scene(bool private_tmp) : private_tmp(private_tmp), root(dir_.path()) {
    bundle = root + "/Launcher.app";
    Must(test::CopyBundle(PSL_BUNDLE_DIR, bundle), "copy of the bundle");
    launcher = bundle + "/Contents/MacOS/Launcher";
    const std::string child = bundle + "/Contents/Resources/Orlavo.app/Contents";
    orlavo = child + "/MacOS/Orlavo";
    database = child + "/PlugIns/Database";
    runtime = root + "/run";
    report = root + "/report";
    output = root + "/output";
    outside = root + "/outside";
    Must(::mkdir(runtime.c_str(), 0700) == 0, "mkdir " + runtime);
    Must(::mkdir(outside.c_str(), 0700) == 0, "mkdir " + outside);
    xdg = runtime;
    env = {"ORLAVO_TIMEOUT=30", "ORLAVO_REPORT=" + report};
    if (private_tmp) {
      // /tmp as the launcher sees it, with a mount point where this folder is bound back in.
      tmp = root + "/tmp";
      const std::string prefix = std::string(gTempPath) + "/";
      Must(root.compare(0, prefix.size(), prefix) == 0, "scratch folder outside /tmp");
      Must(::mkdir(tmp.c_str(), 0700) == 0 && ::chmod(tmp.c_str(), 01777) == 0, "mkdir " + tmp);
      const std::string mount_point = tmp + root.substr(prefix.size() - 1);
      Must(::mkdir(mount_point.c_str(), 0700) == 0, "mkdir " + mount_point);
    } else {
      tmp = gTempPath;
    }
  }

  ~Scene() {
    for (const pid_t pid : sleepers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (const std::string& path : shared_events_) test::RemoveTree(path);
  }

  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  std::string Fallback() const { return tmp + "/runtime-" + std::to_string(::geteuid()); }
  std::string InstanceFolder() const { return runtime + "/Orlavo 2.2"; }
  std::string ProcessInfoFile() const { return InstanceFolder() + "/process info"; }
  std::string HostileDeviceFile() const { return database + "/0-hostile.plist"; }

  // A free path in the launcher's /tmp named for the current second; the launcher sees it as
  // event_seen. Watched from here on.
  std::string NewEventPath() {
    std::string name;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::time_t now = std::time(nullptr);
      struct tm local {};
      ::localtime_r(&now, &local);
      char stamp[64];
      std::strftime(stamp, sizeof stamp, "KOLT.%Y%m%d%H%M%S.plist", &local);
      name = stamp;
      struct stat st {};
      if (::lstat((tmp + "/" + name).c_str(), &st) != 0) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));  // someone else's, this second
    }
    const std::string path = tmp + "/" + name;
    event_seen = std::string(gTempPath) + "/" + name;
    if (!private_tmp) shared_events_.push_back(path);
    watched.push_back(path);
    return path;
  }
  std::string WriteEvent(const std::string& bytes) {
    const std::string path = NewEventPath();
    test::WriteFile(path, bytes);
    return path;
  }

  // A process that only waits, of this user or of `uid`; ended with the scene.
  pid_t StartSleeper(std::optional<uid_t> uid = std::nullopt) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
        ::_exit(1);
      }
      for (;;) ::pause();
    }
    Must(pid > 0, "fork");
    sleepers_.push_back(pid);
    if (uid) {
      const std::string uid_line = "Uid:\t" + std::to_string(*uid) + "\t";
      const bool switched = test::WaitUntil(
          [&] { return test::ReadFile("/proc/" + std::to_string(pid) + "/status")
                           .find(uid_line) != std::string::npos; },
          3000);
      Must(switched, "sleeper of user " + std::to_string(*uid));
    }
    return pid;
  }
  // A sleeper with the real, effective and saved user ids given, as a set-user-id program is.
  pid_t StartSleeperWithIds(uid_t real, uid_t effective, uid_t saved) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresuid(real, effective, saved) != 0) ::_exit(1);
      for (;;) ::pause();
    }
    Must(pid > 0, "fork");
    sleepers_.push_back(pid);
    const std::string uid_line = "Uid:\t" + std::to_string(real) + "\t" +
                                 std::to_string(effective) + "\t" + std::to_string(saved) + "\t";
    const bool switched = test::WaitUntil(
        [&] { return test::ReadFile("/proc/" + std::to_string(pid) + "/status")
                         .find(uid_line) != std::string::npos; },
        3000);
    Must(switched, "sleeper with user ids " + uid_line);
    return pid;
  }

  const bool private_tmp;
  const std::string root;
  std::string bundle, launcher, orlavo, database, runtime, report, outside;
  std::string output;              // what the launcher and its children print
  std::string tmp;                 // the folder the launcher sees as /tmp
  std::optional<std::string> xdg;  // XDG_RUNTIME_DIR; none leaves it unset
  std::vector<std::string> env;    // more NAME=VALUE entries
  std::vector<std::string> watched;              // must stay as they are throughout
  std::vector<std::string> watched_until_start;  // the stand-in rewrites them once it runs
  std::string event_seen;

 private:
  std::vector<std::string> shared_events_;
  std::vector<pid_t> sleepers_;
};

pid_t StartLauncher(const Scene& s) {
  std::vector<std::string> env = s.env;
  if (s.xdg) env.push_back("XDG_RUNTIME_DIR=" + *s.xdg);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int output = ::open(s.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) {
    ::_exit(124);
  }
  if (s.private_tmp && !EnterPrivateTmp(s.root, s.tmp)) ::_exit(125);
  ::unsetenv("XDG_RUNTIME_DIR");
  for (std::string& entry : env) ::putenv(entry.data());
  char* argv[] = {const_cast<char*>(s.launcher.c_str()), nullptr};
  ::execv(argv[0], argv);
  ::_exit(127);
}

// In the shared /tmp, a fresh event file of another program would be taken for ours: waits
// until none is young enough for the launcher to look at. Ours are made only after this.
void WaitForNoFreshEvents() {
  test::WaitUntil(
      [] {
        const std::time_t now = std::time(nullptr);
        for (const std::string& name : NamesIn(gTempPath)) {
          const std::string path = std::string(gTempPath) + "/" + name;
          struct stat st {};
          if (name.rfind("KOLT.", 0) == 0 && ::lstat(path.c_str(), &st) == 0 &&
              st.st_mtime + 6 >= now) {
            return false;
          }
        }
        return true;
      },
      7000);
}

bool ReportComplete(const std::string& report) {
  return test::ReadFile(report).find("\nfd ") != std::string::npos;
}

std::vector<std::string> ReportedArguments(const std::string& report) {
  std::istringstream lines(test::ReadFile(report));
  std::vector<std::string> args;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
  }
  return args;
}

// ---- Rows and their runs ----

struct Row {
  const char* name;
  std::function<void(Scene&)> setup;
  Outcome outcome;
  Timing timing;
  bool needs_root = false;
  bool needs_private_tmp = false;
  std::function<void(const Scene&)> after = nullptr;  // checks of the row's own
};

struct LauncherRun {
  const Row* row = nullptr;
  std::unique_ptr<Scene> scene;
  Snapshots throughout, until_start;
  pid_t pid = -1;
  Clock::time_point began;
  bool ended = false;
  bool start_seen = false;
  int status = -1;
  long elapsed_ms = 0;
};

class HostileInputTest : public ::testing::Test {
 protected:
  // Runs each row on its own, one after the other.
  void RunEach(const std::vector<Row>& rows) {
    for (const Row& row : rows) RunTogether({&row});
  }
  // Runs the rows side by side; for rows that spend their time waiting.
  void RunTogether(const std::vector<const Row*>& rows);

 private:
  void RunRows(const std::vector<const Row*>& rows);
  void Finish(LauncherRun& run);
};

void HostileInputTest::RunTogether(const std::vector<const Row*>& rows) {
  std::vector<const Row*> runnable;
  std::string not_run;  // rows this system cannot set up, with the reason
  for (const Row* row : rows) {
    if (row->needs_root && ::geteuid() != 0) {
      not_run += std::string(" \"") + row->name + "\" (needs root)";
    } else if (row->needs_private_tmp && !PrivateTmpAvailable()) {
      not_run += std::string(" \"") + row->name + "\" (needs a private /tmp)";
    } else {
      runnable.push_back(row);
    }
  }
  if (!runnable.empty()) RunRows(runnable);
  // The rows that could not run mark the test as skipped once the others have run.
  if (!not_run.empty()) GTEST_SKIP() << "rows not run here:" << not_run;
}

void HostileInputTest::RunRows(const std::vector<const Row*>& rows) {
  std::vector<LauncherRun> runs;
  if (!PrivateTmpAvailable()) WaitForNoFreshEvents();
  for (const Row* row : rows) {
    SCOPED_TRACE(row->name);
    LauncherRun run;
    run.row = row;
    run.scene = std::make_unique<Scene>(PrivateTmpAvailable());
    row->setup(*run.scene);
    run.throughout = Take(run.scene->watched);
    run.until_start = Take(run.scene->watched_until_start);
    runs.push_back(std::move(run));
  }
  if (runs.empty()) return;

  for (LauncherRun& run : runs) {
    run.began = Clock::now();
    run.pid = StartLauncher(*run.scene);
    ASSERT_GT(run.pid, 0);
  }
  for (bool all_ended = false; !all_ended;) {
    all_ended = true;
    for (LauncherRun& run : runs) {
      SCOPED_TRACE(run.row->name);
      if (!run.ended) {
        int status = 0;
        const pid_t done = ::waitpid(run.pid, &status, WNOHANG);
        run.elapsed_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.began)
                .count());
        if (done == run.pid) {
          run.ended = true;
          run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (run.elapsed_ms > kHardTimeoutMs) {
          ::kill(run.pid, SIGKILL);
          ::waitpid(run.pid, nullptr, 0);
          run.ended = true;
          run.status = -1;
        }
      }
      // The launcher has read everything it reads before the start by the time the instance
      // runs; compare before the instance writes its own report.
      if (!run.start_seen && ReportComplete(run.scene->report)) {
        run.start_seen = true;
        ExpectUnchanged(run.throughout, "when the instance started");
        ExpectUnchanged(run.until_start, "when the instance started");
      }
      all_ended = all_ended && run.ended;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (LauncherRun& run : runs) Finish(run);
}

void HostileInputTest::Finish(LauncherRun& run) {
  SCOPED_TRACE(run.row->name);
  const Scene& s = *run.scene;
  const Row& row = *run.row;
  EXPECT_NE(run.status, -1) << "still running after " << kHardTimeoutMs << " ms";
  // A sanitizer's report ends the run with another status and is in the output.
  EXPECT_EQ(run.status, 0) << test::ReadFile(s.output);
  switch (row.timing) {
    case Timing::kNoStart: EXPECT_LT(run.elapsed_ms, kNoStartMaxMs); break;
    case Timing::kReported: EXPECT_LT(run.elapsed_ms, kReportedMaxMs); break;
    case Timing::kFullWait:
      EXPECT_GE(run.elapsed_ms, kFullWaitMinMs);
      EXPECT_LT(run.elapsed_ms, kFullWaitMaxMs);
      break;
  }

  std::vector<std::string> expected;
  switch (row.outcome) {
    case Outcome::kNothing:
      // A start would have been made before the launcher ended; give its report time to come.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      break;
    case Outcome::kUIMode:
      expected = {s.orlavo, "uimode"};
      break;
    case Outcome::kPushScan:
      expected = {s.orlavo, std::string("driver:") + kGoodDriver};
      expected.insert(expected.end(), kBlockArgs.begin(), kBlockArgs.end());
      expected.push_back("kolt:" + s.event_seen);
      break;
  }
  if (row.outcome != Outcome::kNothing) {
    test::WaitUntil([&] { return ReportComplete(s.report); }, 3000);
  }
  EXPECT_EQ(ReportedArguments(s.report), expected);
  EXPECT_EQ(test::ProcessesOf(s.orlavo).size(), row.outcome == Outcome::kNothing ? 0u : 1u);
  ExpectUnchanged(run.throughout, "after the run");
  if (!run.start_seen) ExpectUnchanged(run.until_start, "after the run");
  if (row.after) row.after(s);
  test::EndProcessesOf(s.orlavo);
}

// ---- Event files ----

void EventOf(Scene& s, const std::string& bytes) { s.WriteEvent(bytes); }

TEST_F(HostileInputTest, EventFiles) {
  const auto event = [](std::string bytes) {
    return [bytes = std::move(bytes)](Scene& s) { EventOf(s, bytes); };
  };
  const std::vector<Row> rows = {
      {"valid event (control)", event(ValidEvent()), Outcome::kPushScan, Timing::kReported},
      {"valid event in the plain-text form (control)", event(kPlainTextEvent),
       Outcome::kPushScan, Timing::kReported},
      {"link to a valid event",
       [](Scene& s) {
         const std::string target = s.outside + "/event.plist";
         test::WriteFile(target, ValidEvent());
         s.watched.push_back(target);
         Must(::symlink(target.c_str(), s.NewEventPath().c_str()) == 0, "symlink");
       },
       Outcome::kUIMode, Timing::kReported},
      {"FIFO", [](Scene& s) { Must(::mkfifo(s.NewEventPath().c_str(), 0600) == 0, "mkfifo"); },
       Outcome::kUIMode, Timing::kReported},
      {"folder holding a valid event",
       [](Scene& s) {
         const std::string folder = s.NewEventPath();
         Must(::mkdir(folder.c_str(), 0700) == 0, "mkdir");
         test::WriteFile(folder + "/event.plist", ValidEvent());
       },
       Outcome::kUIMode, Timing::kReported},
      {"valid event of another user",
       [](Scene& s) {
         Must(::chown(s.WriteEvent(ValidEvent()).c_str(), kOtherUser, kOtherUser) == 0, "chown");
       },
       Outcome::kUIMode, Timing::kReported, /*needs_root=*/true},
      {"100 MiB sparse file that starts as a valid event",
       [](Scene& s) {
         Must(::truncate(s.WriteEvent(ValidEvent()).c_str(), 100 << 20) == 0, "truncate");
       },
       Outcome::kUIMode, Timing::kReported},
      {"invalid UTF-8 in a comment", event(WithInvalidUTF8(ValidEvent())), Outcome::kUIMode,
       Timing::kReported},
      {"binary property list", event(BinaryPlist()), Outcome::kUIMode, Timing::kReported},
      {"nested entities in an internal DTD subset",
       event(WithEntities(ValidEvent(), NestedEntities(), kNestedEntityUse)), Outcome::kUIMode,
       Timing::kReported},
      {"internal DTD subset whose entities are never used",
       event(WithSubset(ValidEvent(), NestedEntities())),
       Outcome::kUIMode, Timing::kReported},
      {"one large entity used 10,000 times",
       event(WithEntities(ValidEvent(), RepeatedEntity(), RepeatedEntityUse())),
       Outcome::kUIMode, Timing::kReported},
      {"100,000 nested arrays", event(WithNestedXMLArrays(ValidEvent(), 100000)),
       Outcome::kUIMode, Timing::kReported},
      {"30,000 nested arrays within the size bound",
       event(WithNestedTextArrays(kPlainTextEvent, 30000)), Outcome::kUIMode, Timing::kReported},
      {"valid event cut in half", event(ValidEvent().substr(0, ValidEvent().size() / 2)),
       Outcome::kUIMode, Timing::kReported},
      {"EventData of 0 bytes", event(ValidEvent(0)), Outcome::kUIMode, Timing::kReported},
      {"EventData of 1 byte", event(ValidEvent(1)), Outcome::kUIMode, Timing::kReported},
      {"EventData of 15 bytes", event(ValidEvent(15)), Outcome::kUIMode, Timing::kReported},
      {"DeviceName an integer",
       event(Replaced(ValidEvent(), "<string>KV-200</string>", "<integer>200</integer>")),
       Outcome::kUIMode, Timing::kReported},
      {"EventData a string of 16 characters",
       event(Replaced(Replaced(ValidEvent(), "<data>", "<string>"), "</data>", "</string>")),
       Outcome::kUIMode, Timing::kReported},
  };
  // The sizes the bounds are about: the deep rows sit on either side of the 64 KiB bound.
  ASSERT_GT(WithNestedXMLArrays(ValidEvent(), 100000).size(), 64u * 1024);
  ASSERT_LT(WithNestedTextArrays(kPlainTextEvent, 30000).size(), 64u * 1024);
  RunEach(rows);
}

// ---- Device database ----

// A row that adds one bad item to the database beside the good files, then presses the button
// of the good device.
Row DeviceRow(const char* name, std::function<void(Scene&)> add_bad_item) {
  return {name,
          [add_bad_item = std::move(add_bad_item)](Scene& s) {
            add_bad_item(s);
            s.watched.push_back(s.HostileDeviceFile());
            s.watched.push_back(s.database + "/KV-200.plist");
            s.WriteEvent(ValidEvent());
          },
          Outcome::kPushScan, Timing::kReported};
}

Row DeviceFileRow(const char* name, std::string bytes) {
  return DeviceRow(name, [bytes = std::move(bytes)](Scene& s) {
    test::WriteFile(s.HostileDeviceFile(), bytes);
  });
}

TEST_F(HostileInputTest, DeviceDatabase) {
  const std::string plain_text_device =
      "{\n  Device = {\n    DeviceName = \"KV-200\";\n    PLATEN = \"Hostile Driver\";\n  };\n}\n";
  const std::vector<Row> rows = {
      DeviceRow("link to a file outside",
                [](Scene& s) {
                  const std::string target = s.outside + "/notes.txt";
                  test::WriteFile(target, "not a property list: <<< {{ ((\n");
                  s.watched.push_back(target);
                  Must(::symlink(target.c_str(), s.HostileDeviceFile().c_str()) == 0, "symlink");
                }),
      DeviceRow("link to /dev/zero",
                [](Scene& s) {
                  Must(::symlink("/dev/zero", s.HostileDeviceFile().c_str()) == 0, "symlink");
                }),
      DeviceRow("FIFO",
                [](Scene& s) {
                  Must(::mkfifo(s.HostileDeviceFile().c_str(), 0600) == 0, "mkfifo");
                }),
      DeviceRow("folder holding a device file",
                [](Scene& s) {
                  Must(::mkdir(s.HostileDeviceFile().c_str(), 0700) == 0, "mkdir");
                  test::WriteFile(s.HostileDeviceFile() + "/Device.plist", HostileDevice());
                }),
      DeviceRow("100 MiB sparse file that starts as a device file",
                [](Scene& s) {
                  test::WriteFile(s.HostileDeviceFile(), HostileDevice());
                  Must(::truncate(s.HostileDeviceFile().c_str(), 100 << 20) == 0, "truncate");
                }),
      DeviceFileRow("invalid UTF-8 in a comment", WithInvalidUTF8(HostileDevice())),
      DeviceFileRow("binary property list", BinaryPlist()),
      DeviceFileRow("nested entities in an internal DTD subset",
                    WithEntities(HostileDevice(), NestedEntities(), kNestedEntityUse)),
      DeviceFileRow("internal DTD subset whose entities are never used",
                    WithSubset(HostileDevice(), NestedEntities())),
      DeviceFileRow("one large entity used 10,000 times",
                    WithEntities(HostileDevice(), RepeatedEntity(), RepeatedEntityUse())),
      DeviceFileRow("100,000 nested arrays",
                    Replaced(plain_text_device, "{\n", "{\n  Deep = " + Repeated("(", 100000) +
                                                           Repeated(")", 100000) + ";\n")),
      DeviceFileRow("65,000 nested arrays in XML", WithNestedXMLArrays(HostileDevice(), 65000)),
      DeviceFileRow("device file cut in half",
                    HostileDevice().substr(0, HostileDevice().size() / 2)),
      DeviceFileRow("array at the root",
                    Replaced(Replaced(HostileDevice(), "<plist version=\"1.0\">\n",
                                      "<plist version=\"1.0\">\n<array>\n"),
                             "</plist>", "</array>\n</plist>")),
      // Root reads a file of mode 000 all the same; its entry names another device, so the
      // row means the same whether or not it can be read.
      DeviceRow("file of mode 000",
                [](Scene& s) {
                  test::WriteFile(s.HostileDeviceFile(),
                                  test::DeviceFileXML("Korva KV-999",
                                                      "<key>DeviceName</key><string>KV-999"
                                                      "</string>\n"));
                  Must(::chmod(s.HostileDeviceFile().c_str(), 0) == 0, "chmod");
                }),
  };
  // The deep XML file must still be within the 1 MiB bound, or it would test only the bound.
  ASSERT_LT(WithNestedXMLArrays(HostileDevice(), 65000).size(), 1u << 20);
  RunEach(rows);
}

// ---- The process-info file ----

// A process-info file that names no live process of ours: a new instance must be started.
// The stand-in rewrites the file once it runs, so it is compared up to then.
Row StaleRecordRow(const char* name, std::function<std::string(Scene&)> record,
                   bool needs_root = false) {
  return {name,
          [record = std::move(record)](Scene& s) {
            test::MakeFolders(s.InstanceFolder());
            test::WriteFile(s.ProcessInfoFile(), record(s));
            s.watched_until_start.push_back(s.ProcessInfoFile());
            s.env.push_back(kLateReport);
          },
          Outcome::kUIMode, Timing::kReported, needs_root};
}

TEST_F(HostileInputTest, ProcessInfoFile) {
  const std::vector<Row> rows = {
      // A live instance of ours is brought to the front and nothing is started: what makes
      // the rows below start one is what is wrong with their file.
      {"id of a live process of ours (control)",
       [](Scene& s) {
         test::MakeFolders(s.InstanceFolder());
         test::WriteFile(s.ProcessInfoFile(), Record(s.StartSleeper(), 0));
         s.watched.push_back(s.ProcessInfoFile());
       },
       Outcome::kNothing, Timing::kNoStart},
      // Short reads leave zeros: these three bytes read as an id above any pid_max.
      StaleRecordRow("3 bytes", [](Scene&) { return std::string("\xFF\xFF\xFF"); }),
      StaleRecordRow("id -1", [](Scene&) { return Record(-1, 0); }),
      StaleRecordRow("id INT32_MIN", [](Scene&) { return Record(INT32_MIN, 0); }),
      StaleRecordRow("id of another user's process",
                     [](Scene& s) { return Record(s.StartSleeper(kOtherUser), 0); },
                     /*needs_root=*/true),
      // Real id ours, but running as another user: a set-user-id program is not the instance.
      StaleRecordRow("id of a process whose effective user is another",
                     [](Scene& s) {
                       return Record(s.StartSleeperWithIds(::getuid(), kOtherUser, kOtherUser), 0);
                     },
                     /*needs_root=*/true),
      StaleRecordRow("id of a process whose saved user is another",
                     [](Scene& s) {
                       return Record(s.StartSleeperWithIds(::getuid(), ::getuid(), kOtherUser), 0);
                     },
                     /*needs_root=*/true),
      StaleRecordRow("id of a process that has ended",
                     [](Scene&) {
                       const pid_t ended = ::fork();
                       if (ended == 0) ::_exit(0);
                       ::waitpid(ended, nullptr, 0);
                       return Record(ended, 0);
                     }),
      {"link to a record naming a live process of ours",
       [](Scene& s) {
         const std::string target = s.outside + "/process info";
         test::WriteFile(target, Record(s.StartSleeper(), 0));
         s.watched.push_back(target);
         test::MakeFolders(s.InstanceFolder());
         Must(::symlink(target.c_str(), s.ProcessInfoFile().c_str()) == 0, "symlink");
         s.watched_until_start.push_back(s.ProcessInfoFile());
         s.env.push_back(kLateReport);
       },
       Outcome::kUIMode, Timing::kReported},
  };
  RunEach(rows);
}

// Neither the launcher nor the stand-in can get an id through these, so each run waits its
// whole bound; they run side by side.
TEST_F(HostileInputTest, UnusableRecordWaitsOutTheBound) {
  const std::vector<Row> rows = {
      {"process info a FIFO",
       [](Scene& s) {
         test::MakeFolders(s.InstanceFolder());
         Must(::mkfifo(s.ProcessInfoFile().c_str(), 0600) == 0, "mkfifo");
         s.watched.push_back(s.ProcessInfoFile());
       },
       Outcome::kUIMode, Timing::kFullWait},
      {"process info a folder",
       [](Scene& s) {
         test::MakeFolders(s.ProcessInfoFile());
         s.watched.push_back(s.ProcessInfoFile());
       },
       Outcome::kUIMode, Timing::kFullWait},
      // Even as a record it would name a live process of ours, which must not be activated.
      {"instance folder's name taken by a plain file",
       [](Scene& s) {
         test::WriteFile(s.InstanceFolder(), Record(s.StartSleeper(), s.StartSleeper()));
         s.watched.push_back(s.InstanceFolder());
       },
       Outcome::kUIMode, Timing::kFullWait},
  };
  RunTogether({&rows[0], &rows[1], &rows[2]});
}

// ---- The user's temporary folder ----

// What pushscan-explain says of the scene's bundle, run the way its launcher ran: in the same
// /tmp, with the same environment.
std::string ExplainScene(const Scene& s) {
  const std::string out = s.root + "/explain.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(124);
    if (s.private_tmp && !EnterPrivateTmp(s.root, s.tmp)) ::_exit(125);
    ::unsetenv("XDG_RUNTIME_DIR");
    if (s.xdg) ::setenv("XDG_RUNTIME_DIR", s.xdg->c_str(), 1);
    char* argv[] = {const_cast<char*>(PSL_EXPLAIN), const_cast<char*>("--bundle"),
                    const_cast<char*>(s.bundle.c_str()), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "pushscan-explain failed (status " << status << "): "
                  << test::ReadFile(out);
  }
  return test::ReadFile(out);
}

void MakeFolder(const std::string& path, mode_t mode, std::optional<uid_t> owner = std::nullopt) {
  Must(::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), mode) == 0, "mkdir " + path);
  if (owner) Must(::chown(path.c_str(), *owner, *owner) == 0, "chown " + path);
}

TEST_F(HostileInputTest, UserTemporaryFolder) {
  const std::vector<Row> rows = {
      {"open to others, fallback a link to a private folder",
       [](Scene& s) {
         s.xdg = s.root + "/open";
         MakeFolder(*s.xdg, 0777);
         const std::string private_folder = s.root + "/private";
         MakeFolder(private_folder, 0700);
         Must(::symlink(private_folder.c_str(), s.Fallback().c_str()) == 0, "symlink");
         s.watched = {*s.xdg, private_folder, s.Fallback()};
       },
       Outcome::kNothing, Timing::kNoStart, false, /*needs_private_tmp=*/true},
      {"a link to a private folder, fallback readable by others",
       [](Scene& s) {
         const std::string private_folder = s.root + "/private";
         MakeFolder(private_folder, 0700);
         s.xdg = s.root + "/link";
         Must(::symlink(private_folder.c_str(), s.xdg->c_str()) == 0, "symlink");
         MakeFolder(s.Fallback(), 0755);
         s.watched = {*s.xdg, private_folder, s.Fallback()};
       },
       Outcome::kNothing, Timing::kNoStart, false, true},
      {"another user's, fallback another user's",
       [](Scene& s) {
         s.xdg = s.root + "/theirs";
         MakeFolder(*s.xdg, 0700, kOtherUser);
         MakeFolder(s.Fallback(), 0700, kOtherUser);
         s.watched = {*s.xdg, s.Fallback()};
       },
       Outcome::kNothing, Timing::kNoStart, /*needs_root=*/true, true},
      // Anyone may make /tmp/runtime-UID first for a user who has no runtime folder: the
      // launcher then starts nothing and says nothing, and pushscan-explain names the owner.
      {"unset and no session folder, fallback made first by another user",
       [](Scene& s) {
         s.xdg.reset();
         MakeFolder(s.Fallback(), 0700, kOtherUser);
         s.watched = {s.Fallback()};
       },
       Outcome::kNothing, Timing::kNoStart, true, true,
       [](const Scene& s) {
         EXPECT_EQ(test::ReadFile(s.output), "") << "the launcher says nothing";
         const std::string said = ExplainScene(s);
         const struct passwd* pw = ::getpwuid(kOtherUser);
         const std::string uid = "uid " + std::to_string(kOtherUser);
         const std::string owner =
             pw != nullptr ? "user " + std::string(pw->pw_name) + " (" + uid + ")" : uid;
         const std::string fallback =
             std::string(gTempPath) + "/runtime-" + std::to_string(::geteuid());
         for (const std::string& phrase : std::vector<std::string>{
                  "would end without starting anything",
               "not taken as the user's temporary folder: the fallback folder " + fallback +
                   ": a folder of " + owner + ", not yours",
               "To fix: " + fallback + " stands in the way", "sudo rm -r '" + fallback + "'"}) {
           EXPECT_NE(said.find(phrase), std::string::npos) << phrase << "\n" << said;
         }
       }},
      {"a relative path, fallback a plain file",
       [](Scene& s) {
         s.xdg = "run";
         test::WriteFile(s.Fallback(), "not a folder\n");
         s.watched = {s.runtime, s.Fallback()};
       },
       Outcome::kNothing, Timing::kNoStart, false, true},
      {"unset, fallback open to its group",
       [](Scene& s) {
         s.xdg.reset();
         MakeFolder(s.Fallback(), 0750);
         s.watched = {s.Fallback()};
       },
       Outcome::kNothing, Timing::kNoStart, false, true},
      // With the fallback still to be made, a refused folder only moves the run there.
      {"open to its group, fallback missing",
       [](Scene& s) {
         s.xdg = s.root + "/group";
         MakeFolder(*s.xdg, 0750);
         s.watched = {*s.xdg};
       },
       Outcome::kUIMode, Timing::kReported, false, true,
       [](const Scene& s) {
         struct stat st {};
         ASSERT_EQ(::lstat(s.Fallback().c_str(), &st), 0);
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0700u);
         EXPECT_EQ(st.st_uid, ::geteuid());
         EXPECT_EQ(::access((s.Fallback() + "/Orlavo 2.2/process info").c_str(), F_OK), 0);
       }},
  };
  RunEach(rows);
}

}  // namespace
}  // namespace psl

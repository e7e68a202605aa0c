// Shared test helpers: scratch folders, a launcher bundle laid out in one, a host whose clock,
// idle wait, process table and program start are fakes while its files stay real, and real child
// processes started and waited for with a bound. The benchmarks use them too, so nothing here
// depends on the test framework.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "instance/process_info.h"
#include "platform/posix_host.h"

namespace psl::test {

// Removes, when it goes, the event files (KOLT.*.plist) that appeared in the shared event folder
// during its life: a press left behind would be taken by the next test's launcher for its own.
class ScopedEventFiles {
 public:
  ScopedEventFiles();
  ~ScopedEventFiles();
  ScopedEventFiles(const ScopedEventFiles&) = delete;
  ScopedEventFiles& operator=(const ScopedEventFiles&) = delete;

 private:
  std::set<std::string> before_;
};

// A private folder /tmp/PREFIX-XXXXXX, removed with everything in it when the owner goes,
// unless Keep() was called.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "psl-test");
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
void MakeFolders(const std::string& path);  // like mkdir -p
bool Exists(const std::string& path);       // anything at the path, a dangling link included
void RemoveTree(const std::string& path);

// The example commands of a Markdown file, as a user copies them: each line of its sh blocks,
// without the indent of a list and without a comment after it. The tests that run the README's
// examples take them from here, so that they cannot drift apart.
std::vector<std::string> ShellExamples(const std::string& markdown);

// An XML device file as the database holds them.
std::string DeviceFileXML(const std::string& platen, const std::string& device_name_xml,
                          const std::string& network_xml = "");
// An event file's 16 bytes of EventData: the first two given, the rest zero.
std::vector<std::uint8_t> EventBlock(std::uint8_t byte0, std::uint8_t byte1);
// An XML event file; event_block is the bytes of EventData.
std::string EventFileXML(const std::string& file_id, const std::string& device_name,
                         const std::string& connection, const std::vector<std::uint8_t>& block);
// Another user's files ("planted", owned by `uid`) at the shared /tmp's event file names of the
// seconds `from` to `to`, local time, as one who takes them in advance would; a name that is
// there already is left alone. Gives the names planted; `owned` false when one stayed root's.
std::vector<std::string> PlantEventNames(std::time_t from, std::time_t to, uid_t uid,
                                         bool* owned = nullptr);

// Copies a bundle folder (the built one, say) to `to` with its modes and links, as a test that
// runs a launcher of its own needs it; false when the copy failed.
bool CopyBundle(const std::string& from, const std::string& to);

// What a user other than the test's must run or read (a built program, a bundle, a script, a
// source file of the tests), copied where every user reaches it: the clone and its build may lie
// in a folder that only root may enter (/root is 0700 on Debian), and its folders' modes are not
// the tests' to change. The copy keeps the whole path under a scratch folder of its own
// (/tmp/psl-shared-XXXXXX/work/clone/build/pushscan-event), so that what lies beside another
// path lies beside its copy too; folders come with their links, and every copy is readable by
// all, executable by all where its owner may run it. Each path is copied once a process; the
// folder goes when that process ends. Throws when the copy cannot be made.
std::string ReachableCopy(const std::string& path);

// A launcher bundle laid out in a scratch folder:
//   ROOT/Launcher.app/Contents/{MacOS,Resources/Orlavo.app/Contents/{Info.plist,PlugIns/Database}}
// with a private user temporary folder ROOT/run and an event folder ROOT/events.
struct ScratchLayout {
  explicit ScratchLayout(const std::string& root, const std::string& version = "2.2.5");
  std::string root, bundle, resources, child_bundle, database, runtime, events;
  PosixHostConfig Config() const;
  // Copies a built bundle (PSL_BUNDLE_DIR, say) over the layout's; its files win. Throws when
  // the copy fails.
  void CopyBuiltBundle(const std::string& built) const;
  void AddDevice(const std::string& file_name, const std::string& content) const;
  // The device most tests' database holds: D1, of the Korva D1 Driver.
  void AddD1Device(const std::string& file_name) const;
  // The instance folder for the child bundle as laid out (Orlavo 2.2 by default).
  std::string InstanceFolder(const std::string& name = "Orlavo 2.2") const;
  std::string ProcessInfoFile(const std::string& name = "Orlavo 2.2") const;
  void WriteProcessInfo(std::int32_t ui, std::int32_t push,
                        const std::string& name = "Orlavo 2.2") const;
  // What the process-info file holds; zeros where it holds less (or is missing).
  ProcessInfo ReadProcessInfo(const std::string& name = "Orlavo 2.2") const;
};

// The real host with a fake clock, idle wait, process table and program start.
// An activation that records what it was asked to show.
struct FakeActivation : ActivationInterface {
  std::vector<std::int32_t> fronted;
  std::string activation_scanner;  // the notice's scanner, last
  // The notice's devices, last: the open copy's, then the pressed one ("" when they agree).
  std::pair<std::string, std::string> activation_devices;
  bool BringToFront(std::int32_t pid, const ActivationNotice& notice) override {
    fronted.push_back(pid);
    activation_scanner = notice.scanner_name;
    activation_devices = {notice.open_device, notice.pressed_device};
    return true;
  }
};

class FakeHost : public PosixHost {
 public:
  explicit FakeHost(PosixHostConfig config) : PosixHost(std::move(config)) {}

  DateTimeRec now{2008, 1, 1, 12, 0, 1};
  // The steady clock: where it starts, the ticks slept, and how much longer than its ticks each
  // idle wait takes (a real wait overruns a little).
  std::int64_t steady_start_ns = 0;
  std::int64_t ticks = 0;
  std::int64_t overrun_ns_per_wait = 0;
  int waits = 0;
  int waits_with_watch = 0;
  int scandirs = 0;
  // Ids that count as running instances; every other id is no process, unless listed in checks.
  std::set<std::int32_t> live_pids;
  std::map<std::int32_t, ProcessCheck> checks;
  // The executable of an id; one that CheckProcess is given among the programs runs the program.
  std::map<std::int32_t, std::string> executables;
  // The activation the tests hand the launch sequence beside this host (the host itself knows
  // nothing of it): RunLaunchSequence(host, host.front).
  FakeActivation front;
  std::vector<std::vector<std::string>> started;
  // Called after each idle wait with its count, e.g. to let a started instance report.
  std::function<void(int)> after_wait;

  void GetTime(DateTimeRec* t) override { *t = now; }
  std::int64_t GetSteadyNanoseconds() override {
    return steady_start_ns + ticks * 1000000000 / 60 + waits * overrun_ns_per_wait;
  }
  bool WaitNextEvent(EventMask, std::uint32_t sleep_ticks, FileWatch* watch) override;
  OSStatus GetProcessForPID(std::int32_t pid, ProcessSerialNumber* psn) override;
  ProcessCheck CheckProcess(std::int32_t pid, std::optional<FileTime> recorded,
                            const std::vector<std::string>& programs) override;
  bool StartBackgroundProcess(const std::vector<std::string>& argv) override;
  std::optional<std::vector<std::string>> scandir(const std::string& folder) override;
};

// A scratch folder, the launcher's layout in it, and a fake host on that layout: what the tests
// of one part of the run start from.
struct ScratchHost {
  ScopedTempDir tmp;
  ScratchLayout layout{tmp.path()};
  FakeHost host{layout.Config()};
};

// What a program that ran gave: its exit status (128 + N when signal N ended it, -1 when it was
// killed on time-out or never started), and what the kernel reported of it when it was reaped.
struct RunResult {
  int status = -1;
  long elapsed_ms = 0;
  long cpu_ms = 0;  // user and system time of the program itself
  std::int64_t elapsed_ns = 0;  // the same two at full precision
  std::int64_t cpu_ns = 0;
  long max_rss_kib = 0;  // its peak resident set (ru_maxrss)
  std::int64_t ended_realtime_ns = 0;  // when it was reaped, on CLOCK_REALTIME; 0 if it was not
};

// Our own environment with entries set (NAME=VALUE, each replacing ours of that name) and names
// dropped; a dropped name that ends in '*' drops every name that begins with the rest.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& drop = {});

// A program ready to start, as often as wanted: its argument vector and its whole environment
// (exactly env, nothing of ours unless it is in env) are built once, so that a start does
// nothing between fork and exec but point the standard streams where they go. An empty stream
// path leaves ours, as does a file that cannot be opened; one path for standard output and error
// gives one file, both writing to it.
class Program {
 public:
  struct Streams {
    std::string in, out, err;
  };
  Program(std::vector<std::string> argv, std::vector<std::string> env, Streams streams = {});
  // The vectors point into the strings, which a copy or move would not carry along.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Gives the process id, or -1 when fork fails.
  pid_t Start() const;
  // Starts it and waits for it, at most timeout_ms from just before the fork, from which the
  // elapsed time counts too.
  RunResult Run(long timeout_ms) const;

 private:
  pid_t Fork(std::int64_t* forked_at_ns) const;

  std::vector<std::string> argv_, env_;
  std::vector<char*> argp_, envp_;
  Streams streams_;
};

// For a child whose exec failed: says on its standard error "cannot run PROGRAM: ENOENT", so that
// the log a failing test prints holds the reason. Writes only, allocates nothing.
void SayExecFailed(const char* program, int error);

// Why no private mount namespace can be made here, in one line; "" when one can. A child makes
// one and marks its mounts private, which fails where / is not a mount point (a chroot) or where
// namespaces are not ours to make. Asked once a process.
std::string NoPrivateMounts();

// Runs a program and waits for it, at most timeout_ms; extra environment entries are NAME=VALUE
// on top of ours. With stdout_path or stderr_path, the program's standard output or error goes
// to that file.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     long timeout_ms, const std::string& stdout_path = {},
                     const std::string& stderr_path = {});
// Standard output and error go to the files named, when named (the same name for both: one file).
// The same in two halves, for programs that run side by side: the start gives the process id;
// the wait, at most timeout_ms from the call, gives what RunProgram gives (elapsed from the call).
// The wait ends as soon as the child does (it does not poll on a period), so its figures can be
// used to time the child. A child that is not ours to wait for gives status -1 at once.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& stdout_path = {}, const std::string& stderr_path = {});
RunResult AwaitProgram(pid_t pid, long timeout_ms);

// Runs a program like RunProgram, its standard output caught in a file and its standard error in
// a pipe (so that a file-size limit set by in_child does not reach it). in_child runs in the
// child just before the program starts.
struct CapturedRun {
  int status = -1;
  std::string out, err;
};
CapturedRun RunCapturing(const std::vector<std::string>& argv,
                         const std::function<void()>& in_child = {}, long timeout_ms = 10000);

// A child of the test that stays until killed; reaped (or left a zombie) by the test. A caught
// signal ends it too, since it only waits for one.
pid_t StartSleeper();

// The processes whose parent is `parent` (zombies included), from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent);
// Ends a child of ours by its id and reaps it: SIGTERM, then SIGKILL once grace_ms have passed.
void EndChild(pid_t pid, long grace_ms = 2000);

// Live processes whose executable is the file `exe` (found by its identity, whatever path the
// process's mount namespace shows), and a way to end them all.
std::vector<pid_t> ProcessesOf(const std::string& exe);
// A process's argument vector. A process found by its executable may be early in its exec, when
// it already shows the new executable but its arguments are not set up yet and read as none:
// this waits (at most 5 s) until they are there.
std::vector<std::string> CommandLineOf(pid_t pid);
void EndProcessesOf(const std::string& exe);

// Runs `body` on a thread. When it has not finished within 5 s, opens `fifo` for writing so that
// a reader blocked on it is released, waits for the thread and reports false.
bool FinishesPromptly(const std::function<void()>& body, const std::string& fifo);

// A user made for the test (useradd, no home, no login shell) and removed with it, whatever
// way the test ends. Needs root. The name is the prefix and a number of this process.
class ThrowawayUser {
 public:
  ThrowawayUser(const std::string& scratch, const std::string& prefix);
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool ok() const { return created_ && uid_ != 0; }
  // What useradd said, for a test that could not make the user.
  std::string why() const { return why_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Ends every process of the user, by id, until none is left (at most a few seconds).
  void EndProcesses() const;
  // Removes the user's plain files from /tmp (a program's preview or lock files): a later user
  // given the same id must not inherit them.
  void RemoveFilesInTmp() const;

 private:
  std::string name_, why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

// Waits, at most timeout_ms, until the predicate holds; gives its last answer.
bool WaitUntil(const std::function<bool()>& predicate, long timeout_ms);

}  // namespace psl::test

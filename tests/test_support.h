// Shared test helpers: scratch folders, a launcher bundle laid out in one, and a host whose
// clock, idle wait, process table and program start are fakes while its files stay real.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "instance/process_info.h"
#include "platform/posix_host.h"

namespace psl::test {

// A private folder under /tmp, removed with everything in it when the owner goes.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
void MakeFolders(const std::string& path);  // like mkdir -p
bool Exists(const std::string& path);       // anything at the path, a dangling link included
void RemoveTree(const std::string& path);

// An XML device file as the database holds them.
std::string DeviceFileXML(const std::string& platen, const std::string& device_name_xml,
                          const std::string& network_xml = "");
// An XML event file; event_block is the bytes of EventData.
std::string EventFileXML(const std::string& file_id, const std::string& device_name,
                         const std::string& connection, const std::vector<std::uint8_t>& block);

// A launcher bundle laid out in a scratch folder:
//   ROOT/Launcher.app/Contents/{MacOS,Resources/Orlavo.app/Contents/{Info.plist,PlugIns/Database}}
// with a private user temporary folder ROOT/run and an event folder ROOT/events.
struct ScratchLayout {
  explicit ScratchLayout(const std::string& root, const std::string& version = "2.2.5");
  std::string root, bundle, resources, child_bundle, database, runtime, events;
  PosixHostConfig Config() const;
  void AddDevice(const std::string& file_name, const std::string& content) const;
  // The instance folder for the child bundle as laid out (Orlavo 2.2 by default).
  std::string InstanceFolder(const std::string& name = "Orlavo 2.2") const;
  void WriteProcessInfo(std::int32_t ui, std::int32_t push,
                        const std::string& name = "Orlavo 2.2") const;
};

// The real host with a fake clock, idle wait, process table and program start.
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
  std::vector<std::int32_t> fronted;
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
  OSErr SetFrontProcess(const ProcessSerialNumber& psn) override;
  bool StartBackgroundProcess(const std::vector<std::string>& argv) override;
  std::optional<std::vector<std::string>> scandir(const std::string& folder) override;
};

// Runs a program and waits for it, at most timeout_ms; gives its exit status (-1 on time-out,
// when it is killed). Extra environment entries are NAME=VALUE. With stdout_path or stderr_path,
// the program's standard output or error goes to that file.
struct RunResult {
  int status = -1;
  long elapsed_ms = 0;
  long cpu_ms = 0;  // user and system time of the program itself
};
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     long timeout_ms, const std::string& stdout_path = {},
                     const std::string& stderr_path = {});
// Standard output and error go to the files named, when named (the same name for both: one file).
// The same in two halves, for programs that run side by side: the start gives the process id;
// the wait, at most timeout_ms from the call, gives what RunProgram gives (elapsed from the call).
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

// A child of the test that stays until killed; reaped (or left a zombie) by the test.
pid_t StartSleeper();

// Live processes whose executable is `exe`, and a way to end them all.
std::vector<pid_t> ProcessesOf(const std::string& exe);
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
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Ends every process of the user, by id, until none is left (at most a few seconds).
  void EndProcesses() const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

// Waits, at most timeout_ms, until the predicate holds; gives its last answer.
bool WaitUntil(const std::function<bool()>& predicate, long timeout_ms);

}  // namespace psl::test

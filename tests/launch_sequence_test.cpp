// The launch sequence with a fake clock, idle wait, process table and start, over real folders.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/child_app.h"
#include "launcher/launch_sequence.h"
#include "pushscan/push_scan_event.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::FakeHost;
using test::ScopedTempDir;
using test::ScratchLayout;

// Each test runs the real RunLaunchSequence against a scratch folder tree with one device file and
// a fake host built on that tree's configuration. A test first sets the stage through process-info
// files, event files and the process ids the host calls live, then runs the sequence and reads
// what the host recorded: starts, activations and idle waits. The after_wait hook changes the
// files in the middle of the wait, which is how a new instance reports itself. Tests that run a
// table of cases build a fresh host for each, so no counts or clock time carry over.
class LaunchSequenceTest : public ::testing::Test {
 protected:
  LaunchSequenceTest() : layout_(dir_.path()), host_(layout_.Config()) {
    layout_.AddDevice("KV-200.plist",
                      test::DeviceFileXML("Korva KV-200 Flatbed",
                                          "<key>DeviceName</key><string>KV-200</string>"));
  }

  // An event file stamped at the fake clock's second.
  void PressScanButton(std::uint8_t byte0 = 0x12, std::uint8_t byte1 = 0x01) {
    // The file name comes from host_.now, so a test that wants the path again has to compute it
    // from the same clock value.
    test::WriteFile(EventFilePath(layout_.events, host_.now),
                    test::EventFileXML("KorvaQX_PushScan", "KV-200", "",
                                       test::EventBlock(byte0, byte1)));
  }

  std::string Executable() const { return layout_.resources + "/Orlavo.app/Contents/MacOS/Orlavo"; }

  // The order of these three matters: members are built in declaration order, the layout needs the
  // folder's path and the host needs the layout's configuration. Destruction runs in reverse, so
  // the folder goes last.
  ScopedTempDir dir_;
  ScratchLayout layout_;
  FakeHost host_;
};

TEST_F(LaunchSequenceTest, UIModeStartsAndWaitsTheWholeBoundWhenNobodyReports) {
  EXPECT_EQ(RunLaunchSequence(host_, host_.front), 0);
  ASSERT_EQ(host_.started.size(), 1u);
  EXPECT_EQ(host_.started[0], (std::vector<std::string>{Executable(), "uimode"}));
  // One poll a second; the tenth second ends it.
  EXPECT_EQ(host_.waits, 10);
  // Ticks are sixtieths of a second: ten waits of 60 make 600.
  EXPECT_EQ(host_.ticks, 600);
  EXPECT_TRUE(host_.front.fronted.empty());
}

TEST_F(LaunchSequenceTest, WaitEndsAtTheFirstPollThatSeesTheNewInstance) {
  // The id has to be live before it shows up in the file, as an id that fails the process check
  // does not end the wait.
  host_.live_pids.insert(4242);
  // The hook runs after an idle wait and before the poll that follows it, so a file written at
  // wait 3 is seen without a fourth wait.
  host_.after_wait = [&](int wait) {
    if (wait == 3) layout_.WriteProcessInfo(4242, 0);
  };
  EXPECT_EQ(RunLaunchSequence(host_, host_.front), 0);
  EXPECT_EQ(host_.started.size(), 1u);
  EXPECT_EQ(host_.waits, 3);
  // Every wait was handed the watch of the process-info file.
  EXPECT_EQ(host_.waits_with_watch, 3);
}

// The bound has to be measured in nanoseconds, not by comparing whole seconds. Starting at 0.98 s
// with waits of 1.003 s, nine waits reach 10.007 s: the seconds figure has gone from 0 to 10, yet
// only 9.027 s have passed. The tenth wait brings it to 10.03 s.
TEST_F(LaunchSequenceTest, WaitLastsTheWholeTenSecondsWhereverTheClockStarts) {
  struct Case {
    const char* name;
    std::int64_t start_ns;    // where the steady clock stands when the wait begins
    std::int64_t overrun_ns;  // how much longer than its second each idle wait takes
  };
  const Case cases[] = {
      {"start of a second, exact waits", 0, 0},
      {"end of a second, exact waits", 999999999, 0},
      {"end of a second, waits that overrun", 980000000, 3000000},
      {"middle of a second, waits that overrun", 500000000, 3000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(layout_.Config());
    host.steady_start_ns = c.start_ns;
    host.overrun_ns_per_wait = c.overrun_ns;
    EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
    const std::int64_t waited = host.GetSteadyNanoseconds() - c.start_ns;
    EXPECT_GE(waited, kPostStartWaitNanoseconds);
    // It ends at the first poll past the bound, not one later.
    EXPECT_LT(waited - kPostStartWaitNanoseconds, 1000000000 + c.overrun_ns);
  }
}

TEST_F(LaunchSequenceTest, OtherModesSlotDoesNotEndTheWait) {
  // The first argument fills the UI slot and the second the push-scan slot. This run is in UI mode
  // and its own slot stays 0, so it waits to the end.
  host_.after_wait = [&](int) { layout_.WriteProcessInfo(0, 777); };
  EXPECT_EQ(RunLaunchSequence(host_, host_.front), 0);
  EXPECT_EQ(host_.waits, 10);
}

TEST_F(LaunchSequenceTest, RunningInstanceOfTheModeIsActivatedAndNothingStarts) {
  struct Case {
    const char* name;
    bool push_scan;
    std::int32_t ui, push;
    std::vector<std::int32_t> live;
    bool expect_start;
  };
  // Each mode looks only at its own slot: a live UI instance does not keep a push-scan run from
  // starting one, nor the reverse. The last two rows hold ids with no live process behind them,
  // which count as no instance.
  const Case cases[] = {
      {"UI instance runs", false, 100, 0, {100}, false},
      {"push-scan instance runs", true, 0, 200, {200}, false},
      {"only a UI instance, push-scan run", true, 100, 0, {100}, true},
      {"only a push-scan instance, UI run", false, 0, 200, {200}, true},
      {"stale id", false, 300, 0, {}, true},
      {"negative id", false, -5, 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folders, as an event file left by a push-scan case would turn a
    // later UI case into a push-scan run.
    ScopedTempDir dir;
    ScratchLayout layout(dir.path());
    layout.AddDevice("KV-200.plist",
                     test::DeviceFileXML("Korva KV-200 Flatbed",
                                         "<key>DeviceName</key><string>KV-200</string>"));
    FakeHost host(layout.Config());
    host.live_pids.insert(c.live.begin(), c.live.end());
    layout.WriteProcessInfo(c.ui, c.push);
    if (c.push_scan) {
      test::WriteFile(EventFilePath(layout.events, host.now),
                      test::EventFileXML("KorvaQX_PushScan", "KV-200", "",
                                         std::vector<std::uint8_t>(16, 1)));
    }
    EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
    EXPECT_EQ(host.started.size(), c.expect_start ? 1u : 0u);
    if (!c.expect_start) {
      EXPECT_EQ(host.front.fronted, std::vector<std::int32_t>{c.push_scan ? c.push : c.ui});
      // The wait belongs to a start, so activating a running instance returns without one.
      EXPECT_EQ(host.waits, 0);
      // A notice in place of the window names the scanner that was pressed.
      EXPECT_EQ(host.front.activation_scanner, c.push_scan ? "KV-200" : "");
    }
  }
}

TEST_F(LaunchSequenceTest, StaleIdStillInTheFileDoesNotEndTheWait) {
  struct Case {
    const char* name;
    ProcessCheck stale;
    int report_at_wait;  // 0: the new instance never reports
    int expected_waits;
  };
  const Case cases[] = {
      {"gone, never replaced", ProcessCheck::kNoSuchProcess, 0, 10},
      {"a thread, never replaced", ProcessCheck::kThread, 0, 10},
      {"gone, the new instance reports", ProcessCheck::kNoSuchProcess, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(layout_.Config());
    // The old id is in the file before the run begins, so a slot that is merely not zero proves
    // nothing; the id in it has to pass the process check at every poll.
    layout_.WriteProcessInfo(300, 0);
    host.checks[300] = c.stale;
    host.live_pids.insert(4242);
    host.after_wait = [&](int wait) {
      // Waits count from 1, so a report_at_wait of 0 never matches.
      if (wait == c.report_at_wait) layout_.WriteProcessInfo(4242, 0);
    };
    EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
    EXPECT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.waits, c.expected_waits);
  }
}

// The real host's process table and files; the start and the activation are recorded instead of
// done, and each idle wait only moves a fake steady clock by its second.
class RecordingHost : public PosixHost {
 public:
  using PosixHost::PosixHost;
  test::FakeActivation front;
  int started = 0;
  // Reporting success lets the sequence go on into its wait, as after a real start.
  bool StartBackgroundProcess(const std::vector<std::string>&) override {
    ++started;
    return true;
  }
  std::int64_t steady_ns = 0;
  bool WaitNextEvent(EventMask, std::uint32_t ticks, FileWatch*) override {
    // The clock moves only here, so without this step the wait would never reach its bound. The
    // 64-bit factor comes before the division: 60 ticks make 60000000000, too large for 32 bits,
    // and then exactly one second.
    steady_ns += ticks * std::int64_t{1000000000} / 60;
    return false;
  }
  std::int64_t GetSteadyNanoseconds() override { return steady_ns; }
};

TEST_F(LaunchSequenceTest, OnlyARealInstanceThatCouldHaveWrittenTheFileIsActivated) {
  // A thread of this process: its id has a /proc entry of its own.
  std::promise<pid_t> thread_id;
  // Holds the thread in place until the cases are done, since its /proc entry goes away when it
  // ends.
  std::promise<void> release;
  std::thread thread([&] {
    thread_id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    release.get_future().wait();
  });
  const pid_t tid = thread_id.get_future().get();
  const pid_t instance = test::StartSleeper();
  const pid_t zombie = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffered output the child
  // copied from the test process.
  if (zombie == 0) ::_exit(0);
  // Waiting with WNOWAIT returns once the child has ended but does not reap it, so it is surely a
  // zombie by the time the cases run.
  siginfo_t ended{};
  ::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT);  // left unreaped

  struct Case {
    const char* name;
    std::int32_t pid;
    std::int64_t file_age_s;  // how long ago the process-info file was last changed
    ProcessCheck expected;
  };
  const Case cases[] = {
      {"the instance, which wrote the file after it started", instance, 0, ProcessCheck::kRunning},
      {"a thread id", tid, 0, ProcessCheck::kThread},
      {"a zombie", zombie, 0, ProcessCheck::kZombie},
      {"a process started after the file's last change", instance, 60,
       ProcessCheck::kStartedAfterWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    layout_.WriteProcessInfo(c.pid, 0);
    const std::string file = layout_.InstanceFolder() + "/process info";
    // Only the modification time is set; UTIME_OMIT leaves the access time alone. With an age of
    // 60 the file looks older than the sleeper started above, so that process cannot have written
    // it.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - c.file_age_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    RecordingHost host(layout_.Config());
    // Within the loop this name hides the sleeper's process id, which the case carries as c.pid.
    const InstanceFolder instance = GetProcessInfoSpec(host, /*create=*/true);
    ASSERT_FALSE(instance.failure);
    const FSSpec& spec = instance.spec;
    std::optional<FileTime> recorded;
    // Called for the file's time, which CheckInstanceProcess needs to tell a process that started
    // after the last change.
    ReadProcessInfo(host, spec, &recorded);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(CheckInstanceProcess(host, c.pid, recorded), c.expected)
        << Describe(CheckInstanceProcess(host, c.pid, recorded));

    EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
    const bool activated = c.expected == ProcessCheck::kRunning;
    EXPECT_EQ(host.started, activated ? 0 : 1);
    EXPECT_EQ(host.front.fronted, activated ? std::vector<std::int32_t>{c.pid}
                                      : std::vector<std::int32_t>{});
  }
  // The thread must be released before the join, which would otherwise block for good.
  release.set_value();
  thread.join();
  ::kill(instance, SIGKILL);
  ::waitpid(instance, nullptr, 0);
  ::waitpid(zombie, nullptr, 0);
}

TEST_F(LaunchSequenceTest, UnknownOwnExecutablePathStartsNothing) {
  // A bundle in the current folder would be found if the place of the executable were guessed.
  char old_cwd[4096];
  // The current folder belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(layout_.resources.c_str()), 0);
  // None of these is an absolute path. From the resources folder, which holds Orlavo.app, a place
  // worked out relative to the current folder could lead to the bundle.
  for (const char* executable : {"", "Launcher", "Contents/MacOS/Launcher"}) {
    SCOPED_TRACE(executable);
    PosixHostConfig config = layout_.Config();
    config.executable_path = executable;
    FakeHost host(config);
    EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
    EXPECT_TRUE(host.started.empty());
    EXPECT_EQ(GetChildAPPBundle(host), nullptr);
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

TEST_F(LaunchSequenceTest, PushScanEventStartsWithTheRequest) {
  PressScanButton(0x23, 0x02);
  EXPECT_EQ(RunLaunchSequence(host_, host_.front), 0);
  ASSERT_EQ(host_.started.size(), 1u);
  const std::string event = EventFilePath(layout_.events, host_.now);
  // The event names the scanner KV-200, while the driver argument carries the full name from the
  // matching device file. The comparison covers the order of the arguments too.
  EXPECT_EQ(host_.started[0],
            (std::vector<std::string>{Executable(), "driver:Korva KV-200 Flatbed", "scantype:2",
                                      "eventtype:1", "adftype:2", "kolt:" + event}));
  // The event file stays where it is.
  EXPECT_EQ(::access(event.c_str(), F_OK), 0);
}

TEST_F(LaunchSequenceTest, MissingScanningApplicationEndsTheRunAtOnce) {
  test::RemoveTree(layout_.child_bundle);
  EXPECT_EQ(RunLaunchSequence(host_, host_.front), 0);
  EXPECT_TRUE(host_.started.empty());
  EXPECT_EQ(host_.waits, 0);
  // The run ends before either instance folder is created, so a missing application leaves no
  // trace in the temporary folder.
  EXPECT_EQ(::access(layout_.InstanceFolder("Orlavo").c_str(), F_OK), -1);
  EXPECT_EQ(::access(layout_.InstanceFolder().c_str(), F_OK), -1);
}

TEST_F(LaunchSequenceTest, RefusedTemporaryFolderEndsTheRunQuietly) {
  PosixHostConfig config = layout_.Config();
  config.runtime_dir.clear();
  const std::string fallback = layout_.root + "/runtime-" + std::to_string(::geteuid());
  // With no runtime folder configured, the host falls back to this per-user path. The link leads
  // to the layout's own runtime folder, so it is the link itself that gets refused, not a missing
  // target.
  ASSERT_EQ(::symlink(layout_.runtime.c_str(), fallback.c_str()), 0);
  FakeHost host(config);
  EXPECT_EQ(RunLaunchSequence(host, host.front), 0);
  EXPECT_TRUE(host.started.empty());
}

}  // namespace
}  // namespace psl

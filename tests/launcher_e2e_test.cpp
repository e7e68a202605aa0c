// The real launcher binary, run from a copy of the built bundle in a folder whose path holds
// blanks and quote characters, with the real stand-in scanning application.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::RunProgram;
using test::RunResult;
using test::ScopedTempDir;

class LauncherEndToEndTest : public ::testing::Test {
 protected:
  LauncherEndToEndTest() {
    folder_ = dir_.path() + "/My \"Scan\" 'Apps' $HOME";
    test::MakeFolders(folder_);
    bundle_ = folder_ + "/Launcher.app";
    const RunResult copy = RunProgram({"/bin/cp", "-a", PSL_BUNDLE_DIR, bundle_}, {}, 10000);
    EXPECT_EQ(copy.status, 0);
    runtime_ = dir_.path() + "/run";
    EXPECT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    launcher_ = bundle_ + "/Contents/MacOS/Launcher";
    orlavo_ = bundle_ + "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo";
    report_ = dir_.path() + "/report";
  }
  ~LauncherEndToEndTest() override {
    test::EndProcessesOf(orlavo_);
    for (const std::string& event : events_) ::unlink(event.c_str());
  }

  std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime_, "ORLAVO_TIMEOUT=30",
                                 "ORLAVO_REPORT=" + report_};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  RunResult RunLauncher(const std::vector<std::string>& extra_env = {}, long timeout_ms = 15000) {
    return RunProgram({launcher_}, Environment(extra_env), timeout_ms);
  }
  // The arguments the stand-in reported, once it has reported them.
  std::vector<std::string> ReportedArguments() {
    test::WaitUntil([&] { return test::ReadFile(report_).find("\nfd ") != std::string::npos; },
                    5000);
    std::istringstream lines(test::ReadFile(report_));
    std::vector<std::string> args;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
    }
    return args;
  }
  ProcessInfo ReadInstanceRecord() const {
    ProcessInfo info;
    std::ifstream in(runtime_ + "/Orlavo 2.2/process info", std::ios::binary);
    in.read(reinterpret_cast<char*>(&info), sizeof info);
    return info;
  }
  // Presses the scan button with the event tool built beside the bundle.
  void PressScanButton(const std::vector<std::string>& options) {
    std::vector<std::string> argv{std::string(PSL_BUNDLE_DIR) + "/../pushscan-event"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--folder");
    argv.push_back(gTempPath);
    const std::string out = dir_.path() + "/event-path";
    // The tool prints the path it wrote; catch it through a shell-free redirect.
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string path = test::ReadFile(out);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    events_.push_back(path);
  }

  ScopedTempDir dir_;
  std::string folder_, bundle_, runtime_, launcher_, orlavo_, report_;
  std::vector<std::string> events_;
};

TEST_F(LauncherEndToEndTest, UIModeStartsThenASecondRunActivatesTheInstance) {
  const RunResult first = RunLauncher();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(ReportedArguments(), (std::vector<std::string>{orlavo_, "uimode"}));
  // The launcher waits for the new instance to report, not for the whole bound.
  EXPECT_LT(first.elapsed_ms, 5000);
  const std::vector<pid_t> running = test::ProcessesOf(orlavo_);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(ReadInstanceRecord().uiModePid, running[0]);

  ::unlink(report_.c_str());
  const RunResult second = RunLauncher();
  EXPECT_EQ(second.status, 0);
  EXPECT_LT(second.elapsed_ms, 2000);
  EXPECT_EQ(test::ProcessesOf(orlavo_), running);  // nothing new started
  EXPECT_EQ(::access(report_.c_str(), F_OK), -1);
}

TEST_F(LauncherEndToEndTest, PushScanEventStartsWithTheRequestThenActivates) {
  PressScanButton({"--device", "KV-200", "--scan-type", "2", "--adf-type", "1"});
  const RunResult first = RunLauncher();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(ReportedArguments(),
            (std::vector<std::string>{orlavo_, "driver:Korva KV-200 Flatbed", "scantype:2",
                                      "eventtype:0", "adftype:1", "kolt:" + events_.back()}));
  EXPECT_NE(ReadInstanceRecord().pushScanPid, 0);
  EXPECT_EQ(ReadInstanceRecord().uiModePid, 0);

  // A second press reaches the instance that runs; the event file stays.
  ::unlink(report_.c_str());
  PressScanButton({"--device", "KV-310"});
  const RunResult second = RunLauncher();
  EXPECT_EQ(second.status, 0);
  EXPECT_LT(second.elapsed_ms, 2000);
  EXPECT_EQ(test::ProcessesOf(orlavo_).size(), 1u);
  EXPECT_EQ(::access(report_.c_str(), F_OK), -1);
  for (const std::string& event : events_) EXPECT_EQ(::access(event.c_str(), F_OK), 0);
}

TEST_F(LauncherEndToEndTest, NetworkDeviceAndFallbackDriverNames) {
  PressScanButton({"--device", "KV-500", "--network", "--event-type", "3"});
  EXPECT_EQ(RunLauncher().status, 0);
  const std::vector<std::string> args = ReportedArguments();
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(args[1], "driver:Korva KV-500 Network");
  EXPECT_EQ(args[3], "eventtype:3");
}

TEST_F(LauncherEndToEndTest, InstanceOnlyInTheOtherModesSlotDoesNotStopAStart) {
  EXPECT_EQ(RunLauncher().status, 0);  // a UI-mode instance runs from here on
  ASSERT_EQ(test::ProcessesOf(orlavo_).size(), 1u);
  ::unlink(report_.c_str());
  PressScanButton({"--device", "KV-310", "--scan-type", "4"});
  EXPECT_EQ(RunLauncher().status, 0);
  const std::vector<std::string> args = ReportedArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args[1], "driver:Korva KV-310");
  EXPECT_EQ(test::ProcessesOf(orlavo_).size(), 2u);
}

TEST_F(LauncherEndToEndTest, StaleIdStartsANewInstance) {
  test::MakeFolders(runtime_ + "/Orlavo 2.2");
  // An id that no process has: ours, after it ended, is as good as any.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const ProcessInfo stale{ended, 0};
  test::WriteFile(runtime_ + "/Orlavo 2.2/process info",
                  std::string(reinterpret_cast<const char*>(&stale), sizeof stale));
  EXPECT_EQ(RunLauncher().status, 0);
  EXPECT_EQ(ReportedArguments().size(), 2u);
  EXPECT_EQ(test::ProcessesOf(orlavo_).size(), 1u);
}

TEST_F(LauncherEndToEndTest, MissingScanningApplicationEndsTheRunAtOnce) {
  test::RemoveTree(bundle_ + "/Contents/Resources/Orlavo.app");
  const RunResult run = RunLauncher();
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.elapsed_ms, 2000);
  EXPECT_EQ(::access(report_.c_str(), F_OK), -1);
  EXPECT_EQ(::access((runtime_ + "/Orlavo 2.2").c_str(), F_OK), -1);
}

TEST_F(LauncherEndToEndTest, InstanceThatNeverReportsIsAwaitedTenSeconds) {
  const RunResult run = RunLauncher({"ORLAVO_SILENT=1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReportedArguments().size(), 2u);
  EXPECT_GE(run.elapsed_ms, 9500);
  EXPECT_LT(run.elapsed_ms, 12500);
}

TEST_F(LauncherEndToEndTest, WaitEndsSoonAfterALateReport) {
  const RunResult run = RunLauncher({"ORLAVO_REPORT_DELAY_MS=2500"});
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(run.elapsed_ms, 2400);
  EXPECT_LT(run.elapsed_ms, 4500);
}

}  // namespace
}  // namespace psl

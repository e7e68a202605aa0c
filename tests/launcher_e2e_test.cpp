// The real launcher binary, run from a copy of the built bundle in a folder whose path holds
// blanks and quote characters, with the real stand-in scanning application.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "tests/json_reader.h"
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
    EXPECT_TRUE(test::CopyBundle(PSL_BUNDLE_DIR, bundle_));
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
  // The descriptors the stand-in reported it holds.
  std::vector<std::string> ReportedDescriptors() const {
    std::istringstream lines(test::ReadFile(report_));
    std::vector<std::string> fds;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("fd ", 0) == 0) fds.push_back(line.substr(3));
    }
    return fds;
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
  ASSERT_GE(args.size(), 2u);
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

TEST_F(LauncherEndToEndTest, InstanceThatNeverReportsIsAwaitedTenSecondsWithoutSpinning) {
  // Others write to the instance folder all through the wait.
  const std::string folder = runtime_ + "/Orlavo 2.2";
  test::MakeFolders(folder);
  std::atomic<bool> stop{false};
  long writes = 0;
  std::thread writer([&] {
    for (; !stop; ++writes) {
      test::WriteFile(folder + "/busy.tmp", "x");
      ::rename((folder + "/busy.tmp").c_str(), (folder + "/busy").c_str());
    }
  });
  const RunResult run = RunLauncher({"ORLAVO_SILENT=1"});
  stop = true;
  writer.join();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReportedArguments().size(), 2u);
  EXPECT_GE(run.elapsed_ms, 10000);  // the whole bound, counted exactly
  EXPECT_LT(run.elapsed_ms, 12500);
  EXPECT_GT(writes, 1000);
  // A wait that woke for every write of the folder would spend seconds on the processor.
  EXPECT_LT(run.cpu_ms, 500);
}

TEST_F(LauncherEndToEndTest, OverlappingRunsStartOneInstance) {
  // The instance takes a second to come up, so every run but the first overlaps its start.
  const std::vector<std::string> env = Environment({"ORLAVO_REPORT_DELAY_MS=1000"});
  struct Case {
    const char* name;
    int runs;
    long apart_ms;
  };
  const Case cases[] = {
      {"six runs at once on a first-ever press", 6, 0},
      {"three presses 0.3 s apart, a stale id in the slot", 3, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> runs;
    for (int i = 0; i < c.runs; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.apart_ms));
      runs.push_back(test::StartProgram({launcher_}, env));
    }
    for (const pid_t run : runs) EXPECT_EQ(test::AwaitProgram(run, 30000).status, 0);
    const std::vector<pid_t> instances = test::ProcessesOf(orlavo_);
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(ReadInstanceRecord().uiModePid, instances[0]);
    // The lock stayed with the launcher: the instance holds only its standard descriptors.
    EXPECT_EQ(ReportedDescriptors(), (std::vector<std::string>{"0", "1", "2"}));
    // Killed, it leaves its id in the slot for the next case.
    test::EndProcessesOf(orlavo_);
  }
}

// Started with standard descriptors closed (a daemon's script may do that), the launcher fills
// them before it opens anything, so that no file of its own takes their numbers, and the instance
// it starts gets all three.
TEST_F(LauncherEndToEndTest, ClosedStandardDescriptorsAreFilledBeforeAnythingIsOpened) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"all three closed", {0, 1, 2}},
      {"only output closed", {1}},
      {"input and errors closed", {0, 2}},
  };
  const std::vector<std::string> env = test::EnvironmentWith(Environment());
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(report_.c_str());
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
      for (const int fd : c.closed) ::close(fd);
      char* argv[] = {const_cast<char*>(launcher_.c_str()), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    EXPECT_EQ(test::AwaitProgram(run, 20000).status, 0);
    EXPECT_EQ(ReportedDescriptors(), (std::vector<std::string>{"0", "1", "2"}));
    test::EndProcessesOf(orlavo_);
  }
}

TEST_F(LauncherEndToEndTest, TurnHeldForeverIsWaitedForUpToItsBoundOnly) {
  // A process that takes the instance folder's turn and never gives it back: this one.
  const std::string folder = runtime_ + "/Orlavo 2.2";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const RunResult run = RunLauncher({}, 30000);
  ::close(held);
  EXPECT_EQ(run.status, 0);  // -1: still waiting after 30 s
  // It went on after the bound (11.5 s), not before; then it started the instance, which
  // reports at once.
  EXPECT_GE(run.elapsed_ms, 11400);
  EXPECT_LT(run.elapsed_ms, 16000);
  EXPECT_EQ(test::ProcessesOf(orlavo_).size(), 1u);
  EXPECT_EQ(ReadInstanceRecord().uiModePid, test::ProcessesOf(orlavo_).at(0));
}

TEST_F(LauncherEndToEndTest, DisplayThatNeverAnswersEndsTheActivationWithinItsBound) {
#if !defined(PSL_TEST_X11)
  GTEST_SKIP() << "built without the X11 route (PSL_X11_ROUTE=OFF, or xcb missing): the "
                  "launcher talks to no display";
#endif
  EXPECT_EQ(RunLauncher().status, 0);  // an instance runs, started without a display
  const std::vector<pid_t> running = test::ProcessesOf(orlavo_);
  ASSERT_EQ(running.size(), 1u);

  // A display server that takes connections and never says a word: display N listens on TCP
  // port 6000 + N; the first free one is taken.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  int display = 50;
  for (; display < 100; ++display) {
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + display));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
  }
  ASSERT_LT(display, 100);
  ASSERT_EQ(::listen(server, 4), 0);
  const std::string display_name = "127.0.0.1:" + std::to_string(display);

  const RunResult run = RunLauncher({"DISPLAY=" + display_name}, 10000);
  EXPECT_EQ(run.status, 0);  // -1 would be a launcher still hanging after 10 s
  EXPECT_EQ(test::ProcessesOf(orlavo_), running);  // nothing new started

  // The launcher did connect, and nothing of it holds the connection any more.
  ASSERT_EQ(::fcntl(server, F_SETFL, O_NONBLOCK), 0);
  const int connection = ::accept(server, nullptr, nullptr);
  ASSERT_GE(connection, 0) << "the launcher never reached the display";
  struct pollfd p {connection, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(n, 0);  // end of stream: the connection was closed
  ::close(connection);
  ::close(server);
}

TEST_F(LauncherEndToEndTest, WaitEndsSoonAfterALateReport) {
  const RunResult run = RunLauncher({"ORLAVO_REPORT_DELAY_MS=2500"});
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(run.elapsed_ms, 2400);
  EXPECT_LT(run.elapsed_ms, 4500);
}

// pushscan-explain and the launcher, one after the other on the same situation: the action
// the tool names is the one the launcher takes, and the tool itself changes nothing.
class ExplainAgreementEndToEndTest : public LauncherEndToEndTest {
 public:
  // What the table's situations use to arrange themselves.
  using LauncherEndToEndTest::bundle_;
  using LauncherEndToEndTest::PressScanButton;
  using LauncherEndToEndTest::report_;
  using LauncherEndToEndTest::ReportedArguments;
  using LauncherEndToEndTest::RunLauncher;

 protected:
  std::optional<test::JSONValue> Explain() {
    const std::string out = dir_.path() + "/explain.json";
    const RunResult run =
        RunProgram({PSL_EXPLAIN, "--json", "--bundle", bundle_}, Environment(), 10000, out);
    EXPECT_EQ(run.status, 0);
    std::optional<test::JSONValue> json = test::ParseJSON(test::ReadFile(out));
    EXPECT_TRUE(json) << test::ReadFile(out);
    return json;
  }
  bool InstanceFolderExists() const {
    return ::access((runtime_ + "/Orlavo 2.2").c_str(), F_OK) == 0;
  }
  // Back to a fresh situation: no instance, no folder, no event of an earlier case, no
  // stand-in id of an earlier case.
  void Reset() {
    test::EndProcessesOf(orlavo_);
    test::RemoveTree(runtime_ + "/Orlavo 2.2");
    for (const std::string& event : events_) ::unlink(event.c_str());
    events_.clear();
    ::unlink(report_.c_str());
    EndStandIns();
  }
  ~ExplainAgreementEndToEndTest() override { EndStandIns(); }

 public:
  // Writes the process-info file as a crashed instance would have left it, `age_s` seconds ago.
  void WriteStaleRecord(std::int32_t ui, std::int32_t push, int age_s) {
    test::MakeFolders(runtime_ + "/Orlavo 2.2");
    const std::string file = runtime_ + "/Orlavo 2.2/process info";
    const ProcessInfo info{ui, push};
    test::WriteFile(file, std::string(reinterpret_cast<const char*>(&info), sizeof info));
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_s;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // A thread of this test that lives until the case ends: its id is no process.
  pid_t StartThread() {
    std::promise<pid_t> id;
    std::future<pid_t> got = id.get_future();
    thread_ = std::thread([this, &id] {
      id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      release_.get_future().wait();
    });
    return got.get();
  }
  // A process of ours that starts now, after the record was written.
  pid_t StartLateProcess() {
    late_ = test::StartProgram({"/bin/sleep", "30"}, {});
    return late_;
  }

 private:
  void EndStandIns() {
    if (thread_.joinable()) {
      release_.set_value();
      thread_.join();
      release_ = std::promise<void>();
    }
    if (late_ > 0) {
      ::kill(late_, SIGKILL);
      ::waitpid(late_, nullptr, 0);
      late_ = 0;
    }
  }
  std::thread thread_;
  std::promise<void> release_;
  pid_t late_ = 0;
};

struct AgreementCase {
  const char* name;
  std::function<void(ExplainAgreementEndToEndTest&)> arrange;
  const char* mode;
  const char* action;
  const char* ui_check = nullptr;  // what the tool says of uiModePid, when the case is about it
};

TEST_F(ExplainAgreementEndToEndTest, ToolNamesTheActionTheLauncherTakes) {
  using Test = ExplainAgreementEndToEndTest;
  const std::vector<AgreementCase> cases = {
      {"no event, no instance", [](Test&) {}, "uimode", "start"},
      {"valid event, no instance",
       [](Test& t) { t.PressScanButton({"--device", "KV-200", "--scan-type", "3", "--adf-type", "2"}); },
       "pushscan", "start"},
      {"valid event, push-scan instance running",
       [](Test& t) {
         t.PressScanButton({"--device", "KV-310"});
         EXPECT_EQ(t.RunLauncher().status, 0);
         EXPECT_EQ(t.ReportedArguments().size(), 5u);
         ::unlink(t.report_.c_str());
         t.PressScanButton({"--device", "KV-500", "--network"});
       },
       "pushscan", "activate"},
      {"valid event, only a UI-mode instance running",
       [](Test& t) {
         EXPECT_EQ(t.RunLauncher().status, 0);
         EXPECT_EQ(t.ReportedArguments().size(), 2u);
         ::unlink(t.report_.c_str());
         t.PressScanButton({"--device", "KV-200"});
       },
       "pushscan", "start"},
      {"event for an unknown device", [](Test& t) { t.PressScanButton({"--device", "KV-999"}); },
       "uimode", "start"},
      {"UI slot naming a thread",
       [](Test& t) { t.WriteStaleRecord(t.StartThread(), 0, 60); }, "uimode", "start", "thread"},
      {"UI slot naming a process started after the record",
       [](Test& t) {
         const pid_t late = t.StartLateProcess();
         t.WriteStaleRecord(late, 0, 60);
       },
       "uimode", "start", "startedAfterWrite"},
      {"bundle without the scanning application",
       [](Test& t) {
         t.PressScanButton({"--device", "KV-200"});
         test::RemoveTree(t.bundle_ + "/Contents/Resources/Orlavo.app");
       },
       "uimode", "end"},
  };
  for (const AgreementCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.arrange(*this);
    const std::vector<pid_t> before = test::ProcessesOf(orlavo_);
    const bool folder_before = InstanceFolderExists();

    const std::optional<test::JSONValue> json = Explain();
    ASSERT_TRUE(json);
    const test::JSONValue& action = (*json)["action"];
    EXPECT_EQ((*json)["mode"].string, c.mode);
    ASSERT_EQ(action["kind"].string, c.action);
    EXPECT_EQ((*json)["events"].array.size(), 5u);
    if (c.ui_check != nullptr) {
      EXPECT_EQ((*json)["instance"]["uiModePidCheck"].string, c.ui_check);
    }
    // The tool started, activated and created nothing.
    EXPECT_EQ(test::ProcessesOf(orlavo_), before);
    EXPECT_EQ(InstanceFolderExists(), folder_before);
    EXPECT_EQ(::access(report_.c_str(), F_OK), -1);

    EXPECT_EQ(RunLauncher().status, 0);
    const std::vector<pid_t> after = test::ProcessesOf(orlavo_);
    if (action["kind"].string == "start") {
      std::vector<std::string> argv;
      for (const test::JSONValue& arg : action["argv"].array) argv.push_back(arg.string);
      EXPECT_EQ(ReportedArguments(), argv);
      EXPECT_EQ(after.size(), before.size() + 1);
    } else if (action["kind"].string == "activate") {
      const pid_t pid = static_cast<pid_t>(action["pid"].number);
      EXPECT_EQ(ReadInstanceRecord().pushScanPid, pid);
      EXPECT_NE(std::find(before.begin(), before.end(), pid), before.end());
      EXPECT_EQ(after, before);
      EXPECT_EQ(::access(report_.c_str(), F_OK), -1);
    } else {
      EXPECT_FALSE(action["reason"].string.empty());
      EXPECT_TRUE(after.empty());
      EXPECT_EQ(::access(report_.c_str(), F_OK), -1);
      EXPECT_FALSE(InstanceFolderExists());
    }
  }
}

}  // namespace
}  // namespace psl

// Real scanning programs behind the button, as a user runs them: xsane and simple-scan wrapped
// with their profiles by pushscan-wrap, a private Xvfb display with openbox, SANE's test
// backend as the scanner, and everything of the desktop run as a throw-away user. A press that
// names the SANE device opens exactly that device; the next press brings the program to the
// front and starts nothing; a run without an event brings the same copy to the front.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "tests/test_support.h"
#include "tests/x11_support.h"

namespace psl {
namespace {

#if defined(PSL_TEST_X11)

using test::RunProgram;
using test::RunResult;
using test::WaitUntil;

struct Program {
  const char* profile;
  const char* path;
  // A part of a window title that shows the device, when the program puts it there.
  const char* title_shows;
};

class ScanningProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the desktop as a throw-away user, made as root";
    std::string why;
    server_ = test::XServer::Start(dir_.path(), &why);
    if (!server_) GTEST_SKIP() << why;
    ASSERT_TRUE(server_->StartWindowManager());
    user_ = std::make_unique<test::ThrowawayUser>(dir_.path(), "pslprog");
    ASSERT_TRUE(user_->ok()) << user_->why();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);

    // SANE's test backend, which Debian ships switched off, switched on for this user only.
    const std::string sane = dir_.path() + "/sane";
    test::MakeFolders(sane);
    test::WriteFile(sane + "/dll.conf", "test\n");
    if (::access("/etc/sane.d/test.conf", R_OK) == 0) {
      test::WriteFile(sane + "/test.conf", test::ReadFile("/etc/sane.d/test.conf"));
    }
    // Readable by the user whatever the test's umask: a backend list SANE cannot read leaves
    // the device openable by name but nameless ("unknown:0").
    for (const char* file : {"/dll.conf", "/test.conf"}) ::chmod((sane + file).c_str(), 0644);
    ASSERT_EQ(::chmod(sane.c_str(), 0755), 0);
    home_ = dir_.path() + "/home";
    runtime_ = dir_.path() + "/run";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home_.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(::chown(runtime_.c_str(), user_->uid(), user_->gid()), 0);
    env_ = {"DISPLAY=" + server_->display(), "HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_,
            "SANE_CONFIG_DIR=" + sane, "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11", "USER=" + user_->name(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus"};
    // The session bus of the user's desktop: GTK programs look for one, and without it GLib
    // would start one of its own that nobody ends.
    bus_ = test::StartProgram(AsUser({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                      "--address=unix:path=" + runtime_ + "/bus"}),
                              {}, dir_.path() + "/bus.log", dir_.path() + "/bus.log");
    ASSERT_TRUE(WaitUntil([&] { return ::access((runtime_ + "/bus").c_str(), F_OK) == 0; }, 10000))
        << test::ReadFile(dir_.path() + "/bus.log");
  }

  void TearDown() override {
    if (user_) user_->EndProcesses();  // the program, its helpers and the bus, by id
    if (bus_ > 0) test::AwaitProgram(bus_, 5000);
    server_.reset();
    for (const std::string& event : events_) ::unlink(event.c_str());
    // What the user's programs left in /tmp (xsane's preview files).
    if (user_) user_->RemoveFilesInTmp();
    user_.reset();
  }

  // A command run as the user, with the session's environment and nothing else.
  std::vector<std::string> AsUser(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid()),
                                  "--regid=" + std::to_string(user_->gid()), "--init-groups",
                                  "/usr/bin/env", "-i"};
    argv.insert(argv.end(), env_.begin(), env_.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  // The launcher's bundle with the program wrapped by its profile as the scanning application.
  void WrapProgram(const Program& program) {
    bundle_ = dir_.path() + "/Launcher.app";
    ASSERT_TRUE(test::CopyBundle(PSL_BUNDLE_DIR, bundle_));
    const std::string resources = bundle_ + "/Contents/Resources";
    test::RemoveTree(resources + "/Orlavo.app");
    const std::string log = dir_.path() + "/wrap.log";
    const RunResult wrap = RunProgram({PSL_BUILD_DIR "/pushscan-wrap", "--profile", program.profile,
                                       "--device", "KV-200", "--exec", program.path, resources},
                                      {}, 10000, log, log);
    ASSERT_EQ(wrap.status, 0) << test::ReadFile(log);
  }

  ::testing::AssertionResult Press(const std::string& sane_device = "test:0") {
    const std::string out = dir_.path() + "/event-path";
    const RunResult event =
        RunProgram({PSL_BUILD_DIR "/pushscan-event", "--device", "KV-200", "--sane-device", sane_device},
                   {}, 10000, out, out);
    std::string path = test::ReadFile(out);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    if (event.status != 0) return ::testing::AssertionFailure() << "pushscan-event: " << path;
    events_.push_back(path);
    return RunLauncher();
  }

  ::testing::AssertionResult RunLauncher() {
    const std::string log = dir_.path() + "/launcher.log";
    const RunResult run = RunProgram(AsUser({bundle_ + "/Contents/MacOS/Launcher"}), {}, 20000, log, log);
    if (run.status != 0) return ::testing::AssertionFailure() << "launcher ended with " << run.status;
    return ::testing::AssertionSuccess();
  }

  ProcessInfo Record() const {
    ProcessInfo info;
    std::ifstream in(runtime_ + "/Orlavo 1.0/" + gProcessInfoFileName, std::ios::binary);
    in.read(reinterpret_cast<char*>(&info), sizeof info);
    return info;
  }

  bool ActiveIsOf(pid_t pid) {
    const xcb_window_t active = x().Active();
    return active != XCB_NONE && x().PidOf(active) == static_cast<std::uint32_t>(pid);
  }

  // The managed windows of a process.
  std::vector<xcb_window_t> WindowsOf(pid_t pid) {
    std::vector<xcb_window_t> windows;
    for (const xcb_window_t w : x().ClientList()) {
      if (x().PidOf(w) == static_cast<std::uint32_t>(pid)) windows.push_back(w);
    }
    return windows;
  }

  // Up once a window titled with `title_shows` is managed (any window, for nullptr) and the
  // process has mapped no window and dropped none for half a second. xsane maps its windows one
  // after another as it starts, and the window manager gives each new one the focus: a press or
  // a look in between finds the program without the window it will keep, or loses the focus
  // the test gave another window.
  ::testing::AssertionResult WaitUntilUp(pid_t pid, const char* title_shows) {
    std::vector<std::string> titles;
    const bool titled = WaitUntil(
        [&] {
          titles = x().TitlesOfProcess(pid);
          return std::any_of(titles.begin(), titles.end(), [&](const std::string& t) {
            return title_shows == nullptr || t.find(title_shows) != std::string::npos;
          });
        },
        30000);
    if (!titled) {
      return ::testing::AssertionFailure() << "no window title shows " << title_shows
                                           << "; titles: " << ::testing::PrintToString(titles);
    }
    using Clock = std::chrono::steady_clock;
    std::vector<xcb_window_t> before = WindowsOf(pid);
    Clock::time_point changed = Clock::now();
    const bool settled = WaitUntil(
        [&] {
          std::vector<xcb_window_t> now = WindowsOf(pid);
          if (now != before) {
            before = std::move(now);
            changed = Clock::now();
          }
          return Clock::now() - changed >= std::chrono::milliseconds(500);
        },
        30000);
    if (!settled) return ::testing::AssertionFailure() << "its windows kept changing";
    return ::testing::AssertionSuccess();
  }

  void PressOpensTheDeviceAndOneCopyServesEveryPress(const Program& program) {
    if (::access(program.path, X_OK) != 0) {
      FAIL() << program.path << " is not installed (scripts/install-deps.sh programs installs it)";
    }
    WrapProgram(program);
    ASSERT_TRUE(Press());

    // The program, started by the wrapper under the id it reported, with exactly the device.
    std::vector<pid_t> running;
    ASSERT_TRUE(WaitUntil([&] { return (running = test::ProcessesOf(program.path)).size() == 1; },
                          20000))
        << "processes of " << program.path << ": " << running.size()
        << "; launcher: " << test::ReadFile(dir_.path() + "/launcher.log");
    const pid_t pid = running[0];
    EXPECT_EQ(test::CommandLineOf(pid), (std::vector<std::string>{program.path, "test:0"}))
        << "launcher and program: " << test::ReadFile(dir_.path() + "/launcher.log");
    const ProcessInfo record = Record();
    EXPECT_EQ(record.pushScanPid, pid);
    EXPECT_EQ(record.uiModePid, pid) << "one copy serves both modes";

    ASSERT_TRUE(WaitUntilUp(pid, program.title_shows)) << "process " << pid;
    EXPECT_TRUE(server_->Screenshot(std::string(PSL_BUILD_DIR "/x11-") + program.profile + ".png"));

    // The second press: to the front, nothing started.
    xcb_window_t blocker = XCB_NONE;
    ASSERT_TRUE(test::ActivateOtherWindow(x(), &blocker));
    ASSERT_FALSE(ActiveIsOf(pid));
    ASSERT_TRUE(Press());
    EXPECT_TRUE(WaitUntil([&] { return ActiveIsOf(pid); }, 5000))
        << "active window " << x().Active() << " is not the program's";
    EXPECT_EQ(test::ProcessesOf(program.path), running);

    // A run without an event (UI mode) finds the same copy and brings it to the front.
    x().RequestActive(blocker);
    ASSERT_TRUE(WaitUntil([&] { return x().Active() == blocker; }, 3000));
    for (const std::string& event : events_) ::unlink(event.c_str());
    ASSERT_TRUE(RunLauncher());
    EXPECT_TRUE(WaitUntil([&] { return ActiveIsOf(pid); }, 5000))
        << "UI mode did not bring the running copy to the front";
    EXPECT_EQ(test::ProcessesOf(program.path), running) << "UI mode started a second copy";
  }

  test::XClient& x() { return server_->client(); }

  // The stand-in notification service of the user's session, logging into the user's home.
  ::testing::AssertionResult StartNotifier() {
    notes_ = home_ + "/notifications.log";
    notifier_ = test::StartProgram(
        AsUser({"/usr/bin/python3", test::ReachableCopy(PSL_SOURCE_DIR "/tests/desktop_bus.py"),
                "notifications", notes_}),
        {}, dir_.path() + "/notifier.log", dir_.path() + "/notifier.log");
    const bool up = WaitUntil(
        [&] {
          const std::string out = dir_.path() + "/has-owner";
          RunProgram(AsUser({"/usr/bin/dbus-send", "--session", "--print-reply",
                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner",
                             "string:org.freedesktop.Notifications"}),
                     {}, 10000, out, out);
          return test::ReadFile(out).find("boolean true") != std::string::npos;
        },
        30000);
    if (up) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << test::ReadFile(dir_.path() + "/notifier.log");
  }

  // pushscan-explain as the user in the session.
  std::string ExplainAsUser(const std::vector<std::string>& args) {
    std::vector<std::string> command{test::ReachableCopy(PSL_BUILD_DIR "/pushscan-explain"),
                                     "--bundle", bundle_};
    command.insert(command.end(), args.begin(), args.end());
    const std::vector<std::string> argv = AsUser(command);
    const std::string out = dir_.path() + "/explain.out";
    RunProgram(argv, {}, 20000, out, out);
    return test::ReadFile(out);
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::XServer> server_;
  std::unique_ptr<test::ThrowawayUser> user_;
  std::string home_, runtime_, bundle_;
  std::vector<std::string> env_;
  std::vector<std::string> events_;
  pid_t bus_ = -1;
  pid_t notifier_ = -1;  // ended with the user's processes
  std::string notes_;
};

// xsane's main window is titled with the opened device's model ("xsane 0.999
// frontend-tester:0" for the test backend's first device).
TEST_F(ScanningProgramTest, XsaneOpensThePressedDevice) {
  PressOpensTheDeviceAndOneCopyServesEveryPress({"xsane", "/usr/bin/xsane", "frontend-tester:0"});
}

// simple-scan shows the device in a list inside its window, not in a title; the test checks
// its argument vector and keeps a screenshot (build/x11-simple-scan.png).
TEST_F(ScanningProgramTest, SimpleScanOpensThePressedDevice) {
  PressOpensTheDeviceAndOneCopyServesEveryPress({"simple-scan", "/usr/bin/simple-scan", nullptr});
}

// xsane takes no other device while it runs: a press on test:0 while it is open on test:1 brings
// it up all the same, starts nothing, and the user is told which scanner it is open on and what
// to do; pushscan-explain says the same. (Where no notification can reach the desktop, the
// explanation's own tests show what it says: this session's bus is found from its runtime
// folder too.)
TEST_F(ScanningProgramTest, XsaneOpenOnAnotherScannerIsBroughtUpAndTheUserIsTold) {
  const Program xsane{"xsane", "/usr/bin/xsane", "frontend-tester:1"};
  if (::access(xsane.path, X_OK) != 0) FAIL() << "xsane is not installed";
  WrapProgram(xsane);
  ASSERT_TRUE(StartNotifier());
  ASSERT_TRUE(Press("test:1"));
  std::vector<pid_t> running;
  ASSERT_TRUE(WaitUntil([&] { return (running = test::ProcessesOf(xsane.path)).size() == 1; },
                        20000))
      << test::ReadFile(dir_.path() + "/launcher.log");
  const pid_t pid = running[0];
  ASSERT_TRUE(WaitUntilUp(pid, xsane.title_shows)) << "process " << pid;
  EXPECT_EQ(test::ReadFile(runtime_ + "/Orlavo 1.0/" + kStartedDeviceFileName),
            std::to_string(pid) + " test:1\n");

  xcb_window_t blocker = XCB_NONE;
  ASSERT_TRUE(test::ActivateOtherWindow(x(), &blocker));
  ASSERT_TRUE(Press("test:0"));
  EXPECT_TRUE(WaitUntil([&] { return ActiveIsOf(pid); }, 5000)) << "not brought up";
  EXPECT_EQ(test::ProcessesOf(xsane.path), running) << "a second copy was started";
  std::string notes;
  EXPECT_TRUE(WaitUntil([&] { return !(notes = test::ReadFile(notes_)).empty(); }, 5000));
  EXPECT_NE(notes.find("\"summary\": \"xsane is open on another scanner\""), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("The scan button of KV-200 (test:0) was pressed, but xsane is open on "
                       "test:1 and cannot change scanners while it runs. To scan from test:0, "
                       "close xsane, then press the button again."),
            std::string::npos)
      << notes;

  const std::string explained = ExplainAsUser({"--last"});
  EXPECT_NE(explained.find("the instance was started on test:1"), std::string::npos) << explained;
  EXPECT_NE(explained.find("To fix: xsane is open on test:1, not on the pressed test:0, and takes "
                           "no other scanner while it runs: close it, then press the button "
                           "again.\n"),
            std::string::npos)
      << explained;
  EXPECT_NE(explained.find("and a notification would say so; it would start nothing."),
            std::string::npos)
      << explained;

  // A press on the scanner it is open on brings it up without a word.
  ASSERT_TRUE(test::ActivateOtherWindow(x(), &blocker));
  ASSERT_TRUE(Press("test:1"));
  EXPECT_TRUE(WaitUntil([&] { return ActiveIsOf(pid); }, 5000));
  EXPECT_EQ(test::ReadFile(notes_), notes) << "a press on the open scanner was commented on";
}

#else

TEST(ScanningProgram, NeedsXcb) {
  GTEST_SKIP() << "built without the X11 route (PSL_X11_ROUTE=OFF, or xcb missing: "
                  "scripts/install-deps.sh x11 installs it)";
}

#endif

}  // namespace
}  // namespace psl

// A real X11 program from the system behind the launcher, through a bundle made by
// pushscan-wrap, on a private Xvfb display with openbox: the first press starts it, the second
// brings its window to the front and starts nothing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

class WrappedX11ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // zenity is a GTK program: its windows carry _NET_WM_PID and WM_CLIENT_MACHINE as GDK sets
    // them, with nothing done for the launcher's sake.
    const std::optional<std::string> zenity = test::FindProgram("zenity");
    if (!zenity) GTEST_SKIP() << "zenity is not installed (scripts/install-deps.sh x11 installs it)";
    zenity_ = test::Canonical(*zenity);
    std::string why;
    server_ = test::XServer::Start(dir_.path(), &why);
    if (!server_) GTEST_SKIP() << why;
    ASSERT_TRUE(server_->StartWindowManager());

    bundle_ = dir_.path() + "/Launcher.app";
    ASSERT_TRUE(test::CopyBundle(PSL_BUNDLE_DIR, bundle_));
    const std::string resources = bundle_ + "/Contents/Resources";
    test::RemoveTree(resources + "/Orlavo.app");
    // The program a user would wrap is often a script that names the dialog to open; exec keeps
    // the process id all the way to the program's window.
    const std::string script = dir_.path() + "/scan-dialog";
    test::WriteFile(script, "#!/bin/sh\nexec '" + *zenity +
                                "' --info --title 'Wrapped scanner' --text Scanning --timeout 60\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    const RunResult wrap =
        RunProgram({PSL_BUILD_DIR "/pushscan-wrap", "--exec", script, "--version", "4.1.7",
                    "--database", PSL_SOURCE_DIR "/tools/orlavo/Database", resources},
                   {}, 10000, dir_.path() + "/wrap.log", dir_.path() + "/wrap.log");
    ASSERT_EQ(wrap.status, 0) << test::ReadFile(dir_.path() + "/wrap.log");
    wrapper_ = resources + "/Orlavo.app/Contents/MacOS/Orlavo";
    runtime_ = dir_.path() + "/run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // The wrapped program left the launcher's process tree; it is ended by its id, and only
    // when that id is still a zenity of this test's.
    for (const pid_t pid : OwnZenity()) ::kill(pid, SIGKILL);
    for (const pid_t pid : test::ProcessesOf(wrapper_)) ::kill(pid, SIGKILL);
    server_.reset();
    for (const std::string& event : events_) ::unlink(event.c_str());
  }

  // The zenity processes this test's presses started: those given its runtime folder. Other
  // tests on the machine run zenity too (the GNOME ones, as another user), at any time; theirs
  // are neither counted nor ended.
  std::vector<pid_t> OwnZenity() const {
    std::vector<pid_t> own;
    const std::string mark = "XDG_RUNTIME_DIR=" + runtime_;
    for (const pid_t pid : test::ProcessesOf(zenity_)) {
      std::istringstream environ(test::ReadFile("/proc/" + std::to_string(pid) + "/environ"));
      for (std::string entry; std::getline(environ, entry, '\0');) {
        if (entry == mark) {
          own.push_back(pid);
          break;
        }
      }
    }
    return own;
  }

  ProcessInfo ReadInstanceRecord() const {
    ProcessInfo info;
    std::ifstream in(runtime_ + "/Orlavo 4.1/" + gProcessInfoFileName, std::ios::binary);
    in.read(reinterpret_cast<char*>(&info), sizeof info);
    return info;
  }

  // A press as the scanner's event component makes it, then the launcher.
  ::testing::AssertionResult Press() {
    const std::string out = dir_.path() + "/event-path";
    const RunResult event = RunProgram(
        {PSL_BUILD_DIR "/pushscan-event", "--device", "KV-200", "--scan-type", "1"}, {}, 10000,
        out, out);
    std::string path = test::ReadFile(out);
    while (!path.empty() && path.back() == '\n') path.pop_back();
    if (event.status != 0) return ::testing::AssertionFailure() << "pushscan-event: " << path;
    events_.push_back(path);
    const RunResult run = RunProgram(
        {bundle_ + "/Contents/MacOS/Launcher"},
        {"DISPLAY=" + server_->display(), "XDG_RUNTIME_DIR=" + runtime_, "NO_AT_BRIDGE=1",
         "GDK_BACKEND=x11", "HOME=" + dir_.path()},
        15000, dir_.path() + "/launcher.log", dir_.path() + "/launcher.log");
    if (run.status != 0) return ::testing::AssertionFailure() << "launcher ended with " << run.status;
    return ::testing::AssertionSuccess();
  }

  test::XClient& x() { return server_->client(); }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::XServer> server_;
  std::string zenity_, bundle_, wrapper_, runtime_;
  std::vector<std::string> events_;
};

TEST_F(WrappedX11ProgramTest, SecondPressBringsTheWrappedProgramToTheFront) {
  ASSERT_TRUE(Press());
  // The wrapper reported itself under its own id before it became the program.
  const pid_t pid = ReadInstanceRecord().pushScanPid;
  ASSERT_GT(pid, 0);
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(WaitUntil([&] { return (window = x().WindowOfProcess(pid)).has_value(); }, 20000))
      << "no managed window of process " << pid << "; launcher output: "
      << test::ReadFile(dir_.path() + "/launcher.log");
  const std::vector<pid_t> running = OwnZenity();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(std::find(running.begin(), running.end(), pid), running.end())
      << "the reported id is not the program's";

  xcb_window_t blocker = XCB_NONE;
  ASSERT_TRUE(test::ActivateOtherWindow(x(), &blocker));
  ASSERT_NE(x().Active(), *window);

  ASSERT_TRUE(Press());
  EXPECT_TRUE(WaitUntil([&] { return x().Active() == *window; }, 3000))
      << "active window is " << x().Active() << ", the program's is " << *window;
  EXPECT_EQ(OwnZenity(), running);  // nothing new started
  EXPECT_TRUE(test::ProcessesOf(wrapper_).empty());
  EXPECT_EQ(ReadInstanceRecord().pushScanPid, pid);
}

#else

TEST(WrappedX11Program, NeedsXcb) {
  GTEST_SKIP() << "built without the X11 route (PSL_X11_ROUTE=OFF, or xcb missing: "
                  "scripts/install-deps.sh x11 installs it)";
}

#endif

}  // namespace
}  // namespace psl

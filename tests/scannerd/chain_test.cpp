// The whole chain behind a button with the scanner service: the tests' own backend with two
// scanners as the service's, the service on a private bus and a private loopback, the listener
// as a throw-away desktop user, the real launcher with xsane wrapped by its profile (a device
// file per scanner), and xsane itself on a private Xvfb with openbox, reaching the scanners
// through the service at net:localhost. The press that counts is the second one: xsane is open
// and holds its scanner, and the buttons must still reach the user.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/scannerd/scannerd_world.h"
#include "tests/test_support.h"
#include "tests/x11_support.h"

namespace psl::test {
namespace {

const std::string kFirst = ScannerdWorld::kDevice;  // pslbtn:libusb:001:004, KV-200
constexpr const char kSecond[] = "pslbtn:libusb:001:005";
constexpr const char kSecondKey[] = "libusb-001-005";
constexpr const char kXsane[] = "/usr/bin/xsane";

class ScannerdChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for its namespaces and its desktop user";
    if (const std::string why = ::psl::test::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {kXsane, "/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/dbus-daemon"}) {
      if (!Exists(tool)) GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh x11 programs)";
    }
    ASSERT_EQ(world_.Lay(), "");
    const std::string root = world_.root();
    WriteFile(root + "/svc/pslbtn.conf", "state " + root + "/state\ndevice libusb:001:004 PB-1\n"
                                         "device libusb:001:005 PB-2\n");
    MakeFolders(root + "/state/" + kSecondKey);
    chmod((root + "/state/" + kSecondKey).c_str(), 0777);

    std::string why;
    server_ = XServer::Start(root, &why);
    if (!server_) GTEST_SKIP() << why;
    ASSERT_TRUE(server_->StartWindowManager());
    user_ = std::make_unique<ThrowawayUser>(root, "pslchain");
    ASSERT_TRUE(user_->ok()) << user_->why();
    const std::string uid = std::to_string(user_->uid());
    // logind's state for the user's session in front: the service serves the user in front,
    // and the listener acts only for one.
    world_.SetFront(user_->uid());
    MakeFolders("/run/systemd/sessions");
    MakeFolders("/run/systemd/users");
    WriteFile("/run/systemd/sessions/c1", "UID=" + uid + "\nUSER=" + user_->name() +
                                              "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\n"
                                              "CLASS=user\nSEAT=seat0\nDISPLAY=" +
                                              server_->display() + "\n");
    WriteFile("/run/systemd/users/" + uid, "NAME=" + user_->name() +
                                               "\nSTATE=active\nDISPLAY=c1\nSESSIONS=c1\n"
                                               "SEATS=seat0\nACTIVE_SESSIONS=c1\n"
                                               "ONLINE_SESSIONS=c1\n");
    // logind's files are everyone's to read; the listener reads them as the user.
    for (const std::string& file : {std::string("/run/systemd/seats/seat0"),
                                    std::string("/run/systemd/sessions/c1"),
                                    "/run/systemd/users/" + uid}) {
      chmod(file.c_str(), 0644);
    }
    for (const char* folder : {"/run/systemd", "/run/systemd/seats", "/run/systemd/sessions",
                               "/run/systemd/users"}) {
      chmod(folder, 0755);
    }
    ASSERT_TRUE(world_.StartService()) << world_.ServiceLog();

    home_ = root + "/home";
    runtime_ = root + "/run-user";
    for (const std::string& folder : {home_, runtime_}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
      ASSERT_EQ(chown(folder.c_str(), user_->uid(), user_->gid()), 0);
    }
    // The launcher's bundle with xsane wrapped: a device file for each scanner.
    bundle_ = root + "/Launcher.app";
    ASSERT_TRUE(CopyBundle(PSL_BUNDLE_DIR, bundle_));
    const std::string resources = bundle_ + "/Contents/Resources";
    RemoveTree(resources + "/Orlavo.app");
    const RunResult wrap =
        RunProgram({PSL_BUILD_DIR "/pushscan-wrap", "--profile", "xsane", "--device", "KV-200",
                    "--device", "KV-500", "--exec", kXsane, resources},
                   {}, 10000, root + "/wrap.log", root + "/wrap.log");
    ASSERT_EQ(wrap.status, 0) << ReadFile(root + "/wrap.log");
    settings_ = root + "/press.conf";
    WriteFile(settings_, "scannerd_user=root\nscanbd_user=root\nlauncher=" + bundle_ +
                             "/Contents/MacOS/Launcher\n"
                             "device=" + kFirst + "|KV-200\n"
                             "device=" + std::string(kSecond) + "|KV-500\naction=scan|0\n");
    chmod(settings_.c_str(), 0644);

    env_ = {"DISPLAY=" + server_->display(), "HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_,
            "SANE_CONFIG_DIR=" + root + "/cli", "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
            "NO_AT_BRIDGE=1", "GDK_BACKEND=x11", "USER=" + user_->name(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus",
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/bus"};
    // The user's session bus: GTK looks for one, and the launcher's notice goes there.
    session_bus_ = StartProgram(AsUser({"/usr/bin/dbus-daemon", "--session", "--nofork",
                                        "--address=unix:path=" + runtime_ + "/bus"}),
                                {}, root + "/session-bus.log", root + "/session-bus.log");
    ASSERT_TRUE(WaitUntil([&] { return Exists(runtime_ + "/bus"); }, 10000))
        << ReadFile(root + "/session-bus.log");
    listener_log_ = root + "/listen.log";
    listener_ = StartProgram(AsUser({ReachableCopy(PSL_LISTEN), "--settings", settings_,
                                     "--scanbd-conf", "/nonexistent"}),
                             {}, listener_log_, listener_log_);
    ASSERT_TRUE(WaitUntil([&] { return Listened("pushscan-scannerd is :"); }, 10000))
        << "the listener never saw the service on the bus: " << Logs();
  }

  void TearDown() override {
    if (user_) user_->EndProcesses();  // xsane, the listener, the buses of the user, by id
    if (session_bus_ > 0) AwaitProgram(session_bus_, 5000);
    if (listener_ > 0) AwaitProgram(listener_, 5000);
    server_.reset();
    if (user_) user_->RemoveFilesInTmp();  // the event files and xsane's
    user_.reset();
  }

  std::vector<std::string> AsUser(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid()),
                                  "--regid=" + std::to_string(user_->gid()), "--init-groups",
                                  "/usr/bin/env", "-i"};
    argv.insert(argv.end(), env_.begin(), env_.end());
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }

  bool Listened(const std::string& part) const {
    return ReadFile(listener_log_).find(part) != std::string::npos;
  }
  int Presses() const {
    const std::string log = ReadFile(listener_log_);
    int n = 0;
    for (size_t at = 0; (at = log.find("press: ", at)) != std::string::npos; at += 7) ++n;
    return n;
  }
  std::string Logs() const {
    return "\n--- listener:\n" + ReadFile(listener_log_) + "--- service:\n" + world_.ServiceLog() +
           "--- pushscan-wrap:\n" + ReadFile(world_.root() + "/wrap.log");
  }

  // A press of the scan button of the scanner whose state folder is `key`: pressed for 300 ms,
  // then at rest for two polls.
  void PressScan(const std::string& key) const {
    const std::string file = world_.root() + "/state/" + key + "/scan";
    WriteFile(file, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    unlink(file.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  // xsane's processes of the test's user: other tests may run xsane of their own meanwhile.
  std::vector<pid_t> Xsanes() const {
    std::vector<pid_t> ours;
    for (const pid_t pid : ProcessesOf(kXsane)) {
      struct stat st {};
      if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == user_->uid()) {
        ours.push_back(pid);
      }
    }
    return ours;
  }

  XClient& x() { return server_->client(); }
  bool ActiveIsOf(pid_t pid) {
    const xcb_window_t active = x().Active();
    return active != XCB_NONE && x().PidOf(active) == static_cast<uint32_t>(pid);
  }
  std::vector<xcb_window_t> WindowsOf(pid_t pid) {
    std::vector<xcb_window_t> windows;
    for (const xcb_window_t w : x().ClientList()) {
      if (x().PidOf(w) == static_cast<uint32_t>(pid)) windows.push_back(w);
    }
    return windows;
  }

  // The first press opens xsane on the first scanner, through the service; gives its process
  // once its main window is up and its windows have stopped changing for half a second (xsane
  // maps them one after another, and each new one takes the focus).
  pid_t OpenXsaneByAPress() {
    PressScan(ScannerdWorld::kKey);
    std::vector<pid_t> running;
    if (!WaitUntil([&] { return (running = Xsanes()).size() == 1; }, 20000)) {
      ADD_FAILURE() << "no xsane of the user after the first press (" << running.size() << ")"
                    << Logs();
      return -1;
    }
    const pid_t pid = running[0];
    std::vector<std::string> titles;
    if (!WaitUntil([&] {
          titles = x().TitlesOfProcess(pid);
          return std::any_of(titles.begin(), titles.end(), [](const std::string& t) {
            return t.find("xsane 0.999 ") != std::string::npos;
          });
        }, 30000)) {
      ADD_FAILURE() << "xsane's main window never came: " << ::testing::PrintToString(titles) << Logs();
      return -1;
    }
    std::vector<xcb_window_t> before = WindowsOf(pid);
    auto changed = std::chrono::steady_clock::now();
    WaitUntil([&] {
      std::vector<xcb_window_t> now = WindowsOf(pid);
      if (now != before) {
        before = std::move(now);
        changed = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - changed >= std::chrono::milliseconds(500);
    }, 30000);
    return pid;
  }

  // The stand-in notification service of the user's session, writing what it is told.
  ::testing::AssertionResult StartNotifier() {
    notes_ = home_ + "/notifications.log";
    StartProgram(AsUser({"/usr/bin/python3", ReachableCopy(PSL_SOURCE_DIR "/tests/desktop_bus.py"),
                         "notifications", notes_}),
                 {}, world_.root() + "/notifier.log", world_.root() + "/notifier.log");
    const std::string out = world_.root() + "/has-owner";
    const bool up = WaitUntil([&] {
      RunProgram(AsUser({"/usr/bin/dbus-send", "--session", "--print-reply",
                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"}),
                 {}, 10000, out, out);
      return ReadFile(out).find("boolean true") != std::string::npos;
    }, 30000);
    if (up) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ReadFile(world_.root() + "/notifier.log");
  }

  ScannerdWorld world_;
  std::unique_ptr<XServer> server_;
  std::unique_ptr<ThrowawayUser> user_;
  std::string home_, runtime_, bundle_, settings_, listener_log_, notes_;
  std::vector<std::string> env_;
  pid_t session_bus_ = -1, listener_ = -1;
};

TEST_F(ScannerdChainTest, ASecondPressWhileXsaneHoldsTheScannerBringsItToTheFront) {
  const pid_t xsane = OpenXsaneByAPress();
  ASSERT_GT(xsane, 0);
  // xsane holds the scanner through the service, as the user.
  EXPECT_EQ(CommandLineOf(xsane), (std::vector<std::string>{kXsane, "net:localhost:" + kFirst}))
      << Logs();
  ASSERT_EQ(Presses(), 1) << Logs();
  // It holds it open (the service served it as the user in front): another program finds the
  // scanner busy, and still the button fires.
  constexpr int32_t kBusy = 3;
  RawClient other;
  ASSERT_EQ(other.Init(), 0);
  int32_t handle = -1;
  EXPECT_EQ(other.Open(ScannerdWorld::kDevice, &handle), kBusy) << Logs();

  xcb_window_t blocker = XCB_NONE;
  ASSERT_TRUE(ActivateOtherWindow(x(), &blocker));
  ASSERT_FALSE(ActiveIsOf(xsane));
  PressScan(ScannerdWorld::kKey);
  EXPECT_TRUE(WaitUntil([&] { return Presses() == 2; }, 3000))
      << "the second press never reached the listener" << Logs();
  EXPECT_TRUE(WaitUntil([&] { return ActiveIsOf(xsane); }, 5000))
      << "_NET_ACTIVE_WINDOW is " << x().Active() << ", not a window of xsane's" << Logs();
  EXPECT_EQ(Xsanes(), std::vector<pid_t>{xsane}) << "a second copy was started";
}

TEST_F(ScannerdChainTest, APressOnTheOtherScannerWhileXsaneHoldsOneTellsTheUser) {
  ASSERT_TRUE(StartNotifier());
  const pid_t xsane = OpenXsaneByAPress();
  ASSERT_GT(xsane, 0);
  xcb_window_t blocker = XCB_NONE;
  ASSERT_TRUE(ActivateOtherWindow(x(), &blocker));
  ASSERT_FALSE(ActiveIsOf(xsane));
  PressScan(kSecondKey);
  ASSERT_TRUE(WaitUntil([&] { return Presses() == 2; }, 3000))
      << "the press on the second scanner never reached the listener" << Logs();
  EXPECT_TRUE(Listened("press: scan on " + std::string(kSecond) + " -> KV-500")) << Logs();
  EXPECT_TRUE(WaitUntil([&] { return ActiveIsOf(xsane); }, 5000)) << "not brought up" << Logs();
  EXPECT_EQ(Xsanes(), std::vector<pid_t>{xsane}) << "a second copy was started";
  std::string notes;
  EXPECT_TRUE(WaitUntil([&] { return !(notes = ReadFile(notes_)).empty(); }, 5000))
      << "no notice" << Logs();
  EXPECT_NE(notes.find("\"summary\": \"xsane is open on another scanner\""), std::string::npos)
      << notes;
  EXPECT_NE(notes.find("The scan button of KV-500 (net:localhost:" + std::string(kSecond) +
                       ") was pressed, but xsane is open on net:localhost:" + kFirst +
                       " and cannot change scanners while it runs."),
            std::string::npos)
      << notes;
}

}  // namespace
}  // namespace psl::test

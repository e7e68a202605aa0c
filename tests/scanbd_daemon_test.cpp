// The real scanbd (Debian's scanbd and scanbm) driven end to end: a scanner of the tests' own SANE
// backend whose buttons are pressed by files, scanbd in the foreground with Debian's scanbd.conf
// hooked to the project's actions as doc/setup.md's root path says (user = root), scanbm serving
// SANE's port one process per connection, a private system bus with Debian's policies and the
// package's, all in private mount, PID and network namespaces (tests/scanbd/scanbd-world.sh). A
// press runs pushscan-press, which starts the launcher as a throw-away user; the wrapped scanning
// program scans the pressed device through scanbd's manager while scanbd keeps watching the
// buttons.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/scanbd_world.h"
#include "tests/test_support.h"
#if defined(PSL_TEST_X11)
#include "tests/x11_support.h"
#endif

namespace psl {
namespace {

#if defined(PSL_SANE_PSLBTN)

using test::RunProgram;
using test::RunResult;

constexpr const char* kDevice = test::ScanbdWorld::kDevice;
// What xsane's main window title shows of that device opened through the manager: the backend's
// model (pslbtn.conf below), "net" and the last part of the device name ("xsane 0.999
// PB-1:net:004").
constexpr const char kXsaneTitleDevice[] = " PB-1:net:004";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void Sleep(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string StatusField(const std::string& status, const std::string& field) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      std::string value = line.substr(field.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

class ScanbdDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "scanbd must run as root for its scripts to run";
    for (const char* tool : {"/usr/sbin/scanbd", "/usr/sbin/scanbm", "/usr/bin/socat",
                             "/usr/bin/dbus-daemon", "/usr/bin/unshare", "/usr/bin/scanimage",
                             "/usr/sbin/useradd"}) {
      if (::access(tool, X_OK) != 0) {
        GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh scanbd)";
      }
    }
    const std::string cannot = test::ScanbdWorld::CannotRunHere();
    if (!cannot.empty()) GTEST_SKIP() << cannot;
    user_ = std::make_unique<test::ThrowawayUser>(dir_.path(), "pslbd");
    ASSERT_TRUE(user_->ok()) << user_->why();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    scanbd_ = std::make_unique<test::ScanbdWorld>(dir_.path());
    world_ = scanbd_->world();
    out_ = dir_.path() + "/out";
    runtime_ = dir_.path() + "/run";
    for (const std::string& folder : {out_, runtime_}) {
      test::MakeFolders(folder);
      ASSERT_EQ(::chown(folder.c_str(), user_->uid(), user_->gid()), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    }
    const std::string laid = scanbd_->Lay(PSL_SANE_PSLBTN);
    ASSERT_TRUE(laid.empty()) << laid;
    const auto copy = [](const std::string& from, const std::string& to) {
      return RunProgram({"/bin/cp", "-a", from, to}, {}, 10000).status == 0;
    };

    // The launcher's bundle with a wrapped scanning program: it writes down how it was started,
    // scans the device it was given and ends.
    bundle_ = dir_.path() + "/Launcher.app";
    ASSERT_TRUE(copy(PSL_BUNDLE_DIR, bundle_));
    program_ = dir_.path() + "/scan-program";
    test::WriteFile(program_,
                    "#!/bin/sh\n"
                    "out='" + out_ + "'\n"
                    "n=$$\n"
                    // Its own status, read by the shell itself: a child such as cat could read
                    // it while the shell blocks every signal around a fork.
                    "{ echo \"device $1\"; while IFS= read -r l; do echo \"$l\"; done </proc/$$/status;"
                    " echo \"cwd $PWD\"; } >\"$out/run.$n\"\n"
                    "scanimage -d \"$1\" --format=pnm >\"$out/scan.$n.pnm\" 2>\"$out/scan.$n.log\"\n"
                    "echo \"status $?\" >>\"$out/scan.$n.log\"\n"
                    "mv \"$out/run.$n\" \"$out/done.$n\"\n");
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    const std::string wrapped = dir_.path() + "/wrapped";
    const RunResult wrap =
        RunProgram({PSL_BUILD_DIR "/pushscan-wrap", "--exec", program_, "--device", "KV-200",
                    "--push-arg", "{sane-device}", wrapped},
                   {}, 10000, dir_.path() + "/wrap.log", dir_.path() + "/wrap.log");
    ASSERT_EQ(wrap.status, 0) << test::ReadFile(dir_.path() + "/wrap.log");
    const std::string slot = bundle_ + "/Contents/Resources/Orlavo.app";
    ASSERT_EQ(RunProgram({"/bin/rm", "-rf", slot}, {}, 10000).status, 0);
    ASSERT_EQ(::symlink((wrapped + "/Orlavo.app").c_str(), slot.c_str()), 0);
    event_tool_ = test::ReachableCopy(PSL_BUILD_DIR "/pushscan-event");
  }

  void TearDown() override {
    EndWorld();
    user_.reset();
  }

  // The settings at the old path, which is read while /etc/pushscan/press.conf is missing.
  void WriteSettings(const std::string& extra = "") {
    const std::string path = world_ + "/etc/pushscan/scanbd.conf";
    test::WriteFile(path, "user=" + user_->name() + "\nruntime_dir=" + runtime_ +
                              "\ndisplay=none\nxauthority=none\nlauncher=" + bundle_ +
                              "/Contents/MacOS/Launcher\npushscan_event=" + event_tool_ +
                              "\nsession_tool=" PSL_PUSHSCAN_SESSION
                              "\nexplain=" + test::ReachableCopy(PSL_EXPLAIN) +  // run as the user
                              "\ndevice=pslbtn:libusb:*|KV-200\naction=scan|0\naction=copy|1\n"
                              "action=email|2\nlauncher_log=" + out_ + "/launcher.log\n" + extra);
    ::chmod(path.c_str(), 0644);
  }

  bool StartWorld(int timeout_ms) { return scanbd_->Start(timeout_ms); }
  void EndWorld() {
    if (scanbd_) scanbd_->End();
  }
  RunResult InWorld(const std::string& command) const { return scanbd_->In(command); }
  std::string ScanbdLog() const { return scanbd_->ScanbdLog(); }
  std::string WorldLog() const { return scanbd_->WorldLog(); }
  std::string Record() const { return scanbd_->Record(); }
  std::string Diagnose() const {
    return scanbd_->Diagnose() + "\nlauncher.log:\n" + test::ReadFile(out_ + "/launcher.log");
  }
  // scanbd still there and still able to reopen the device.
  void ExpectScanbdWatching() const {
    EXPECT_EQ(WorldLog().find("scanbd ended"), std::string::npos) << Diagnose();
    EXPECT_EQ(ScanbdLog().find("Can't open device"), std::string::npos) << Diagnose();
  }

  void Press(const std::string& button, long hold_ms) { scanbd_->Press(button, hold_ms); }
  // The runs of the program that have ended, by the name of their record.
  std::vector<std::string> FinishedRuns() const {
    std::vector<std::string> runs;
    const RunResult listed = RunProgram({"/bin/ls", out_}, {}, 5000, dir_.path() + "/ls.out");
    std::istringstream in(test::ReadFile(dir_.path() + "/ls.out"));
    for (std::string name; std::getline(in, name);) {
      if (name.rfind("done.", 0) == 0) runs.push_back(name.substr(5));
    }
    (void)listed;
    return runs;
  }
  int ScriptSuccesses(const std::string& action) const {
    return Count(ScanbdLog(), "pushscan-press: " + action + " on ");
  }

  test::ScopedTempDir dir_;
  std::unique_ptr<test::ThrowawayUser> user_;
  std::unique_ptr<test::ScanbdWorld> scanbd_;
  std::string world_, out_, runtime_, bundle_, program_, event_tool_;
};

TEST_F(ScanbdDaemonTest, PressScansThePressedScannerThroughTheManagerAndScanbdKeepsWatching) {
  WriteSettings();
  ASSERT_TRUE(StartWorld(100)) << Diagnose();
  // scanbd owns its bus name with Debian's policy in place: the package's policy lets root.
  EXPECT_EQ(ScanbdLog().find("Not Primary Owner"), std::string::npos) << Diagnose();

  for (int press = 1; press <= 2; ++press) {
    SCOPED_TRACE("press " + std::to_string(press));
    Press("scan", 300);
    ASSERT_TRUE(test::WaitUntil([&] { return static_cast<int>(FinishedRuns().size()) == press; },
                                30000))
        << Diagnose();
    const std::string run = FinishedRuns().back();
    const std::string record = test::ReadFile(out_ + "/done." + run);
    // The device name under which the desktop's SANE reaches the scanner through scanbd.
    EXPECT_NE(record.find(std::string("device net:localhost:") + kDevice + "\n"),
              std::string::npos)
        << record;
    // A clean start whatever scanbd left blocked.
    EXPECT_EQ(StatusField(record, "SigBlk"), "0000000000000000") << record;
    EXPECT_EQ(StatusField(record, "SigIgn"), "0000000000000000") << record;
    EXPECT_EQ(StatusField(record, "Uid").substr(0, std::to_string(user_->uid()).size()),
              std::to_string(user_->uid()));
    // It scanned an image from the pressed device while scanbd ran.
    const std::string log = test::ReadFile(out_ + "/scan." + run + ".log");
    EXPECT_NE(log.find("status 0"), std::string::npos) << log << Diagnose();
    EXPECT_EQ(test::ReadFile(out_ + "/scan." + run + ".pnm").rfind("P5", 0), 0u) << log;
    ExpectScanbdWatching();
    // Polling again before the next press: the manager handed the device back.
    Sleep(800);
  }
  EXPECT_EQ(Count(Record(), "scanned "), 2) << Diagnose();
  // The launcher's output went to the log file of the user's own that the settings name.
  struct stat st {};
  ASSERT_EQ(::lstat((out_ + "/launcher.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, user_->uid());
  EXPECT_EQ(ScriptSuccesses("scan"), 2) << Diagnose();
}

TEST_F(ScanbdDaemonTest, EveryActionFiresOncePerPressHoweverLongItIsHeld) {
  WriteSettings();
  constexpr int kPoll = 100;
  ASSERT_TRUE(StartWorld(kPoll)) << Diagnose();
  struct Row {
    const char* button;
    long hold_ms;
  };
  // Held for 2.5 polls, and for 15 polls (beyond the 3 polls after which a pattern that matches
  // any earlier value fires again).
  const Row rows[] = {{"scan", 250}, {"scan", 1500}, {"copy", 250},
                      {"copy", 1500}, {"email", 250}, {"email", 1500}};
  int runs = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.button) + " held " + std::to_string(row.hold_ms) + " ms");
    const int before = ScriptSuccesses(row.button);
    Press(row.button, row.hold_ms);
    ++runs;
    ASSERT_TRUE(test::WaitUntil([&] { return static_cast<int>(FinishedRuns().size()) >= runs; },
                                30000))
        << Diagnose();
    // Long enough for a repeated fire to show, and for polling to resume.
    Sleep(6 * kPoll + 600);
    EXPECT_EQ(ScriptSuccesses(row.button) - before, 1) << Diagnose();
    EXPECT_EQ(static_cast<int>(FinishedRuns().size()), runs) << Diagnose();
    ExpectScanbdWatching();
  }
}

// The root path's mended points through the real scanbd: another user's FIFO at launcher_log
// (it hung every button), her program as session_tool= (root ran it), and event-file names she
// made in advance (every press failed). Each row presses twice: scanbd must keep firing.
TEST_F(ScanbdDaemonTest, TheRootPathsMendedPointsHoldBehindTheRealScanbd) {
  constexpr uid_t kOther = 65534;
  const std::string hers = dir_.path() + "/hers";
  ASSERT_EQ(::mkdir(hers.c_str(), 0755), 0);
  const std::string fifo = hers + "/launcher.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  const std::string ran = dir_.path() + "/ran";
  const std::string tool = hers + "/tool";
  test::WriteFile(tool, "#!/bin/sh\ntouch '" + ran + "'\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  for (const std::string& path : {fifo, tool, hers}) {
    ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0);
  }
  struct Row {
    const char* name;
    std::string settings;
    bool plant;      // her files at the names of the next seconds
    bool starts;     // each press reaches the program
    std::string says;
  };
  const Row rows[] = {
      {"her FIFO at launcher_log", "launcher_log=" + fifo + "\n", false, true,
       "is a FIFO or socket, not a regular file"},
      {"her program as session_tool", "session_tool=" + tool + "\n", false, false,
       "session_tool: " + tool + " must belong to root"},
      {"her files at the event file's names", "", true, true, "skipped /tmp/KOLT."},
  };
  // pushscan-press reads the settings at each press: one world for all rows.
  WriteSettings();
  ASSERT_TRUE(StartWorld(100)) << Diagnose();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteSettings(row.settings);
    std::vector<std::string> planted;
    if (row.plant) {
      // The current second's name and the next, for the first press; taken away before the
      // second (other users' presses on this machine may hold names of the look-back too).
      const std::time_t now = std::time(nullptr);
      planted = test::PlantEventNames(now, now + 1, kOther);
    }
    const std::size_t runs_before = FinishedRuns().size();
    for (int press = 1; press <= 2; ++press) {
      SCOPED_TRACE("press " + std::to_string(press));
      const int fired = Count(ScanbdLog(), "trigger action for scan");
      Press("scan", 300);
      ASSERT_TRUE(test::WaitUntil(
          [&] { return Count(ScanbdLog(), "trigger action for scan") > fired; }, 10000))
          << Diagnose();
      if (row.starts) {
        EXPECT_TRUE(test::WaitUntil(
            [&] { return FinishedRuns().size() == runs_before + press; }, 30000))
            << Diagnose();
      }
      for (const std::string& name : planted) {
        EXPECT_EQ(test::ReadFile(name), "planted");
        ::unlink(name.c_str());
      }
      planted.clear();
      Sleep(800);
    }
    EXPECT_NE(ScanbdLog().find(row.says), std::string::npos) << Diagnose();
    if (!row.starts) {
      EXPECT_EQ(FinishedRuns().size(), runs_before) << Diagnose();
    }
    EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "root ran her program";
    ExpectScanbdWatching();
  }
}

TEST_F(ScanbdDaemonTest, CheckSaysPointByPointWhatStandsInTheWay) {
#if !defined(PSL_TEST_SETUP)
  GTEST_SKIP() << "built without pushscan-setup, whose table pushscan-press --check prints";
#endif
  WriteSettings("display=auto\nxauthority=auto\n");
  ASSERT_TRUE(StartWorld(100)) << Diagnose();
  // A session of the user's for the last point: a process whose environment names a display,
  // and a server of the user's answering at that display's socket.
  const std::string as_user = "setsid -f setpriv --reuid=" + std::to_string(user_->uid()) +
                              " --regid=" + std::to_string(user_->gid()) + " --init-groups ";
  const std::string wayland_socket = runtime_ + "/wayland-1";
  const RunResult session = InWorld(
      as_user + "socat -u UNIX-LISTEN:" + wayland_socket + ",fork OPEN:/dev/null >/dev/null 2>&1; " +
      "for i in $(seq 50); do [ -S " + wayland_socket + " ] && break; sleep 0.1; done; " +
      as_user + "env -i WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR=" + runtime_ +
      " sleep 60 >/dev/null 2>&1 & echo started");
  ASSERT_EQ(session.status, 0);
  const std::string settings = "/etc/pushscan/scanbd.conf";
  struct Row {
    const char* name;
    std::string breaks;  // a shell command run in the world before the check, undone after it
    const char* says;
    std::string wrap = "";  // what the check runs under
    int fails = 1;          // how many points fail
  };
  // What the rows leave between their commands stays in the scratch folder, not in the machine's
  // /run, which the world shares.
  const std::string scratch = dir_.path() + "/check";
  ASSERT_EQ(::mkdir(scratch.c_str(), 0755), 0);
  const Row rows[] = {
      {"all in place", "true", nullptr},
      // The recommended set-up's points then: the listener (not enabled in this world), and the
      // bus name still held by the scanbd that runs as root; scanbd.conf changed after scanbd
      // started.
      {"scanbd at saned", "sed -i 's/^ *user = root/user = saned/' /etc/scanbd/scanbd.conf",
       "FAIL: the listener pushscan-listen is not enabled", "", 3},
      {"the stock actions", "sed -i 's|/usr/lib/pushscan/pushscan-press|test.script|' "
       "/etc/scanbd/scanbd.conf", "FAIL: no action of /etc/scanbd/scanbd.conf runs", "", 2},
      {"settings naming no user of this machine", "sed -i 's/^user=.*/user=nobody-here/' " + settings,
       "FAIL: the settings name user nobody-here, who does not exist"},
      // A device= line that matches no scanner fails nothing (the template's samples); the
      // scanner that no line maps does.
      {"no device= line for the scanner", "sed -i 's/^device=.*/device=genesys:*|KV-200/' " +
       settings, "FAIL: scanner pslbtn:libusb:001:004: no device= line of the settings matches it"},
      // Judged by what the desktop's SANE lists, not by the line.
      {"the desktop's SANE does not ask localhost", "echo '#localhost' >/etc/sane.d/net.conf",
       "FAIL: the desktop's SANE does not list net:localhost:pslbtn:libusb:001:004"},
      // A network of its own, where nothing listens: nor does the desktop's SANE reach anything.
      {"nobody serves the SANE port", "true", "FAIL: nothing answers on the SANE port 6566",
       "unshare --net ", 2},
      // A second system bus of Debian's policies, on which scanbd owns nothing, is the one the
      // check asks (and is ended by its id right after).
      {"scanbd not on the bus", "dbus-daemon --config-file=/usr/share/dbus-1/system.conf "
       "--address=unix:path=" + scratch + "/other-bus --fork --nopidfile --print-pid >" + scratch +
       "/other-bus.pid && export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + scratch + "/other-bus",
       "FAIL: nobody owns de.kmux.scanbd.server"},
      // Last: the session stays ended.
      {"no session of the user's", "kill $(cat " + scratch + "/session)", "FAIL: found no"},
  };
  // The FAIL lines of the row with all in place: the rows count only the failures beyond them.
  std::set<std::string> in_place;
  // Which process is which, seen from inside.
  ASSERT_EQ(InWorld("pgrep -x sleep >" + scratch + "/session").status, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from the same files; the processes a row ends stay ended, which is why
    // those rows come last.
    // Copied with their times, so that only a row's own change is newer than scanbd.
    ASSERT_EQ(InWorld("for f in /etc/scanbd/scanbd.conf " + settings +
                      " /etc/sane.d/net.conf; do [ -e $f.orig ] && cp -p $f.orig $f || "
                      "cp -p $f $f.orig; done; " +
                      row.breaks + "; " + row.wrap + "/usr/share/pushscan/scanbd/pushscan-scanbd --check "
                      ">" + scratch + "/out 2>&1; echo $? >" + scratch + "/status; [ -e " + scratch +
                      "/other-bus.pid ] && kill $(cat " + scratch + "/other-bus.pid); rm -f " + scratch +
                      "/other-bus.pid").status, 0);
    ASSERT_EQ(InWorld("cat " + scratch + "/status " + scratch + "/out").status, 0);
    const std::string out = test::ReadFile(world_ + "/in-world.out");
    const RunResult check{std::atoi(out.c_str()), 0};
    const std::string said = out.substr(out.find('\n') + 1);
    std::vector<std::string> failing;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("FAIL: ", 0) == 0) failing.push_back(line);
    }
    if (row.says == nullptr) {
      // The set-up's table, whose two points this world does not lay out as a set-up would: a
      // copy of socat serves the SANE port in place of the socket unit, and no scanning program
      // is linked into the bundle. The root path's own points hold.
      EXPECT_EQ(check.status, 1) << said;
      in_place.insert(failing.begin(), failing.end());
      EXPECT_EQ(in_place, (std::set<std::string>{
                              "FAIL: the SANE port 6566 is held by socat, not by scanbd's manager "
                              "scanbm",
                              "FAIL: no scanning program is linked into the launcher's bundle "
                              "(/usr/lib/pushscan/Launcher.app/Contents/Resources/Orlavo.app)"}))
          << said;
      EXPECT_NE(said.find("ok:   " + user_->name() + "'s session"), std::string::npos) << said;
      EXPECT_NE(said.find("ok:   /etc/scanbd/scanbd.conf runs the press program"),
                std::string::npos)
          << said;
    } else {
      EXPECT_EQ(check.status, 1) << said;
      const std::size_t at = said.find(row.says);
      ASSERT_NE(at, std::string::npos) << said;
      // The failing point ends with what to do.
      EXPECT_EQ(said.compare(said.find('\n', at) + 1, 14, "      To fix: "), 0) << said;
      const auto beyond =
          std::count_if(failing.begin(), failing.end(),
                        [&](const std::string& line) { return in_place.count(line) == 0; });
      EXPECT_EQ(beyond, row.fails) << said;
    }
  }
}

#if defined(PSL_TEST_X11)

// The id a process has in the innermost PID namespace it lives in (the last of its NSpid line):
// the one it puts on its windows as _NET_WM_PID.
pid_t InnermostPid(pid_t pid) {
  const std::string nspid = StatusField(test::ReadFile("/proc/" + std::to_string(pid) + "/status"),
                                        "NSpid");
  const std::size_t last = nspid.find_last_of(" \t");
  return static_cast<pid_t>(std::atol(nspid.c_str() + (last == std::string::npos ? 0 : last + 1)));
}

// The same world with xsane, wrapped by its profile, as the scanning program behind the button,
// and the user's desktop a private Xvfb display with openbox that the settings name.
class ScanbdXsaneTest : public ScanbdDaemonTest {
 protected:
  static constexpr const char kXsane[] = "/usr/bin/xsane";

  void SetUp() override {
    ScanbdDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::access(kXsane, X_OK) != 0) {
      FAIL() << kXsane << " is not installed (scripts/install-deps.sh programs installs it)";
    }
    std::string why;
    server_ = test::XServer::Start(dir_.path(), &why);
    if (!server_) GTEST_SKIP() << why;
    ASSERT_TRUE(server_->StartWindowManager());
    // xsane keeps its settings in the user's home, which the script takes from the user database.
    const std::string home = dir_.path() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home.c_str(), user_->uid(), user_->gid()), 0);
    ASSERT_EQ(RunProgram({"/usr/sbin/usermod", "--home", home, user_->name()}, {}, 30000).status, 0);

    const std::string wrapped = dir_.path() + "/wrapped-xsane";
    const std::string log = dir_.path() + "/wrap-xsane.log";
    const RunResult wrap = RunProgram({PSL_BUILD_DIR "/pushscan-wrap", "--profile", "xsane",
                                       "--device", "KV-200", "--exec", kXsane, wrapped},
                                      {}, 10000, log, log);
    ASSERT_EQ(wrap.status, 0) << test::ReadFile(log);
    const std::string slot = bundle_ + "/Contents/Resources/Orlavo.app";
    ASSERT_EQ(::unlink(slot.c_str()), 0);
    ASSERT_EQ(::symlink((wrapped + "/Orlavo.app").c_str(), slot.c_str()), 0);
    // The session as the settings give it: the display, no authority file (Xvfb lets local
    // clients in), the runtime folder.
    WriteSettings("display=" + server_->display() + "\n");
  }

  void TearDown() override {
    // xsane runs inside the world and ends with it; then the display it was on.
    EndWorld();
    if (user_) user_->EndProcesses();
    server_.reset();
    // What xsane left in /tmp.
    if (user_) user_->RemoveFilesInTmp();
    ScanbdDaemonTest::TearDown();
  }

  // Abstract socket names belong to a network namespace, and the world has one of its own: the
  // display's server, outside it, holds its abstract name only outside, and the press program
  // refuses a display whose name anyone could take. A relay of root's holds the name inside the
  // world, as the server itself does where scanbd runs in the machine's own namespace.
  bool StartWorld(int timeout_ms) {
    if (!ScanbdDaemonTest::StartWorld(timeout_ms)) return false;
    const std::string socket = "/tmp/.X11-unix/X" + server_->display().substr(1);
    return InWorld("setsid -f socat ABSTRACT-LISTEN:" + socket + ",fork UNIX-CONNECT:" + socket +
                   " >/dev/null 2>&1; for i in $(seq 50); do grep -q '@" + socket +
                   "$' /proc/net/unix && exit 0; sleep 0.1; done; exit 1")
               .status == 0;
  }

  // The copies of xsane that run as the user (others may run xsane on this machine).
  std::vector<pid_t> Xsanes() const {
    std::vector<pid_t> mine;
    for (const pid_t pid : test::ProcessesOf(kXsane)) {
      struct stat st {};
      if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == user_->uid()) {
        mine.push_back(pid);
      }
    }
    return mine;
  }
  std::vector<std::string> TitlesOf(pid_t pid) {
    return server_->client().TitlesOfProcess(InnermostPid(pid));
  }

  // The device was last opened by a process other than scanbd and not closed since.
  bool HeldByOther(const std::string& scanbd) const {
    std::istringstream in(Record());
    std::string last;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("open ", 0) == 0 || line.rfind("close ", 0) == 0) last = line;
    }
    return last.rfind("open ", 0) == 0 && last != "open " + scanbd;
  }

  std::unique_ptr<test::XServer> server_;
};

TEST_F(ScanbdXsaneTest, PressStartsXsaneOnThePressedScannerThroughTheManager) {
  ASSERT_TRUE(StartWorld(100)) << Diagnose();
  Press("scan", 300);
  std::vector<pid_t> running;
  ASSERT_TRUE(test::WaitUntil([&] { return (running = Xsanes()).size() == 1; }, 30000))
      << "copies of xsane as the user: " << running.size() << "\n" << Diagnose();
  const pid_t pid = running[0];
  EXPECT_EQ(test::CommandLineOf(pid),
            (std::vector<std::string>{kXsane, std::string("net:localhost:") + kDevice}));
  std::vector<std::string> titles;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        titles = TitlesOf(pid);
        return std::any_of(titles.begin(), titles.end(), [](const std::string& t) {
          return t.rfind("xsane ", 0) == 0 && t.find(kXsaneTitleDevice) != std::string::npos;
        });
      },
      30000))
      << "titles of xsane's windows: " << ::testing::PrintToString(titles) << "\n" << Diagnose();
  EXPECT_TRUE(server_->Screenshot(PSL_BUILD_DIR "/scanbd-xsane.png"));
  EXPECT_EQ(ScriptSuccesses("scan"), 1) << Diagnose();
  ExpectScanbdWatching();
}

// While xsane holds the scanner through the manager, scanbd does not watch the buttons: a press
// then fires nothing, not even the launcher that would bring xsane up, and is not kept for later.
// A press held across the moment xsane lets go counts only by its release: lost when released
// before scanbd has the scanner back, fired once when released after. Once scanbd has the scanner
// again, the next press fires once.
TEST_F(ScanbdXsaneTest, PressesWhileXsaneHoldsTheScannerAreLostAndTheNextOneFiresOnce) {
  constexpr int kPoll = 100;
  ASSERT_TRUE(StartWorld(kPoll)) << Diagnose();
  const std::string scanbd = scanbd_->ScanbdPidInWorld();
  ASSERT_FALSE(scanbd.empty()) << Diagnose();
  Press("scan", 300);
  std::vector<pid_t> running;
  ASSERT_TRUE(test::WaitUntil([&] { return (running = Xsanes()).size() == 1; }, 30000))
      << Diagnose();
  // Held: the device was last opened by another process than scanbd (saned, for xsane).
  if (!test::WaitUntil([&] { return HeldByOther(scanbd); }, 30000)) {
    // What xsane shows instead (a message about the device, say).
    server_->Screenshot(PSL_BUILD_DIR "/scanbd-xsane-not-held.png");
    FAIL() << "xsane did not open the scanner (screen in build/scanbd-xsane-not-held.png)\n"
           << Diagnose();
  }
  ASSERT_EQ(ScriptSuccesses("scan"), 1) << Diagnose();

  // Held for 3 polls and for 20 polls, each followed by 6 polls and the script's run time: none
  // fires, then or later.
  for (const long hold_ms : {3L * kPoll, 20L * kPoll}) {
    SCOPED_TRACE("held " + std::to_string(hold_ms) + " ms while xsane has the scanner");
    Press("scan", hold_ms);
    Sleep(6 * kPoll + 600);
    EXPECT_EQ(ScriptSuccesses("scan"), 1) << Diagnose();
    EXPECT_EQ(Xsanes(), running);
    EXPECT_TRUE(HeldByOther(scanbd)) << Diagnose();
  }

  // Pressed while xsane has the scanner and released as xsane ends, before scanbd has the
  // scanner back: lost.
  const std::string button = scanbd_->ButtonFile("scan");
  const auto scanbd_opens = [&] { return Count(Record(), "open " + scanbd + "\n"); };
  const auto close_xsane = [&] {
    ASSERT_EQ(::kill(running[0], SIGTERM), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return Xsanes().empty(); }, 10000));
  };
  {
    SCOPED_TRACE("pressed while held, released as xsane ends");
    test::WriteFile(button, "");
    Sleep(3 * kPoll);
    const int opens = scanbd_opens();
    close_xsane();
    ::unlink(button.c_str());
    if (HasFatalFailure()) return;
    ASSERT_EQ(scanbd_opens(), opens) << "scanbd had the scanner back before the release";
    EXPECT_TRUE(test::WaitUntil([&] { return scanbd_opens() > opens; }, 10000))
        << "scanbd did not take the scanner back\n" << Diagnose();
    Sleep(6 * kPoll + 600);
    EXPECT_EQ(ScriptSuccesses("scan"), 1) << Diagnose();
    EXPECT_TRUE(Xsanes().empty());
  }

  // The next press fires, once, and starts xsane again.
  Press("scan", 3 * kPoll);
  ASSERT_TRUE(test::WaitUntil([&] { return (running = Xsanes()).size() == 1; }, 30000))
      << Diagnose();
  Sleep(6 * kPoll + 600);
  EXPECT_EQ(ScriptSuccesses("scan"), 2) << Diagnose();
  EXPECT_EQ(Xsanes(), running);

  // Pressed while held and released once scanbd has polled the held button again for 5 polls:
  // scanbd sees the release, and the press fires once.
  {
    SCOPED_TRACE("pressed while held, released 5 polls after scanbd has the scanner back");
    ASSERT_TRUE(test::WaitUntil([&] { return HeldByOther(scanbd); }, 30000)) << Diagnose();
    test::WriteFile(button, "");
    Sleep(3 * kPoll);
    const int opens = scanbd_opens();
    close_xsane();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::WaitUntil([&] { return scanbd_opens() > opens; }, 10000))
        << "scanbd did not take the scanner back\n" << Diagnose();
    Sleep(5 * kPoll);
    ::unlink(button.c_str());
    EXPECT_TRUE(test::WaitUntil([&] { return Xsanes().size() == 1; }, 30000)) << Diagnose();
    Sleep(6 * kPoll + 600);
    EXPECT_EQ(ScriptSuccesses("scan"), 3) << Diagnose();
    EXPECT_EQ(Xsanes().size(), 1u);
  }
  ExpectScanbdWatching();
}

#endif  // PSL_TEST_X11

#endif  // PSL_SANE_PSLBTN

}  // namespace
}  // namespace psl

// The listener against the real scanbd as Debian ships it: Debian's scanbd and scanbm with the
// stock scanbd.conf (user = saned) and Debian's bus policy, the tests' SANE backend whose
// buttons are files, a private system bus at the standard path, in private namespaces
// (tests/listen/listen-world.sh), and throw-away desktop users with a real X display (Xvfb),
// each running pushscan-listen as a desktop would. Nothing of scanbd's configuration is changed.
#if defined(PSL_TEST_LISTEN) && defined(PSL_SANE_PSLBTN)

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/listen_world.h"
#include "tests/scanbd_world.h"
#include "tests/test_support.h"

namespace psl {
namespace {

using test::ReadFile;
using test::RunProgram;

constexpr const char* kDevice = test::ListenWorld::kDevice;
// The stock scanbd.conf polls every 500 ms and fires `scan` on the button's release: a press
// held over two polls is never missed.
constexpr long kHoldMs = 1200;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A desktop user of the world: a runtime folder of its own, maybe an X display, its listener.
struct Desktop {
  std::unique_ptr<test::ThrowawayUser> user;
  int display = 0;
  std::string log;
  pid_t listener = -1;
  std::string Log() const { return ReadFile(log); }
};

class ListenDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the world's namespaces and users need root";
    if (const std::string why = test::ScanbdWorld::CannotRunHere(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/sbin/scanbd", "/usr/sbin/scanbm", "/usr/bin/socat",
                             "/usr/bin/dbus-daemon", "/usr/bin/unshare", "/usr/bin/nsenter",
                             "/usr/bin/setpriv", "/usr/bin/Xvfb", "/usr/sbin/useradd"}) {
      if (::access(tool, X_OK) != 0) {
        GTEST_SKIP() << tool << " is missing (scripts/install-deps.sh scanbd x11)";
      }
    }
    // Debian's stock file and policy, as the package leaves them.
    if (ReadFile("/etc/scanbd/scanbd.conf").find("user    = saned") == std::string::npos ||
        ::access("/etc/dbus-1/system.d/scanbd_dbus.conf", R_OK) != 0) {
      GTEST_SKIP() << "Debian's stock scanbd.conf or bus policy is not there";
    }
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // What the users run lies in the scratch folder: the clone may be closed to them.
    bundle_ = dir_.path() + "/Launcher.app";
    ASSERT_TRUE(test::CopyBundle(PSL_BUNDLE_DIR, bundle_));
    for (const std::string& program : {std::string(PSL_LISTEN), std::string(PSL_TRIGGER_SENDER)}) {
      ASSERT_EQ(RunProgram({"/bin/cp", program, dir_.path() + "/"}, {}, 10000).status, 0);
    }
    listen_ = dir_.path() + "/pushscan-listen";
    sender_ = dir_.path() + "/psl-trigger-sender";
    orlavo_ = bundle_ + "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo";
    world_ = std::make_unique<test::ListenWorld>(dir_.path());
    const std::string laid = world_->Lay(
        PSL_SANE_PSLBTN, "device=pslbtn:libusb:*|KV-200\naction=scan|0\naction=copy|1\n"
                         "action=email|2\nlauncher=" + bundle_ + "/Contents/MacOS/Launcher\n");
    ASSERT_TRUE(laid.empty()) << laid;
  }

  void TearDown() override {
    if (world_) world_->End();
    desktops_.clear();
  }

  Desktop& AddUser(const std::string& prefix) {
    desktops_.push_back(std::make_unique<Desktop>());
    Desktop& d = *desktops_.back();
    d.user = std::make_unique<test::ThrowawayUser>(dir_.path(), prefix);
    d.log = dir_.path() + "/" + prefix + ".log";
    return d;
  }

  // The user's runtime folder and, with `display`, an X server of the user's own in the world.
  void LogIn(Desktop& d, int display) {
    ASSERT_TRUE(d.user->ok());
    const std::string uid = std::to_string(d.user->uid());
    ASSERT_EQ(world_->In("mkdir -m 0700 /run/user/" + uid + " && chown " + uid + ":" +
                         std::to_string(d.user->gid()) + " /run/user/" + uid)
                  .status,
              0);
    d.display = display;
    if (display > 0) {
      world_->StartAs(d.user->uid(), d.user->gid(),
                      {"/usr/bin/Xvfb", ":" + std::to_string(display), "-nolisten", "tcp"}, {},
                      d.log + ".xvfb");
      ASSERT_TRUE(test::WaitUntil(
          [&] {
            return ::access(world_->Outside("/tmp/.X11-unix/X" + std::to_string(display)).c_str(),
                            F_OK) == 0;
          },
          10000))
          << ReadFile(d.log + ".xvfb");
    }
  }

  // The listener as the session starts it: the session's environment and nothing else.
  void Listen(Desktop& d) {
    const std::string uid = std::to_string(d.user->uid());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "LANG=C.UTF-8",
                                    "XDG_RUNTIME_DIR=/run/user/" + uid};
    if (d.display > 0) env.push_back("DISPLAY=:" + std::to_string(d.display));
    d.listener = world_->StartAs(d.user->uid(), d.user->gid(), {listen_}, env, d.log);
    ASSERT_TRUE(test::WaitUntil(
        [&] { return d.Log().find("listening on the system bus; scanbd is :") != std::string::npos; },
        10000))
        << d.Log() << world_->Diagnose();
  }

  // The world's event files: name, then owner.
  std::vector<std::pair<std::string, uid_t>> EventFiles() const {
    std::vector<std::pair<std::string, uid_t>> files;
    const std::string tmp = world_->Outside("/tmp");
    DIR* dir = ::opendir(tmp.c_str());
    if (dir == nullptr) return files;
    while (const struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (name.rfind("KOLT.", 0) != 0 || ::lstat((tmp + "/" + name).c_str(), &st) != 0) continue;
      files.emplace_back(tmp + "/" + name, st.st_uid);
    }
    ::closedir(dir);
    return files;
  }

  // The stand-in scanning programs that run as `uid`.
  int ProgramsOf(uid_t uid) const {
    int n = 0;
    for (const pid_t pid : test::ProcessesOf(orlavo_)) {
      const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
      if (status.find("\nUid:\t" + std::to_string(uid) + "\t") != std::string::npos) ++n;
    }
    return n;
  }

  test::ScopedTempDir dir_{"psl-listend"};
  std::string bundle_, listen_, sender_, orlavo_;
  std::unique_ptr<test::ListenWorld> world_;
  std::vector<std::unique_ptr<Desktop>> desktops_;
};

TEST_F(ListenDaemonTest, APressStartsTheLauncherAsTheUserAndScanbdKeepsWatching) {
  Desktop& alice = AddUser("psllna");
  ASSERT_TRUE(world_->Start()) << world_->Diagnose();
  LogIn(alice, 41);
  Listen(alice);
  const int opens = world_->Opens();
  world_->Press("scan", kHoldMs);
  ASSERT_TRUE(test::WaitUntil([&] { return ProgramsOf(alice.user->uid()) == 1; }, 10000))
      << alice.Log() << world_->Diagnose();
  EXPECT_NE(alice.Log().find(std::string("press: scan on ") + kDevice +
                             " -> KV-200 (scan type 0), /tmp/KOLT."),
            std::string::npos)
      << alice.Log();
  // The event file is the user's, and hands the program the manager's name of the scanner.
  const auto files = EventFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].second, alice.user->uid());
  EXPECT_NE(ReadFile(files[0].first).find(std::string("net:localhost:") + kDevice),
            std::string::npos)
      << ReadFile(files[0].first);
  EXPECT_TRUE(test::WaitUntil([&] { return alice.Log().find("plan: ") != std::string::npos; },
                              10000))
      << alice.Log();
  // scanbd goes on polling the device and sees the next press: the program comes up again.
  ASSERT_TRUE(test::WaitUntil([&] { return world_->Opens() > opens; }, 5000)) << world_->Record();
  world_->Press("scan", kHoldMs);
  ASSERT_TRUE(test::WaitUntil([&] { return Count(alice.Log(), "press: scan") == 2; }, 10000))
      << alice.Log() << world_->Diagnose();
  EXPECT_NE(world_->ScanbdPid(), 0) << world_->Diagnose();
  EXPECT_EQ(ProgramsOf(alice.user->uid()), 1);
}

TEST_F(ListenDaemonTest, AForgedTriggerOfAnotherUserStartsNothing) {
  Desktop& alice = AddUser("psllna");
  Desktop& mallory = AddUser("psllnm");
  ASSERT_TRUE(mallory.user->ok());
  ASSERT_TRUE(world_->Start()) << world_->Diagnose();
  LogIn(alice, 42);
  Listen(alice);
  // Debian's policy lets only saned own scanbd's name: the forger broadcasts without it...
  const std::string forged = dir_.path() + "/forged.log";
  const auto forge = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {sender_, "--device", kDevice, "--action", "scan"};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid =
        world_->StartAs(mallory.user->uid(), mallory.user->gid(), argv, {}, forged);
    return test::AwaitProgram(pid, 10000).status;
  };
  EXPECT_EQ(forge({}), 0) << ReadFile(forged);
  // ...and sends one straight to every connection of the bus, the listener's among them.
  ASSERT_EQ(world_->In("busctl --system list --unique --no-legend --no-pager | "
                       "awk '{print $1}' >/tmp/names")
                .status,
            0);
  const std::string names = ReadFile(world_->Outside("/tmp/names"));
  int sent = 0;
  for (std::size_t at = 0; (at = names.find(":1.", at)) != std::string::npos;) {
    const std::size_t end = names.find('\n', at);
    if (forge({"--to", names.substr(at, end - at)}) == 0) ++sent;
    at = end;
  }
  ASSERT_GT(sent, 0) << names;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return alice.Log().find("sent straight to this listener") != std::string::npos &&
               alice.Log().find("which does not own de.kmux.scanbd.server") != std::string::npos;
      },
      5000))
      << alice.Log();
  EXPECT_EQ(alice.Log().find("press: "), std::string::npos) << alice.Log();
  EXPECT_TRUE(EventFiles().empty());
  EXPECT_EQ(ProgramsOf(alice.user->uid()), 0);
}

TEST_F(ListenDaemonTest, OfTwoUsersOnlyTheOneWhoseSessionIsInFrontActs) {
  Desktop& alice = AddUser("psllna");
  Desktop& bob = AddUser("psllnb");
  ASSERT_TRUE(alice.user->ok() && bob.user->ok());
  const std::string a = std::to_string(alice.user->uid()), b = std::to_string(bob.user->uid());
  // logind's state for two graphical sessions on seat0, Alice's in front (sd-login reads these).
  world_->LayLogind({
      {"seats/seat0", "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nCAN_GRAPHICAL=1\nACTIVE=c1\n"
                      "ACTIVE_UID=" + a + "\nSESSIONS=c1 c2\nUIDS=" + a + " " + b + "\n"},
      {"sessions/c1", "UID=" + a + "\nUSER=" + alice.user->name() +
                          "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS=user\n"
                          "SEAT=seat0\nDISPLAY=:43\n"},
      {"sessions/c2", "UID=" + b + "\nUSER=" + bob.user->name() +
                          "\nACTIVE=0\nIS_DISPLAY=1\nSTATE=online\nTYPE=x11\nCLASS=user\n"
                          "SEAT=seat0\nDISPLAY=:44\n"},
      {"users/" + a, "NAME=" + alice.user->name() + "\nSTATE=active\nDISPLAY=c1\n"
                         "SESSIONS=c1\nSEATS=seat0\nACTIVE_SESSIONS=c1\nONLINE_SESSIONS=c1\n"},
      {"users/" + b, "NAME=" + bob.user->name() + "\nSTATE=online\nDISPLAY=c2\n"
                         "SESSIONS=c2\nSEATS=seat0\nACTIVE_SESSIONS=\nONLINE_SESSIONS=c2\n"},
  });
  ASSERT_TRUE(world_->Start()) << world_->Diagnose();
  LogIn(alice, 43);
  LogIn(bob, 44);
  Listen(alice);
  Listen(bob);
  world_->Press("scan", kHoldMs);
  ASSERT_TRUE(test::WaitUntil([&] { return ProgramsOf(alice.user->uid()) == 1; }, 10000))
      << alice.Log() << bob.Log() << world_->Diagnose();
  // Bob's listener heard the same press and left it.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return bob.Log().find("nothing started for scan on " + std::string(kDevice) +
                              " -> KV-200 (scan type 0): no graphical session of uid " + b +
                              " is the active one of its seat") != std::string::npos;
      },
      5000))
      << bob.Log();
  EXPECT_EQ(bob.Log().find("press: "), std::string::npos) << bob.Log();
  EXPECT_EQ(ProgramsOf(bob.user->uid()), 0);
  for (const auto& [file, owner] : EventFiles()) EXPECT_EQ(owner, alice.user->uid()) << file;
}

TEST_F(ListenDaemonTest, ScanbdRestartedBetweenTwoPressesBothStartTheLauncher) {
  Desktop& alice = AddUser("psllna");
  ASSERT_TRUE(world_->Start()) << world_->Diagnose();
  LogIn(alice, 45);
  Listen(alice);
  world_->Press("scan", kHoldMs);
  ASSERT_TRUE(test::WaitUntil([&] { return Count(alice.Log(), "press: scan") == 1; }, 10000))
      << alice.Log() << world_->Diagnose();
  ASSERT_TRUE(world_->RestartScanbd()) << world_->Diagnose();
  world_->Press("scan", kHoldMs);
  ASSERT_TRUE(test::WaitUntil([&] { return Count(alice.Log(), "press: scan") == 2; }, 10000))
      << alice.Log() << world_->Diagnose();
  EXPECT_EQ(Count(alice.Log(), "; launcher "), 2) << alice.Log();
  EXPECT_EQ(alice.Log().find("dropped"), std::string::npos) << alice.Log();
}

TEST_F(ListenDaemonTest, AHeldCopyButtonIsOnePress) {
  Desktop& alice = AddUser("psllna");
  ASSERT_TRUE(world_->Start()) << world_->Diagnose();
  LogIn(alice, 46);
  Listen(alice);
  // Held for 8 polls: the stock copy action (from-value "") fires again about every 3 polls while
  // the button is held, each within 4 polls of the one before.
  world_->Press("copy", 4000);
  ASSERT_TRUE(test::WaitUntil([&] { return Count(alice.Log(), "press: copy") == 1; }, 5000))
      << alice.Log() << world_->Diagnose();
  test::WaitUntil([] { return false; }, 2500);  // what scanbd still sends after the release
  EXPECT_EQ(Count(alice.Log(), "press: copy"), 1) << alice.Log();
  EXPECT_GE(Count(world_->ScanbdLog(), "trigger"), 2) << world_->ScanbdLog();
}

}  // namespace
}  // namespace psl

#endif

// The activation chain on real desktops, started headless by the test: sway, KWin's virtual
// session, and a compositor nobody knows; each with a private session bus and a stand-in
// notification service. What the compositors themselves report (sway's tree, KWin's active
// window) tells whether the right window came up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "instance/process_info.h"
#include "platform/bounded_child.h"
#include "desktop/desktop_routes.h"
#include "tests/desktop_support.h"

namespace psl {
namespace {

using test::ActivateAsSessionUser;
using test::ActivationAnswer;
using test::EndGroup;
using test::JSONValue;
using test::OutputAsSessionUser;
using test::ParseJSON;
using test::SessionBus;
using test::SessionFolder;
using test::SpawnAsSessionUser;
using test::WaitUntil;

using test::Desktop;
using test::GnomeShell;
using test::KWin;
using test::Sway;
using test::Unknown;

const char kHelper[] = PSL_BUNDLE_DIR "/Contents/MacOS/pushscan-desktop";
// The bundle and its helper where the session's user reaches them.
std::string Bundle() { return test::ReachableCopy(PSL_BUNDLE_DIR); }
std::string Helper() { return Bundle() + "/Contents/MacOS/pushscan-desktop"; }
const char kMissing[] = " is missing: scripts/install-deps.sh wayland installs it";

// ---- The table ----

enum class Kind { kSway, kKWin, kGnome, kUnknown };
enum class Situation {
  kBehindAnother,   // two windows; the id's is not the focused one
  kOtherWorkspace,  // the id's window is on a workspace the user is not on
  kMinimised,       // the id's window is minimised
  kOtherUnderOverview,  // another window was mapped while GNOME's overview showed
  kNoWindow,        // a live process of the user without any window
  kForeignOwner,    // GNOME: another process of the user holds the extension's bus name
};
// What differs from the desktop's own session and request.
enum class Twist {
  kNone,
  kNoRuntimeFolder,  // WAYLAND_DISPLAY is the socket's path, and XDG_RUNTIME_DIR is not set
  kHelperIsFolder,   // the helper's path names a folder (which access(X_OK) lets pass)
};

struct Case {
  const char* name;
  Kind desktop;
  Situation situation;
  const char* scanner;     // the push-scan press's scanner, "" for a UI-mode press
  const char* route;       // the route that acted
  bool window;             // a window came to the front
  const char* why_has;     // part of the answer's reason
  // What the explain tool is told: the first route, whether it sees a window, and "unusable"
  // when it lacks what it needs.
  const char* plan;
  Twist twist = Twist::kNone;
};

const Case kCases[] = {
    {"sway: the other of two windows", Kind::kSway, Situation::kBehindAnother, "", "sway", true,
     "sway focused the window", "sway seen"},
    {"sway: a window on another workspace", Kind::kSway, Situation::kOtherWorkspace, "", "sway",
     true, "sway focused the window", "sway seen"},
    {"sway: an id with no window", Kind::kSway, Situation::kNoWindow, "Frontend Tester",
     "notification", false, "No matching node", "notification not-asked"},
    {"kwin: the other of two windows", Kind::kKWin, Situation::kBehindAnother, "", "kwin", true,
     "KWin activated the window", "kwin unknown"},
    {"kwin: a minimised window", Kind::kKWin, Situation::kMinimised, "", "kwin", true,
     "KWin activated the window", "kwin unknown"},
    {"kwin: an id with no window", Kind::kKWin, Situation::kNoWindow, "", "notification", false,
     "KWin has no window", "kwin unknown"},
    {"gnome: the other of two windows", Kind::kGnome, Situation::kBehindAnother, "", "gnome",
     true, "GNOME Shell brought the window", "gnome seen"},
    {"gnome: a minimised window", Kind::kGnome, Situation::kMinimised, "", "gnome", true,
     "GNOME Shell brought the window", "gnome seen"},
    {"gnome: a window on another workspace", Kind::kGnome, Situation::kOtherWorkspace, "",
     "gnome", true, "GNOME Shell brought the window", "gnome seen"},
    {"gnome: another window mapped under the overview", Kind::kGnome,
     Situation::kOtherUnderOverview, "", "gnome", true, "GNOME Shell brought the window",
     "gnome seen"},
    {"gnome: an id with no window", Kind::kGnome, Situation::kNoWindow, "Frontend Tester",
     "notification", false, "GNOME Shell has no window", "notification not-asked"},
    {"gnome: the extension's name held by another process", Kind::kGnome,
     Situation::kForeignOwner, "", "notification", false, "not by GNOME Shell",
     "notification not-asked"},
    {"unknown compositor", Kind::kUnknown, Situation::kNoWindow, "Frontend Tester",
     "notification", false, "no compositor route; python3 allows none",
     "notification not-asked"},
    // KWin reads its script from the runtime folder: without one the act passes KWin by, and so
    // must the plan.
    {"kwin: no runtime folder", Kind::kKWin, Situation::kBehindAnother, "", "notification", false,
     "no runtime folder for the script", "notification not-asked", Twist::kNoRuntimeFolder},
    // Nothing can be shown without the helper, and the plan says so.
    {"the helper's path is a folder", Kind::kUnknown, Situation::kNoWindow, "", "none", false,
     "the desktop helper is missing from the bundle", "notification not-asked unusable",
     Twist::kHelperIsFolder},
};

std::string Why(const ActivationAnswer& a) { return a.route + " / " + a.why; }

// What pushscan-explain says in the desktop's session about a press now, the instance's record
// naming `target`.
std::string ExplainAsSessionUser(Desktop& desktop, pid_t target) {
  if (!test::RecordInstance(desktop, target)) return "(no record)";
  return OutputAsSessionUser({test::ReachableCopy(PSL_EXPLAIN), "--bundle", Bundle()},
                             desktop.Environment())
      .value_or("(failed)");
}

void RequirePrograms(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    ASSERT_TRUE(test::IsExecutable(program)) << program << kMissing;
  }
  ASSERT_EQ(::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null"), 0)
      << "python3-dbus or python3-gi" << kMissing;
  ASSERT_TRUE(test::IsExecutable(kHelper)) << kHelper << " was not built (libsystemd-dev"
                                           << kMissing << ")";
}

// The extension's folder in the form the package installs for this machine's GNOME Shell.
std::string ExtensionFolder() {
  return std::string(PSL_GNOME_EXTENSION_ROOT "/" PSL_GNOME_EXTENSION_FORM
                     "/gnome-shell/extensions/") + PSL_GNOME_EXTENSION_UUID;
}

std::string StartDesktop(Kind kind, std::unique_ptr<Desktop>* desktop) {
  std::string failed;
  if (kind == Kind::kSway) {
    auto sway = std::make_unique<Sway>();
    failed = sway->Start();
    *desktop = std::move(sway);
  } else if (kind == Kind::kKWin) {
    auto kwin = std::make_unique<KWin>();
    failed = kwin->Start();
    *desktop = std::move(kwin);
  } else if (kind == Kind::kGnome) {
    auto gnome = std::make_unique<GnomeShell>();
    // The stand-in notification service first: it keeps the name, the shell's own queues.
    if (!gnome->bus().StartNotifier(gnome->Environment())) {
      return "no notification service: " + gnome->bus().Logs();
    }
    failed = gnome->Start(ExtensionFolder());
    *desktop = std::move(gnome);
    return failed;
  } else {
    auto unknown = std::make_unique<Unknown>();
    failed = unknown->Start();
    *desktop = std::move(unknown);
  }
  if (failed.empty() && !(*desktop)->bus().StartNotifier((*desktop)->Environment())) {
    failed = "no notification service: " + (*desktop)->bus().Logs();
  }
  return failed;
}

// A process of the session's user that holds the extension's bus name in the shell's stead, and
// records any call made to it.
class ForeignRaiser {
 public:
  explicit ForeignRaiser(GnomeShell& gnome)
      : gnome_(gnome), log_(gnome.folder().path() + "/foreign-raiser.jsonl") {
    test::WriteFile(log_, "");
    ::chown(log_.c_str(), test::kSessionUid, test::kSessionGid);
    pid_ = SpawnAsSessionUser({"/usr/bin/python3", test::DesktopBusScript(), "raiser", log_},
                              gnome.Environment(), log_ + ".err");
  }
  ~ForeignRaiser() { EndGroup(pid_); }
  bool Holds() {
    return WaitUntil([&] { return gnome_.bus().HasOwner(GnomeShell::kRaiserName,
                                                        gnome_.Environment()); }, 10000);
  }
  std::string Calls() const { return test::ReadFile(log_); }

 private:
  GnomeShell& gnome_;
  std::string log_;
  pid_t pid_ = -1;
};

// One row on its desktop: the situation is set up, the explain tool's view taken, then the
// activation run as a press would run it, and the desktop asked what came of it.
void RunRow(const Case& c, Desktop* desktop) {
  const std::size_t notes_before = desktop->bus().Notifications().size();
  auto* gnome = c.desktop == Kind::kGnome ? static_cast<GnomeShell*>(desktop) : nullptr;
  const std::string row = std::to_string(&c - kCases);
  pid_t target = -1;
  if (c.situation == Situation::kNoWindow) {
    target = test::StartSleeper();  // a live process without a window
    ASSERT_GT(target, 0);
  } else {
    target = desktop->StartWindow("target-" + row);
    ASSERT_GT(target, 0) << desktop->log();
    if (c.situation == Situation::kOtherUnderOverview) {
      ASSERT_TRUE(WaitUntil([&] { return desktop->IsActive(target); }, 10000));
      ASSERT_TRUE(gnome->ShowOverview());
    }
    const pid_t other = desktop->StartWindow("other-" + row);
    ASSERT_GT(other, 0) << desktop->log();
    if (c.situation != Situation::kOtherUnderOverview) {
      ASSERT_TRUE(WaitUntil([&] { return desktop->IsActive(other); }, 10000));
    }
    if (c.situation == Situation::kOtherWorkspace) {
      ASSERT_TRUE(desktop->MoveToOtherWorkspace(target));
    }
    if (c.situation == Situation::kMinimised) {
      ASSERT_TRUE(desktop->Minimise(target));
    }
    ASSERT_FALSE(desktop->IsActive(target));
  }
  std::unique_ptr<ForeignRaiser> foreign;
  if (c.situation == Situation::kForeignOwner) {
    ASSERT_TRUE(gnome->SetExtensionEnabled(PSL_GNOME_EXTENSION_UUID, false));
    // Disabled, the extension leaves nothing on the bus: neither its name nor its object.
    ASSERT_TRUE(WaitUntil([&] { return !desktop->bus().HasOwner(GnomeShell::kRaiserName,
                                                               desktop->Environment()); }, 10000));
    const std::string shell_name = gnome->Call({"--dest", "org.freedesktop.DBus",
                                                "--object-path", "/org/freedesktop/DBus",
                                                "--method", "org.freedesktop.DBus.GetNameOwner",
                                                "org.gnome.Shell"});
    ASSERT_EQ(shell_name.rfind("(':", 0), 0u) << shell_name;
    // The explain tool names the notification and says how to get the extension going.
    const std::string explained = ExplainAsSessionUser(*desktop, target);
    EXPECT_NE(explained.find("through notification (the gnome route cannot act"),
              std::string::npos) << explained;
    EXPECT_NE(explained.find("To fix: enable GNOME Shell's extension for the launcher: "
                             "`gnome-extensions enable " PSL_GNOME_EXTENSION_UUID "`"),
              std::string::npos) << explained;
    // The shell started after the extension was installed: enabling it is enough.
    EXPECT_EQ(explained.find("log out and in"), std::string::npos) << explained;
    EXPECT_EQ(gnome->Call({"--dest", shell_name.substr(2, shell_name.size() - 5),
                           "--object-path", "/org/pushscan/WindowRaiser", "--method",
                           "org.pushscan.WindowRaiser.RaiseProcessWindow",
                           std::to_string(target)}),
              "");
    foreign = std::make_unique<ForeignRaiser>(*gnome);
    ASSERT_TRUE(foreign->Holds());
  }

  std::vector<std::string> env = desktop->Environment();
  std::string helper = Helper();
  if (c.twist == Twist::kNoRuntimeFolder) {
    for (std::string& e : env) {
      if (e.rfind("WAYLAND_DISPLAY=", 0) == 0) {
        e = "WAYLAND_DISPLAY=" + desktop->folder().runtime() + "/" + e.substr(16);
      }
    }
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) {
                               return e.rfind("XDG_RUNTIME_DIR=", 0) == 0;
                             }),
              env.end());
  } else if (c.twist == Twist::kHelperIsFolder) {
    helper = helper.substr(0, helper.find_last_of('/'));
  }

  // The explain tool's view first: it must bring nothing to the front.
  const std::string plan = test::PlanAsSessionUser(target, env, helper);
  EXPECT_EQ(plan.substr(0, plan.find(" (")), c.plan) << plan;
  if (c.situation != Situation::kNoWindow) {
    EXPECT_FALSE(desktop->IsActive(target));
  }

  ActivationRequest request;
  request.pid = target;
  request.program_name = "Orlavo";
  request.scanner_name = c.scanner;
  request.helper_path = helper;
  const ActivationAnswer answer = ActivateAsSessionUser(request, env);
  if (c.situation == Situation::kNoWindow) {
    ::kill(target, SIGKILL);
    ::waitpid(target, nullptr, 0);
  }
  ASSERT_TRUE(answer.ran);
  EXPECT_EQ(answer.route, c.route) << Why(answer);
  EXPECT_EQ(answer.window, c.window) << Why(answer);
  EXPECT_NE(answer.why.find(c.why_has), std::string::npos) << Why(answer);
  // The whole activation keeps its bound, whatever the desktop (a little room for the fork).
  EXPECT_LT(answer.elapsed_ms, 2500) << Why(answer);

  if (c.window) {
    EXPECT_TRUE(WaitUntil([&] { return desktop->IsActive(target); }, 10000)) << Why(answer);
    if (c.situation == Situation::kOtherWorkspace) {
      EXPECT_EQ(desktop->ShownWorkspace(), "2");
    }
    if (c.situation == Situation::kOtherUnderOverview) {
      // The window mapped under the overview takes the focus back once the overview has gone,
      // unless the extension activates the asked one again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      EXPECT_TRUE(desktop->IsActive(target)) << Why(answer);
    }
    EXPECT_EQ(desktop->bus().Notifications().size(), notes_before);
  } else if (answer.route != "notification") {
    EXPECT_EQ(desktop->bus().Notifications().size(), notes_before);
  } else {
    std::vector<JSONValue> notes;
    EXPECT_TRUE(WaitUntil([&] { return (notes = desktop->bus().Notifications()).size() >
                                       notes_before; }, 10000));
    ASSERT_EQ(notes.size(), notes_before + 1);
    const JSONValue& note = notes.back();
    EXPECT_EQ(note["summary"].string, "Orlavo is already running");
    EXPECT_EQ(note["app"].string, "Orlavo");
    if (*c.scanner != '\0') {
      EXPECT_NE(note["body"].string.find(c.scanner), std::string::npos) << note["body"].string;
    }
  }
  if (foreign) {
    EXPECT_EQ(foreign->Calls(), "") << "the helper called a name the shell does not hold";
    foreign.reset();
    ASSERT_TRUE(gnome->SetExtensionEnabled(PSL_GNOME_EXTENSION_UUID, true));
    ASSERT_TRUE(WaitUntil([&] { return desktop->bus().HasOwner(GnomeShell::kRaiserName,
                                                              desktop->Environment()); }, 30000))
        << gnome->Eval("JSON.stringify(Main.extensionManager.lookup('" PSL_GNOME_EXTENSION_UUID
                       "'))") << "\n" << desktop->log();
  }
}

// Every row of `kinds`, each desktop started once for all its rows.
void RunRows(std::initializer_list<Kind> kinds,
             std::map<Kind, std::unique_ptr<Desktop>>* desktops) {
  for (const Case& c : kCases) {
    if (std::find(kinds.begin(), kinds.end(), c.desktop) == kinds.end()) continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<Desktop>& desktop = (*desktops)[c.desktop];
    if (!desktop) {
      ASSERT_EQ(StartDesktop(c.desktop, &desktop), "");
    }
    RunRow(c, desktop.get());
  }
}

TEST(DesktopActivation, RoutesOnRealCompositors) {
#if !defined(PSL_TEST_DESKTOP_HELPER)
  GTEST_SKIP() << "built without the desktop helper (PSL_DESKTOP_HELPER=OFF, or libsystemd "
                  "missing): the KWin and notification routes cannot act";
#endif
  RequirePrograms({"/usr/bin/sway", "/usr/bin/swaymsg", "/usr/bin/foot", "/usr/bin/kwin_wayland",
                   "/usr/bin/zenity", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send"});
  std::map<Kind, std::unique_ptr<Desktop>> desktops;
  RunRows({Kind::kSway, Kind::kKWin, Kind::kUnknown}, &desktops);
  // The script files KWin read are gone again.
  if (desktops[Kind::kKWin]) {
    for (const std::string& name : test::ListFolder(desktops[Kind::kKWin]->folder().runtime())) {
      EXPECT_EQ(name.find("pushscan-kwin-"), std::string::npos) << name;
    }
  }
}

// GNOME Shell costs seconds of processor time per start: its rows and the real launcher share
// one shell. Xwayland is off (--no-x11): mutter 43 would put it on the first free display from
// :0, which on a shared machine is another's, and gives no way to steer it.
TEST(DesktopActivation, RoutesOnRealGnomeShell) {
#if !defined(PSL_TEST_DESKTOP_HELPER)
  GTEST_SKIP() << "built without the desktop helper (PSL_DESKTOP_HELPER=OFF, or libsystemd "
                  "missing): the GNOME and notification routes cannot act";
#endif
  RequirePrograms({"/usr/bin/gnome-shell", "/usr/libexec/dconf-service", "/usr/bin/gsettings",
                   "/usr/bin/gdbus", "/usr/bin/zenity", "/usr/bin/dbus-daemon",
                   "/usr/bin/dbus-send"});
  std::map<Kind, std::unique_ptr<Desktop>> desktops;
  RunRows({Kind::kGnome}, &desktops);
  ASSERT_TRUE(desktops[Kind::kGnome]);
  auto& gnome = static_cast<GnomeShell&>(*desktops[Kind::kGnome]);

  // The real launcher, as a press from the session starts it.
  const std::string launcher = Bundle() + "/Contents/MacOS/Launcher";
  const pid_t target = gnome.StartWindow("launcher-target");
  ASSERT_GT(target, 0) << gnome.log();
  const pid_t other = gnome.StartWindow("launcher-other");
  ASSERT_GT(other, 0) << gnome.log();
  ASSERT_TRUE(WaitUntil([&] { return gnome.IsActive(other); }, 10000));
  const std::size_t notes_before = gnome.bus().Notifications().size();
  const std::string explained = ExplainAsSessionUser(gnome, target);
  EXPECT_NE(explained.find("through gnome (the peer of"), std::string::npos) << explained;
  EXPECT_NE(explained.find("is held by GNOME Shell"), std::string::npos) << explained;
  EXPECT_EQ(explained.find("To fix:"), std::string::npos) << explained;
  ASSERT_TRUE(test::RecordInstance(gnome, target));
  const double elapsed = test::RunLauncherAsSessionUser(launcher, gnome);
  EXPECT_GE(elapsed, 0) << test::ReadFile(gnome.folder().path() + "/launcher.log");
  EXPECT_LT(elapsed, 2500);
  EXPECT_TRUE(WaitUntil([&] { return gnome.IsActive(target); }, 10000));
  EXPECT_EQ(gnome.bus().Notifications().size(), notes_before);
}

// The real launcher, as a press from the session starts it: the instance's window on sway comes
// to the front; a running instance without a window is answered with a notification that names
// the program as its bundle does.
TEST(DesktopActivation, LauncherOnSway) {
#if !defined(PSL_TEST_DESKTOP_HELPER)
  GTEST_SKIP() << "built without the desktop helper (PSL_DESKTOP_HELPER=OFF, or libsystemd "
                  "missing): the KWin and notification routes cannot act";
#endif
  ASSERT_TRUE(test::IsExecutable("/usr/bin/sway")) << "sway" << kMissing;
  ASSERT_TRUE(test::IsExecutable(kHelper)) << kHelper << kMissing;
  const std::string launcher = Bundle() + "/Contents/MacOS/Launcher";
  // Without a recent event file the press is in UI mode; either slot names the instance anyway.
  Sway sway;
  ASSERT_EQ(sway.Start(), "");
  ASSERT_TRUE(sway.bus().StartNotifier(sway.Environment())) << sway.bus().Logs();
  const pid_t target = sway.StartWindow("target");
  ASSERT_GT(target, 0) << sway.log();
  const pid_t other = sway.StartWindow("other");
  ASSERT_GT(other, 0) << sway.log();
  ASSERT_TRUE(WaitUntil([&] { return sway.IsActive(other); }, 10000));

  ASSERT_TRUE(test::RecordInstance(sway, target));
  const double elapsed = test::RunLauncherAsSessionUser(launcher, sway);
  EXPECT_GE(elapsed, 0) << test::ReadFile(sway.folder().path() + "/launcher.log");
  EXPECT_LT(elapsed, 2500);
  EXPECT_TRUE(WaitUntil([&] { return sway.IsActive(target); }, 10000));
  EXPECT_TRUE(sway.bus().Notifications().empty());

  // The same press for an instance that has no window.
  const pid_t windowless = SpawnAsSessionUser({"/bin/sleep", "600"}, sway.Environment(),
                                              "/dev/null");
  // Running as itself (exec done) before the record is written, as an instance would be.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<pid_t> sleepers = test::ProcessesOf("/usr/bin/sleep");
        return std::find(sleepers.begin(), sleepers.end(), windowless) != sleepers.end();
      },
      5000));
  ASSERT_TRUE(test::RecordInstance(sway, windowless));
  EXPECT_GE(test::RunLauncherAsSessionUser(launcher, sway), 0);
  std::vector<JSONValue> notes;
  EXPECT_TRUE(WaitUntil([&] { return !(notes = sway.bus().Notifications()).empty(); }, 10000));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["summary"].string, "Orlavo is already running");
  EXPECT_TRUE(sway.IsActive(target));  // nothing else moved
  EndGroup(windowless);
}

// A launcher killed while its activation child waits on a display that never answers: the child
// must neither outlive it nor hold the instance folder's lock, or the next press waits for the
// whole turn (11.5 s).
TEST(ActivationChild, LauncherKilledMidActivationLeavesTheTurnFree) {
  if (!X11RouteBuilt()) GTEST_SKIP() << "built without xcb: no route here talks to a display";
  test::ScopedTempDir dir;
  const std::string runtime = dir.path() + "/run";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  const std::string launcher = PSL_BUNDLE_DIR "/Contents/MacOS/Launcher";
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(launcher.c_str(), resolved), nullptr);
  const std::string launcher_exe = resolved;
  const std::string orlavo = PSL_BUNDLE_DIR "/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo";
  // No desktop at all besides the display below.
  const std::vector<std::string> quiet{"XDG_RUNTIME_DIR=" + runtime, "WAYLAND_DISPLAY=",
                                       "DBUS_SESSION_BUS_ADDRESS=", "ORLAVO_TIMEOUT=30"};

  // The running instance, without a window.
  std::vector<std::string> env = quiet;
  env.push_back("DISPLAY=");
  const pid_t instance = test::StartProgram({orlavo, "uimode"}, env, dir.path() + "/orlavo.log",
                                            dir.path() + "/orlavo.log");
  ASSERT_TRUE(WaitUntil(
      [&] {
        ProcessInfo info;
        std::ifstream in(runtime + "/Orlavo 2.2/" + gProcessInfoFileName, std::ios::binary);
        in.read(reinterpret_cast<char*>(&info), sizeof info);
        return in && info.uiModePid == instance;
      },
      10000));

  // A display that takes connections and never answers, under both names a client may try:
  // the abstract socket (shared by the whole machine, so a number in use elsewhere is passed
  // over) and the file in /tmp/.X11-unix.
  ::mkdir("/tmp/.X11-unix", 01777);
  ::chmod("/tmp/.X11-unix", 01777);
  int number = 90;
  int listener = -1, abstract = -1;
  std::string socket_path;
  for (; number < 200 && listener < 0; ++number) {
    socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
    if (::access(socket_path.c_str(), F_OK) == 0) continue;
    abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un name {};
    name.sun_family = AF_UNIX;
    const int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "%s",
                                     socket_path.c_str());
    if (::bind(abstract, reinterpret_cast<sockaddr*>(&name),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) != 0) {
      ::close(abstract);
      continue;
    }
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un file {};
    file.sun_family = AF_UNIX;
    std::snprintf(file.sun_path, sizeof file.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&file), sizeof file), 0);
  }
  --number;
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::listen(abstract, 8), 0);

  env = quiet;
  env.push_back("DISPLAY=:" + std::to_string(number));
  const pid_t first = test::StartProgram({launcher}, env);
  // The activation child has connected: one of the display's queues holds it.
  struct pollfd pending[2] = {{listener, POLLIN, 0}, {abstract, POLLIN, 0}};
  EXPECT_GE(::poll(pending, 2, 10000), 1);
  ::kill(first, SIGKILL);
  test::AwaitProgram(first, 10000);

  EXPECT_TRUE(WaitUntil([&] { return test::ProcessesOf(launcher_exe).empty(); }, 2000))
      << "an activation child outlived its launcher";
  env = quiet;
  env.push_back("DISPLAY=");
  const test::RunResult next = test::RunProgram({launcher}, env, 20000);
  EXPECT_EQ(next.status, 0);
  EXPECT_LT(next.elapsed_ms, 2000) << "the next press waited for the turn";
  EXPECT_EQ(test::ProcessesOf(orlavo), std::vector<pid_t>{instance});

  ::close(listener);
  ::close(abstract);
  ::unlink(socket_path.c_str());
  ::kill(instance, SIGKILL);
  test::AwaitProgram(instance, 5000);
}

// A session bus address that names another user's server: the helper checks who listens
// before it says a word, so that server hears neither its handshake nor any call.
TEST(DesktopHelper, TalksToNoBusOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "listens as another user";
  if (!test::IsExecutable(kHelper)) GTEST_SKIP() << kHelper << " was not built";
  constexpr uid_t kOther = 65534;
  const std::string name = "/psl-test-bus-" + std::to_string(::getpid());
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<struct sockaddr*>(&address), length), 0);
  ASSERT_EQ(::seteuid(kOther), 0);  // the listener's credentials are taken when it listens
  const int listened = ::listen(server, 8);
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(listened, 0);
  struct Case {
    const char* name;
    std::string address;
    const char* says;
  };
  const Case cases[] = {
      {"another user's abstract name", "unix:abstract=" + name, "is another user's"},
      {"a bus that is no Unix socket", "tcp:host=127.0.0.1,port=1", "no single unix:path="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::CapturedRun run =
        test::RunCapturing({kHelper, "kwin", "2000", c.address, "/tmp", "1"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
  }
  // The one connection the check made carried nothing.
  const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  char byte = 0;
  EXPECT_EQ(::read(accepted, &byte, 1), 0) << "the helper spoke to the other user's bus";
  ::close(accepted);
  ::close(server);
}

}  // namespace
}  // namespace psl

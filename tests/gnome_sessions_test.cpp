// Every kind of program on GNOME, through the real launcher: GNOME Shell 43 headless on Wayland
// with Xwayland on a display number of the test's own, and GNOME's X11 session on an Xvfb of its
// own. A native Wayland window (zenity, GDK_BACKEND=wayland) and an X11 one (zenity,
// GDK_BACKEND=x11) are each covered, minimised, on another workspace, behind the overview, under
// a locked screen and with the extension off; each press ends with the window active, or with
// the notification where nothing can come up, as the launcher leaves it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/desktop.h"
#include "tests/desktop_support.h"

namespace psl {
namespace {

using test::GnomeShell;
using test::WaitUntil;

enum class Program { kWayland, kX11 };
enum class Situation {
  kCovered,         // another window of the user's is in front of it
  kMinimised,
  kOtherWorkspace,  // on a workspace the user is not on
  kOverview,        // covered, and the Activities overview shows
  kLocked,          // the screen is locked: the notification, then after unlocking the window
  kExtensionOff,    // covered, the extension switched off
};

struct Case {
  const char* name;
  GnomeShell::Session session;
  Program program;
  Situation situation;
  bool window;          // the press ends with the window active; else with the notification
  const char* explain;  // part of what pushscan-explain says first
};

constexpr GnomeShell::Session kXwayland = GnomeShell::Session::kXwayland;
constexpr GnomeShell::Session kX11Session = GnomeShell::Session::kX11;

const Case kCases[] = {
    {"wayland: covered", kXwayland, Program::kWayland, Situation::kCovered, true,
     "a Wayland window of"},
    {"wayland: minimised", kXwayland, Program::kWayland, Situation::kMinimised, true,
     "through gnome"},
    {"wayland: another workspace", kXwayland, Program::kWayland, Situation::kOtherWorkspace, true,
     "through gnome"},
    {"wayland: overview", kXwayland, Program::kWayland, Situation::kOverview, true,
     "through gnome"},
    {"wayland: locked", kXwayland, Program::kWayland, Situation::kLocked, false,
     "through notification (the screen is locked"},
    {"wayland: extension off", kXwayland, Program::kWayland, Situation::kExtensionOff, false,
     "To fix: enable GNOME Shell's extension"},
    {"xwayland: covered", kXwayland, Program::kX11, Situation::kCovered, true,
     "an Xwayland (X11) window of"},
    {"xwayland: minimised", kXwayland, Program::kX11, Situation::kMinimised, true,
     "through gnome"},
    {"xwayland: another workspace", kXwayland, Program::kX11, Situation::kOtherWorkspace, true,
     "through gnome"},
    {"xwayland: overview", kXwayland, Program::kX11, Situation::kOverview, true,
     "through gnome"},
    {"xwayland: locked", kXwayland, Program::kX11, Situation::kLocked, false,
     "through notification (the screen is locked"},
    // The X11 route alone, with the server's time: mutter brings a covered window up.
    {"xwayland: extension off", kXwayland, Program::kX11, Situation::kExtensionOff, true,
     "through x11"},
    {"x11 session: covered", kX11Session, Program::kX11, Situation::kCovered, true,
     "is gnome-shell (pid"},
    {"x11 session: minimised", kX11Session, Program::kX11, Situation::kMinimised, true,
     "through gnome"},
    {"x11 session: another workspace", kX11Session, Program::kX11, Situation::kOtherWorkspace,
     true, "through gnome"},
    {"x11 session: overview", kX11Session, Program::kX11, Situation::kOverview, true,
     "through gnome"},
    {"x11 session: locked", kX11Session, Program::kX11, Situation::kLocked, false,
     "through notification (the screen is locked"},
    {"x11 session: extension off", kX11Session, Program::kX11, Situation::kExtensionOff, true,
     "through x11"},
};

std::string ExtensionFolder() {
  return std::string(PSL_GNOME_EXTENSION_ROOT "/" PSL_GNOME_EXTENSION_FORM
                     "/gnome-shell/extensions/") + PSL_GNOME_EXTENSION_UUID;
}

// What the session user runs is copied where it can reach it: the clone may be closed to it.
std::string Bundle() { return test::ReachableCopy(PSL_BUNDLE_DIR); }

std::string Explain(GnomeShell& gnome, pid_t target) {
  if (!test::RecordInstance(gnome, target)) return "(no record)";
  return test::OutputAsSessionUser({test::ReachableCopy(PSL_EXPLAIN), "--bundle", Bundle()},
                                   gnome.Environment())
      .value_or("(failed)");
}

// One press of the real launcher; false when it did not end as it must.
bool Press(GnomeShell& gnome, pid_t target, double* elapsed_ms) {
  if (!test::RecordInstance(gnome, target)) return false;
  *elapsed_ms = test::RunLauncherAsSessionUser(Bundle() + "/Contents/MacOS/Launcher", gnome);
  return *elapsed_ms >= 0;
}

void RunCase(const Case& c, GnomeShell& gnome) {
  const std::string row = std::to_string(&c - kCases);
  const auto start = [&](const std::string& title) {
    return c.program == Program::kX11 ? gnome.StartX11Window(title) : gnome.StartWindow(title);
  };
  // Whatever fails, the next case starts unlocked, with the extension on and no overview.
  struct Restore {
    GnomeShell& gnome;
    ~Restore() {
      if (gnome.Call({"--dest", "org.gnome.Shell.ScreenShield", "--object-path",
                      "/org/gnome/ScreenSaver", "--method",
                      "org.gnome.ScreenSaver.GetActive"}) == "(true,)") {
        gnome.Unlock();
      }
      if (!gnome.bus().HasOwner(GnomeShell::kRaiserName, gnome.Environment())) {
        gnome.SetExtensionEnabled(PSL_GNOME_EXTENSION_UUID, true);
        WaitUntil([&] { return gnome.bus().HasOwner(GnomeShell::kRaiserName,
                                                    gnome.Environment()); }, 30000);
      }
      gnome.HideOverview();
    }
  } restore{gnome};
  const pid_t target = start("target-" + row);
  ASSERT_GT(target, 0) << gnome.failed_window() << "\n" << gnome.log();
  const pid_t other = gnome.StartWindow("other-" + row);
  ASSERT_GT(other, 0) << gnome.failed_window() << "\n" << gnome.log();
  ASSERT_TRUE(WaitUntil([&] { return gnome.IsActive(other); }, 10000))
      << gnome.WindowState(other) << "\n" << gnome.WindowState(target);
  switch (c.situation) {
    case Situation::kMinimised: ASSERT_TRUE(gnome.Minimise(target)); break;
    case Situation::kOtherWorkspace: ASSERT_TRUE(gnome.MoveToOtherWorkspace(target)); break;
    case Situation::kOverview: ASSERT_TRUE(gnome.ShowOverview()); break;
    case Situation::kLocked:
      ASSERT_TRUE(gnome.Lock()) << gnome.Eval("String(Main.screenShield)") << " / "
                                << gnome.Eval("JSON.stringify([Main.screenShield?.locked, Main.screenShield?.active, Main.sessionMode.currentMode])");
      break;
    case Situation::kExtensionOff:
      ASSERT_TRUE(gnome.SetExtensionEnabled(PSL_GNOME_EXTENSION_UUID, false));
      ASSERT_TRUE(WaitUntil([&] { return !gnome.bus().HasOwner(GnomeShell::kRaiserName,
                                                               gnome.Environment()); }, 10000));
      break;
    case Situation::kCovered: break;
  }
  ASSERT_FALSE(gnome.IsActive(target)) << gnome.WindowState(target);

  const std::string explained = Explain(gnome, target);
  EXPECT_NE(explained.find(c.explain), std::string::npos) << explained;
  if (c.situation == Situation::kLocked) {
    // Locked, the extension is off: it is not to be enabled.
    EXPECT_EQ(explained.find("gnome-extensions enable"), std::string::npos) << explained;
  }
  // The shell started after the extension was installed: no new login is needed.
  EXPECT_EQ(explained.find("log out and in"), std::string::npos) << explained;

  const std::size_t notes_before = gnome.bus().Notifications().size();
  double elapsed = 0;
  ASSERT_TRUE(Press(gnome, target, &elapsed))
      << test::ReadFile(gnome.folder().path() + "/launcher.log");
  EXPECT_LT(elapsed, 2500);
  if (c.window) {
    // Active as the launcher leaves it: it returns only once the route saw it so.
    EXPECT_TRUE(gnome.IsActive(target))
        << gnome.WindowState(target) << "\n" << explained << "\n"
        << test::ReadFile(gnome.folder().path() + "/launcher.log");
    if (c.situation == Situation::kOverview) {
      // A window mapped under the overview could take the focus back once it has gone.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      EXPECT_TRUE(gnome.IsActive(target));
    }
    EXPECT_EQ(gnome.bus().Notifications().size(), notes_before);
  } else {
    EXPECT_EQ(gnome.bus().Notifications().size(), notes_before + 1);
    EXPECT_FALSE(gnome.IsActive(target));
  }

  if (c.situation == Situation::kLocked) {
    ASSERT_TRUE(gnome.Unlock()) << gnome.log();
    // The first press after unlocking brings the window up.
    ASSERT_TRUE(Press(gnome, target, &elapsed));
    EXPECT_TRUE(gnome.IsActive(target));
    EXPECT_EQ(gnome.bus().Notifications().size(), notes_before + 1);
  }
  if (c.situation == Situation::kExtensionOff) {
    // The README's line, as the user runs it, switches the extension on in the running shell,
    // and the next press brings the window up.
    std::vector<std::string> enable;
    for (const std::string& command : test::ShellExamples(PSL_SOURCE_DIR "/README.md")) {
      if (command.rfind("gnome-extensions enable ", 0) != 0) continue;
      std::istringstream words(command);
      for (std::string word; words >> word;) enable.push_back(word);
    }
    ASSERT_FALSE(enable.empty()) << "the README no longer says how to enable the extension";
    enable[0] = "/usr/bin/" + enable[0];
    ASSERT_TRUE(test::OutputAsSessionUser(enable, gnome.ShellEnvironment()))
        << ::testing::PrintToString(enable);
    ASSERT_TRUE(WaitUntil([&] { return gnome.bus().HasOwner(GnomeShell::kRaiserName,
                                                            gnome.Environment()); }, 30000))
        << test::OutputAsSessionUser({"/usr/bin/gnome-extensions", "info", enable.back()},
                                     gnome.ShellEnvironment())
               .value_or("(gnome-extensions info failed)")
        << gnome.log();
    ASSERT_TRUE(Press(gnome, target, &elapsed));
    EXPECT_TRUE(gnome.IsActive(target));
  }
  for (const pid_t pid : {target, other}) ::kill(pid, SIGTERM);
}

void RunSession(GnomeShell::Session session) {
#if !defined(PSL_TEST_DESKTOP_HELPER)
  GTEST_SKIP() << "built without the desktop helper: the GNOME route cannot act";
#endif
  for (const char* program : {"/usr/bin/gnome-shell", "/usr/libexec/dconf-service",
                              "/usr/bin/gsettings", "/usr/bin/gdbus", "/usr/bin/zenity",
                              "/usr/bin/Xvfb", "/usr/bin/Xwayland"}) {
    ASSERT_TRUE(test::IsExecutable(program))
        << program << " is missing: scripts/install-deps.sh wayland x11 installs it";
  }
  GnomeShell gnome(session);
  ASSERT_TRUE(gnome.bus().StartNotifier(gnome.Environment()));
  ASSERT_EQ(gnome.Start(ExtensionFolder()), "");
  // What a plain chroot lacks, and the rows that cannot run without it.
  const std::string no_lock =
      gnome.Eval("Main.screenShield === null") == "true"
          ? "GNOME Shell made no lock screen: it makes one only where systemd-logind's "
            "/run/systemd/seats exists (a chroot lacks it)"
          : "";
  struct statfs cgroups {};
  const std::string no_xwayland =
      session == kXwayland && ::statfs("/sys/fs/cgroup/", &cgroups) != 0
          ? "/sys/fs/cgroup is missing (a chroot without /sys): GNOME Shell cannot tell its "
            "own systemd unit there and so does not start its X11 services, and no X11 program "
            "comes up; mount /sys (mount -t sysfs sysfs /sys) to run them"
          : "";
  std::map<std::string, std::string> not_run;  // why: the rows
  for (const Case& c : kCases) {
    if (c.session != session) continue;
    const std::string& lacking =
        c.situation == Situation::kLocked && !no_lock.empty() ? no_lock
        : session == kXwayland && c.program == Program::kX11 ? no_xwayland
                                                               : std::string();
    if (!lacking.empty()) {
      std::string& rows = not_run[lacking];
      rows += std::string(rows.empty() ? "" : ", ") + c.name;
      continue;
    }
    SCOPED_TRACE(c.name);
    RunCase(c, gnome);
  }
  if (!not_run.empty()) {
    std::string text;
    for (const auto& [why, rows] : not_run) {
      text += std::string(text.empty() ? "" : "; ") + rows + " not run: " + why;
    }
    GTEST_SKIP() << text;
  }
}

TEST(GnomeSessions, EveryProgramComesUpOnWaylandWithXwayland) { RunSession(kXwayland); }

// An older extension than the launcher's runs: after the package was upgraded during the
// session (a new login loads the new one), or because an older copy lies where the shell looks
// first (a login changes nothing). The press still brings the window up through it, and both the
// activation and pushscan-explain say that the old version runs, each with its own fix.
struct OlderRow {
  const char* name;
  bool upgraded;    // the package's files replaced the old ones where the shell found them
  const char* fix;  // the start of pushscan-explain's To fix:
  const char* told;  // the start of the notification's body, what the press tells once
};

// One shell a process: each row is a test of its own.
void RunOlderExtension(const OlderRow& row) {
#if !defined(PSL_TEST_DESKTOP_HELPER)
  GTEST_SKIP() << "built without the desktop helper: the GNOME route cannot act";
#endif
  ASSERT_TRUE(test::IsExecutable("/usr/bin/gnome-shell")) << "gnome-shell is missing";
  // The older extension: the one built here, saying version 1 (the first reported none, which
  // the helper takes as 1 as well).
  test::ScopedTempDir old;
  const std::string old_folder = old.path() + "/" + PSL_GNOME_EXTENSION_UUID;
  ASSERT_EQ(::mkdir(old_folder.c_str(), 0755), 0);
  std::string script = test::ReadFile(ExtensionFolder() + "/extension.js");
  const std::string current = "const VERSION = " + std::to_string(PSL_GNOME_EXTENSION_VERSION) + ";";
  ASSERT_NE(script.find(current), std::string::npos);
  script.replace(script.find(current), current.size(), "const VERSION = 1;");
  test::WriteFile(old_folder + "/extension.js", script);
  test::WriteFile(old_folder + "/metadata.json", test::ReadFile(ExtensionFolder() + "/metadata.json"));
  ::chmod(old.path().c_str(), 0755);

  {
    SCOPED_TRACE(row.name);
    GnomeShell gnome;
    ASSERT_TRUE(gnome.bus().StartNotifier(gnome.Environment()));
    ASSERT_EQ(gnome.Start(old_folder), "");
    const std::string installed =
        gnome.folder().path() + "/share/gnome-shell/extensions/" + PSL_GNOME_EXTENSION_UUID;
    if (row.upgraded) {
      for (const char* file : {"metadata.json", "extension.js"}) {
        test::WriteFile(installed + "/" + file, test::ReadFile(ExtensionFolder() + "/" + file));
      }
    } else {
      // The old copy's metadata says its own version.
      std::string metadata = test::ReadFile(installed + "/metadata.json");
      const std::string version =
          "\"version\": " + std::to_string(PSL_GNOME_EXTENSION_VERSION);
      ASSERT_NE(metadata.find(version), std::string::npos) << metadata;
      metadata.replace(metadata.find(version), version.size(), "\"version\": 1");
      test::WriteFile(installed + "/metadata.json", metadata);
    }

    const pid_t target = gnome.StartWindow("target");
    ASSERT_GT(target, 0) << test::ReadFile(gnome.folder().path() + "/target.log") << gnome.log();
    const pid_t other = gnome.StartWindow("other");
    ASSERT_GT(other, 0) << test::ReadFile(gnome.folder().path() + "/other.log") << gnome.log();
    ASSERT_TRUE(WaitUntil([&] { return gnome.IsActive(other); }, 10000));
    const std::string explained = Explain(gnome, target);
    EXPECT_NE(explained.find("through gnome"), std::string::npos) << explained;
    EXPECT_NE(explained.find("the extension running is version 1, older than the installed "
                             "version " + std::to_string(PSL_GNOME_EXTENSION_VERSION)),
              std::string::npos) << explained;
    EXPECT_NE(explained.find(row.fix), std::string::npos) << explained;
    // Version 1 can only be asked to raise the window: the plan says that it cannot look.
    EXPECT_NE(explained.find("it cannot look whether it is done: the extension that runs "
                             "(version 1, until a new login) can only be asked to raise"),
              std::string::npos)
        << explained;
    // The plan's verdict, the line the listener logs for each press, says what runs too.
    EXPECT_NE(explained.find(row.upgraded ? "to the front (GNOME Shell runs an older version of "
                                            "the launcher's extension until a new login)"
                                          : "to the front (GNOME Shell runs an older copy of "
                                            "the launcher's extension (version 1, in "),
              std::string::npos)
        << explained;

    ActivationRequest request;
    request.pid = target;
    request.helper_path = Bundle() + "/Contents/MacOS/pushscan-desktop";
    request.notify = false;
    const test::ActivationAnswer answer =
        test::ActivateAsSessionUser(request, gnome.Environment());
    ASSERT_TRUE(answer.ran);
    EXPECT_EQ(answer.route, "gnome") << answer.why;
    EXPECT_NE(answer.why.find("stays until a new login"), std::string::npos) << answer.why;
    EXPECT_TRUE(WaitUntil([&] { return gnome.IsActive(target); }, 5000)) << answer.why;

    // The real launcher's presses: the first one in this shell also says, in a notification,
    // that the old version runs and what to do; the next ones say nothing more. A record that
    // names the shell's id with another start is of an earlier shell that had the id: told
    // again.
    const std::string record = gnome.folder().runtime() + "/pushscan-gnome-extension-told";
    struct Step {
      const char* name;
      bool earlier_shell;  // the record is rewritten to name the id with another start first
      bool told;           // the press shows the notification
    };
    const Step steps[] = {
        {"first press", false, true},
        {"second press", false, false},
        {"a record of an earlier shell with the id", true, true},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      ASSERT_TRUE(gnome.Focus(other));
      ASSERT_TRUE(WaitUntil([&] { return gnome.IsActive(other); }, 10000));
      if (step.earlier_shell) {
        const std::string text = test::ReadFile(record);
        const std::size_t space = text.find(' ');
        ASSERT_NE(space, std::string::npos) << text;
        ASSERT_EQ(text.substr(0, space), std::to_string(gnome.shell())) << text;
        const std::size_t ticks_end = text.find(' ', space + 1);
        ASSERT_NE(ticks_end, std::string::npos) << text;
        const long long ticks = std::stoll(text.substr(space + 1, ticks_end - space - 1));
        test::WriteFile(record, text.substr(0, space + 1) + std::to_string(ticks + 1) +
                                    text.substr(ticks_end));
        ::chown(record.c_str(), test::kSessionUid, test::kSessionGid);
      }
      const std::vector<test::JSONValue> before = gnome.bus().Notifications();
      double elapsed = 0;
      ASSERT_TRUE(Press(gnome, target, &elapsed))
          << test::ReadFile(gnome.folder().path() + "/launcher.log");
      EXPECT_TRUE(gnome.IsActive(target));
      const std::vector<test::JSONValue> after = gnome.bus().Notifications();
      ASSERT_EQ(after.size(), before.size() + (step.told ? 1 : 0));
      if (step.told) {
        EXPECT_EQ(after.back()["summary"].string,
                  "The scan button's GNOME Shell extension is out of date");
        EXPECT_EQ(after.back()["body"].string.rfind(row.told, 0), 0u)
            << after.back()["body"].string;
      }
    }
  }
}

TEST(GnomeSessions, OlderExtensionRunsUntilANewLogin) {
  RunOlderExtension({"upgraded during the session", true, "To fix: log out and in again",
                     "Log out and in again: GNOME Shell still runs the extension's older "
                     "version"});
}

TEST(GnomeSessions, OlderCopyWhereTheShellLooksIsToBeReplaced) {
  RunOlderExtension({"an older copy where the shell looks", false,
                     "To fix: replace the extension's older copy",
                     "Replace the extension's older copy"});
}

TEST(GnomeSessions, EveryProgramComesUpOnX11) { RunSession(kX11Session); }

}  // namespace
}  // namespace psl

// Real desktops for the activation tests and the route benchmark, started headless as an
// ordinary user: sway, KWin's virtual session, GNOME Shell with the package's extension, Xvfb
// with openbox, a private session bus with a stand-in notification service. Nothing here uses
// the test framework. Everything a session starts it ends again, by the ids it started (each
// program leads a process group of its own, so what it started in turn, such as a terminal's
// shell, goes with it).
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "tests/json_reader.h"
#include "tests/test_support.h"

namespace psl::test {

// sway refuses to run as root, and a desktop session is a user's: every program of a session
// runs as this user. The tests themselves run as root.
inline constexpr uid_t kSessionUid = 65534;
inline constexpr gid_t kSessionGid = 65534;

std::vector<std::string> ListFolder(const std::string& path);

inline bool IsExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The tests' stand-ins on the session bus (tests/desktop_bus.py), where the session's user reads it.
std::string DesktopBusScript();

// Becomes the session's user; for a child just before it runs a program.
void BecomeSessionUser();

// Starts argv as the session's user with exactly `env`, output to `log`, leading a process group
// of its own. Gives its id.
pid_t SpawnAsSessionUser(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& log);

// Ends a started program and its process group: SIGTERM, then SIGKILL after a grace period.
void EndGroup(pid_t pid);

inline bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Runs a program as the session's user and gives its standard output (none when it failed).
std::optional<std::string> OutputAsSessionUser(const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env,
                                               long timeout_ms = 30000);

// What ActivateProcess answered, run as the session's user with exactly `env`.
struct ActivationAnswer {
  bool ran = false;
  std::string route;
  bool window = false;
  std::string why;
  long elapsed_ms = 0;
};

// Runs `work` in a child as the session's user with exactly `env`, and gives what it returned.
std::optional<std::string> RunAsSessionUser(const std::vector<std::string>& env,
                                            const std::function<std::string()>& work);

// A request for the window routes alone (no notification) of `pid`, with the desktop helper
// beside this executable: the chain as the launcher runs it, short of the notice.
ActivationRequest WindowRoutesOnly(std::int32_t pid);

ActivationAnswer ActivateAsSessionUser(const ActivationRequest& request,
                                       const std::vector<std::string>& env);

// The route the chain would take first, whether it saw a window, and "unusable" when it lacks
// what it needs ("route seen|not-seen|...[ unusable] (why)"), as the explain tool learns it:
// nothing is brought to the front.
std::string PlanAsSessionUser(std::int32_t pid, const std::vector<std::string>& env,
                              const std::string& helper);

// A folder for one session: owned by the session's user, its runtime folder private to it.
class SessionFolder {
 public:
  SessionFolder();
  const std::string& path() const { return dir_.path(); }
  const std::string& runtime() const { return runtime_; }

 private:
  ScopedTempDir dir_;
  std::string runtime_;
};

// A private session bus of the session's user, and the stand-in notification service on it.
class SessionBus {
 public:
  explicit SessionBus(const SessionFolder& folder);
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool StartNotifier(const std::vector<std::string>& env);
  // What the bus and the notification service said, for a start that failed.
  std::string Logs() const;
  bool HasOwner(const std::string& name, const std::vector<std::string>& env) const;
  // The notifications received so far, one JSON object each.
  std::vector<JSONValue> Notifications() const;
  const std::string& address() const { return address_; }
  bool alive() const { return bus_ > 0; }

 private:
  std::string address_, log_, bus_log_;
  pid_t bus_ = -1, notifier_ = -1;
};

// A compositor on the machine, its session bus and the programs started on it.
class Desktop {
 public:
  virtual ~Desktop();
  // The environment of a program of this session (as a launcher started from it sees it).
  virtual std::vector<std::string> Environment() const = 0;
  // Starts a window of its own; gives the process id once the compositor shows the window.
  virtual pid_t StartWindow(const std::string& title) = 0;
  // Whether the window of `pid` is the one the user now has in front of them.
  virtual bool IsActive(pid_t pid) = 0;
  // Brings the window of `pid` to the front by the desktop's own means (not the code under test).
  virtual bool Focus(pid_t pid) = 0;
  // What some rows need of the desktop, where it has it: minimise the window of `pid`; move it to
  // another workspace and stay on the current one; the workspace now shown.
  virtual bool Minimise(pid_t) { return false; }
  virtual bool MoveToOtherWorkspace(pid_t) { return false; }
  virtual std::string ShownWorkspace() { return {}; }

  SessionBus& bus() { return *bus_; }
  const SessionFolder& folder() const { return folder_; }
  // The compositor's log, then the log of each window started.
  std::string log() const;

 protected:
  // A GTK window (zenity) of the session's user through the GDK backend given; its id once the
  // desktop has it in front, which it does with every new window here.
  pid_t StartGtkWindow(const std::string& title, const char* gdk_backend);
  std::vector<std::string> Base() const;
  // The log file of a window of that title, named in log() from now on.
  std::string WindowLog(const std::string& title);
  SessionFolder folder_;
  std::unique_ptr<SessionBus> bus_ = std::make_unique<SessionBus>(folder_);
  pid_t compositor_ = -1;
  std::vector<pid_t> clients_;
  std::vector<std::string> window_logs_;
};

// ---- sway ----

class Sway : public Desktop {
 public:
  // Empty when sway came up; else what went wrong.
  std::string Start();
  std::vector<std::string> Environment() const override;
  pid_t StartWindow(const std::string& title) override;
  bool IsActive(pid_t pid) override;
  bool Focus(pid_t pid) override;
  bool MoveToOtherWorkspace(pid_t pid) override;
  std::string ShownWorkspace() override;
  bool Command(const std::string& command);
  std::string FocusedWorkspace();

 private:
  std::string Display() const;
  std::optional<std::string> Msg(std::vector<std::string> args);
  JSONValue Tree();
  static const JSONValue* Walk(const JSONValue& node,
                               const std::function<bool(const JSONValue&)>& match);
  static const JSONValue* Find(const JSONValue& tree, pid_t pid);
  static const JSONValue* Focused(const JSONValue& tree);
  std::string ipc_, wayland_;
};

// ---- KWin ----

class KWin : public Desktop {
 public:
  std::string Start();
  std::vector<std::string> Environment() const override;
  pid_t StartWindow(const std::string& title) override;
  bool IsActive(pid_t pid) override;
  bool Minimise(pid_t pid) override;
  bool Focus(pid_t pid) override;

 private:
  std::string Probe(std::vector<std::string> args);
};

// ---- GNOME Shell ----

// GNOME Shell 43 headless, with the package's extension installed as in the system's data folder
// (a folder of XDG_DATA_DIRS stands for /usr/share) and enabled before the start, as a user's
// login would have it. Besides the session bus it needs a system bus (it dies without one), a
// settings service the test can end, and no accessibility bus. A small extension of the tests'
// own switches the shell to unsafe mode, so that org.gnome.Shell.Eval tells what the shell holds
// (the focused window, minimised state, workspaces) and moves windows for the rows' setups.
class GnomeShell : public Desktop {
 public:
  static constexpr const char* kRaiserName = "org.pushscan.WindowRaiser";

  // How the shell runs: GNOME's Wayland session without X11 (the default), with Xwayland on a
  // display number of the test's own, or GNOME's X11 session on an Xvfb of its own.
  enum class Session { kWayland, kXwayland, kX11 };
  explicit GnomeShell(Session session = Session::kWayland) : session_(session) {}
  // `extension` is the extension's folder (named by its id) in the form this shell loads.
  std::string Start(const std::string& extension);
  ~GnomeShell() override;

  std::vector<std::string> Environment() const override;
  pid_t shell() const { return compositor_; }

  // A GTK window; its id once the shell shows it (a new window takes the focus as it is shown).
  // Outside the overview it is also activated as a user's click would; under the overview it is
  // left as it mapped.
  pid_t StartWindow(const std::string& title) override;
  // The same window as an X11 client (Xwayland, or the X11 session's display).
  pid_t StartX11Window(const std::string& title);
  bool IsActive(pid_t pid) override;
  bool Focus(pid_t pid) override;
  bool Minimise(pid_t pid) override;
  bool MoveToOtherWorkspace(pid_t pid) override;
  std::string ShownWorkspace() override;
  // Whether the process runs, and what the shell shows of its windows, for a failure's message;
  // for the last window that did not come up, what was seen of it then.
  std::string WindowState(pid_t pid);
  const std::string& failed_window() const { return failed_window_; }
  // Locks the screen as the user's shortcut does, and unlocks it again (as a password would).
  bool Lock();
  bool Unlock();
  bool ShowOverview();
  // Asked again until it has gone: a hide asked for while the overview is still coming up is
  // passed over.
  bool HideOverview();
  // Switches the extension off or on as `gnome-extensions` does, through the shell itself.
  bool SetExtensionEnabled(const std::string& uuid, bool enabled);
  // The environment of the shell's session, as a terminal in it has it (where its settings are).
  std::vector<std::string> ShellEnvironment() const;
  // gdbus call on the session bus; its output without the line end, or "" when it failed.
  std::string Call(std::vector<std::string> args);
  // What a piece of JavaScript gives in the shell, as JSON; "" when it failed.
  std::string Eval(const std::string& code);

 private:
  static constexpr const char* kDisplay = "wayland-g";
  static constexpr const char* kProbeUuid = "probe@tests.pushscan.example.org";

  static std::string Windows(pid_t pid);
  static void MakeOwnedFolder(const std::string& path);
  static void WriteOwnedFile(const std::string& path, const std::string& text);
  // A display number N above `after` whose N and N+1 are free (Xwayland takes both); -1 when
  // none is.
  static int FreeDisplayPair(int after);
  // The process that display number's lock file names; 0 when none.
  static pid_t LockHolder(int number);
  pid_t SpawnWindow(const std::string& title, const char* gdk_backend);
  Session session_;
  std::string display_;  // ":N" of Xwayland or of the X11 session's Xvfb; "" without
  pid_t xvfb_ = -1;
  std::string xauthority_;  // Xwayland's authority file
  std::string system_bus_;
  pid_t system_bus_pid_ = -1;
  pid_t dconf_ = -1;
  std::string failed_window_;
};

// ---- X11: Xvfb with openbox ----

class X11 : public Desktop {
 public:
  std::string Start();
  ~X11() override;
  std::vector<std::string> Environment() const override;
  pid_t StartWindow(const std::string& title) override;
  bool IsActive(pid_t pid) override;
  bool Focus(pid_t pid) override;

 private:
  std::string Xprop(std::vector<std::string> args) const;
  std::string display_;
  pid_t wm_ = -1;
};

// ---- A compositor nobody knows ----

class Unknown : public Desktop {
 public:
  std::string Start();
  std::vector<std::string> Environment() const override;
  pid_t StartWindow(const std::string&) override { return -1; }
  bool IsActive(pid_t) override { return false; }
  bool Focus(pid_t) override { return false; }
};

// ---- The real launcher in a session ----

// The instance's record in the session's runtime folder: both slots name `target`, so that a
// press in either mode reaches it.
bool RecordInstance(const Desktop& desktop, pid_t target);

// Runs the launcher as the session's user in the session's environment; gives its wall time in
// milliseconds (from before the fork to its reaping), or -1 when it did not end with status 0.
double RunLauncherAsSessionUser(const std::string& launcher, const Desktop& desktop);

}  // namespace psl::test

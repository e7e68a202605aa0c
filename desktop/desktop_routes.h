// The routes of the activation chain. desktop.cpp holds them as one table (what each needs, how
// it acts, how it looks); each route's talk lives in a file of its own (desktop_x11.cpp,
// desktop_sway.cpp, desktop_dbus.cpp, desktop_gnome.cpp), with a stub file where a route is not
// built. Internal to desktop/.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/helper_status.h"
#include "desktop/session.h"
#include "platform/bounded_child.h"
#include "platform/io.h"

namespace psl {

struct RouteOutcome {
  bool acted = false;  // it acted and, where it can look, saw the window active
  std::string why;
  bool locked = false;  // the desktop told that its screen is locked: no window can come up
  // GNOME Shell acted through an older version of the extension than the launcher's, which it
  // keeps until a new login (or for good, where an older copy lies where it looks first)
  bool older_extension = false;
};

// The session as the routes see it: its facts, and who serves its Wayland display, looked up
// once and only when a route first asks (a window that X11 brings up costs no look-up).
class RouteSession {
 public:
  RouteSession(const SessionFacts& facts, std::int64_t deadline_ns)
      : facts_(facts), deadline_ns_(deadline_ns) {}
  const SessionFacts& facts() const { return facts_; }
  const CompositorPeer& compositor();
  // The GNOME Shell of this session: the Wayland socket's peer when that is GNOME Shell, else,
  // on X11, the process that manages the display (as the X server tells) when it is GNOME Shell
  // of our user. pid 0 when there is none; `why` says how it was found.
  struct Shell {
    std::int32_t pid = 0;
    std::string why;
  };
  const Shell& gnome_shell();
  // sway's IPC socket for the compositor (empty when none) and why it was taken or none was.
  struct SwaySocket {
    std::string path;
    std::string why;
  };
  const SwaySocket& sway_socket();

 private:
  const SessionFacts& facts_;
  std::int64_t deadline_ns_;
  std::optional<CompositorPeer> compositor_;
  std::optional<Shell> gnome_shell_;
  std::optional<SwaySocket> sway_socket_;
};

// How a route's child ended, for an act and for a look. The one reading of a child's end: the
// route acted (or saw a window) only when the child exited with kRouteActed (or the helper's
// kHelperActedOlderRuns, which also sets older_extension); kRouteNoWindow is a
// window not seen; anything else, the deadline included, tells nothing about the window. The
// reason is what the child wrote (trailing newlines dropped), or `late` when the deadline ended
// it.
struct RouteChildEnd {
  RouteOutcome outcome;
  PlannedRoute::Window window = PlannedRoute::Window::kUnknown;
};
RouteChildEnd RunRouteChild(const std::function<int(int output_fd)>& work,
                            std::int64_t deadline_ns, const std::string& late);
// The same reading of a child that ran elsewhere (a program started with RunProgram).
RouteChildEnd RouteChildEndOf(const BoundedChildRun& run, const std::string& late);

// X11: the EWMH window manager is asked to activate the window whose _NET_WM_PID is the id.
bool X11RouteBuilt();
RouteOutcome ActivateThroughX11(const SessionFacts& session, std::int32_t pid,
                                std::int64_t deadline_ns);
PlannedRoute::Window X11SeesWindow(const SessionFacts& session, std::int32_t pid,
                                   std::int64_t deadline_ns, std::string* why);
// The process that manages the X display, as the X server tells; 0 when it does not (or this
// build cannot ask), with `*why`.
std::int32_t X11WindowManagerPid(const SessionFacts& session, std::int64_t deadline_ns,
                                 std::string* why);

// sway: "[pid=N] focus" over its IPC socket.
RouteOutcome ActivateThroughSway(const std::string& socket, std::int32_t pid,
                                 std::int64_t deadline_ns);
PlannedRoute::Window SwaySeesWindow(const std::string& socket, std::int32_t pid,
                                    std::int64_t deadline_ns, std::string* why);

// The session-bus routes run the bundle's desktop helper, which alone links a D-Bus library:
// KWin through a script, and the notification. The chain has checked what they need (the
// session bus, the helper, and for KWin the runtime folder) before it calls them.
RouteOutcome ActivateThroughKWin(const std::string& helper_path, const SessionFacts& session,
                                 std::int32_t pid, std::int64_t deadline_ns);
RouteOutcome NotifyAlreadyRunning(const std::string& helper_path, const SessionFacts& session,
                                  const ActivationRequest& request, std::int64_t deadline_ns);

// One run of the desktop helper: `command`, the time it has, then `args`; as RunProgram ran it
// (a helper that could not be started says so in its output).
BoundedChildRun RunDesktopHelper(const std::string& helper_path, const std::string& command,
                                 std::vector<std::string> args, std::int64_t deadline_ns);
// GNOME Shell: the package's extension brings the window up, called through the desktop helper
// once the bus name it owns is seen to be held by `shell_pid` (the Wayland socket's peer).
RouteOutcome ActivateThroughGnome(const std::string& helper_path, const SessionFacts& session,
                                  std::int32_t shell_pid, std::int32_t pid,
                                  std::int64_t deadline_ns);
// Read-only: whether the extension's name is held by the shell. "" when it is (`*why` says so),
// else why not, with `*fix` what the user can do about it where that is known; `*locked` when
// the shell's screen is locked. Where it is held by an older extension than the launcher's, ""
// with `*fix` and `*caveat` (what the user is to know though the route acts).
// Where that older extension cannot tell whether a window came up, `*unlooked` says so.
std::string GnomeLacking(const std::string& helper_path, const SessionFacts& session,
                         std::int32_t shell_pid, std::int64_t deadline_ns, std::string* why,
                         std::string* fix, std::string* caveat, std::string* unlooked,
                         bool* locked);
// Once per running shell (its id and start, remembered in the session's runtime folder), the
// notification that an older extension than the launcher's runs, with what to do about it; the
// outcome of the notice, or not acted with why it was not shown.
RouteOutcome NoteOlderExtensionOnce(const std::string& helper_path, const SessionFacts& session,
                                    std::int32_t shell_pid, std::int64_t deadline_ns);
// Read-only: whether the shell has a window of pid, and of which kind (Wayland or Xwayland).
PlannedRoute::Window GnomeSeesWindow(const std::string& helper_path, const SessionFacts& session,
                                     std::int32_t shell_pid, std::int32_t pid,
                                     std::int64_t deadline_ns, std::string* why);

}  // namespace psl

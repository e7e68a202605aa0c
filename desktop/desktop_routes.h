// The routes of the activation chain, one file each (desktop_x11.cpp, desktop_sway.cpp,
// desktop_dbus.cpp, desktop_gnome.cpp), with a stub file where a route is not built. Internal to
// platform/.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/session.h"

namespace psl {

struct RouteOutcome {
  bool acted = false;
  std::string why;
};

// X11: the EWMH window manager is asked to activate the window whose _NET_WM_PID is the id.
bool X11RouteBuilt();
RouteOutcome ActivateThroughX11(const SessionFacts& session, std::int32_t pid,
                                std::int64_t deadline_ns);
PlannedRoute::Window X11SeesWindow(const SessionFacts& session, std::int32_t pid,
                                   std::int64_t deadline_ns, std::string* why);

// sway: "[pid=N] focus" over its IPC socket.
RouteOutcome ActivateThroughSway(const std::string& socket, std::int32_t pid,
                                 std::int64_t deadline_ns);
PlannedRoute::Window SwaySeesWindow(const std::string& socket, std::int32_t pid,
                                    std::int64_t deadline_ns, std::string* why);

// The session-bus routes run the bundle's desktop helper, which alone links a D-Bus library:
// KWin through a script, and the notification.
RouteOutcome ActivateThroughKWin(const std::string& helper_path, const SessionFacts& session,
                                 std::int32_t pid, std::int64_t deadline_ns);
RouteOutcome NotifyAlreadyRunning(const std::string& helper_path, const SessionFacts& session,
                                  const ActivationRequest& request, std::int64_t deadline_ns);

// One run of the desktop helper: `command`, the time it has, then `args`. status is the helper's
// exit status (0: it acted), -1 when it did not exit by itself (missing, killed at the deadline);
// why is what it printed, or `late` at the deadline.
struct HelperRun {
  int status = -1;
  std::string why;
};
HelperRun RunDesktopHelper(const std::string& helper_path, const std::string& command,
                           std::vector<std::string> args, std::int64_t deadline_ns,
                           const char* late);
// The helper's exit statuses (besides 0, acted) when the bus name it was to talk to has no owner
// at all, or is held by a process other than the one it must be.
inline constexpr int kHelperNoOwner = 3;
inline constexpr int kHelperForeignOwner = 4;

// GNOME Shell: the package's extension brings the window up, called through the desktop helper
// once the bus name it owns is seen to be held by `shell_pid` (the Wayland socket's peer).
RouteOutcome ActivateThroughGnome(const std::string& helper_path, const SessionFacts& session,
                                  std::int32_t shell_pid, std::int32_t pid,
                                  std::int64_t deadline_ns);
// The GNOME route's entry of the plan, `why` being how GNOME Shell was found: usable when the
// extension's name is held by the shell, else with the fix (enable the extension).
PlannedRoute PlanGnome(const SessionFacts& session, std::int32_t shell_pid, const std::string& why,
                       const std::string& helper_path, std::int64_t deadline_ns);

// Writes all of `text` to `fd`; false when a write fails. Route children report why with it.
bool WriteAll(int fd, const std::string& text);

}  // namespace psl

// The routes of the activation chain, one file each (desktop_x11.cpp, desktop_sway.cpp,
// desktop_dbus.cpp), with a stub file where a route is not built. Internal to platform/.
#pragma once

#include <cstdint>
#include <string>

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

// Writes all of `text` to `fd`; false when a write fails. Route children report why with it.
bool WriteAll(int fd, const std::string& text);

}  // namespace psl

// Bringing a process's window to the front on the desktop, through an ordered chain of routes
// chosen at run time: GNOME Shell through the package's extension wherever GNOME Shell runs, X11,
// then the Wayland compositor's own (sway, KWin), then, where none brought a window up, a
// notification that the program is already running. A route is done when its look after acting
// says so; else the chain goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/session.h"

namespace psl {

enum class ActivationRoute { kNone, kX11, kSway, kKWin, kGnome, kNotification };
// "x11", "sway", "kwin", "gnome", "notification" or "none".
const char* RouteName(ActivationRoute route);

// The bundle's desktop helper, the one program that speaks D-Bus for the activation: it lies
// beside the launcher's executable (Contents/MacOS).
inline constexpr const char kDesktopHelperName[] = "pushscan-desktop";
// The helper's path for the launcher executable at `executable_path`.
std::string DesktopHelperBeside(const std::string& executable_path);

// The icon file for `base` (a path that may lack the file's extension): base itself, else
// base.png, else base.svg, whichever is a regular file; "" when none is.
std::string IconFileFor(const std::string& base);

// What is to be brought to the front, and what the notification says where nothing could be.
struct ActivationRequest {
  std::int32_t pid = 0;
  std::string program_name;  // from the scanning application's bundle; "" when unknown
  std::string scanner_name;  // for a push-scan press; "" otherwise
  std::string icon_path;     // the program's icon, "" when its bundle has none
  std::string helper_path;   // the bundle's desktop helper (D-Bus routes); "" when none
  // The SANE device the program was started with and the one pressed, when they differ; then
  // the notification says so even where a window came up. "" otherwise.
  std::string open_device;
  std::string pressed_device;
  bool notify = true;        // false: window routes only
  bool OnOtherScanner() const { return !open_device.empty() && open_device != pressed_device; }
  // Fills program_name and icon_path; called only once the notification is to be shown, so that
  // a press that reaches a window reads no more of the bundle than it needs.
  std::function<void(ActivationRequest*)> describe_program;
};

// How one route went. acted: it acted and, where it can look, saw the window active.
struct RouteAttempt {
  ActivationRoute route = ActivationRoute::kNone;
  bool acted = false;
  std::string why;  // e.g. "sway focused the window of 1234", "no window of 1234 on :1"
};

// Which route acted and why, as ProcessCheck tells why an id is or is not the instance.
struct ActivationResult {
  ActivationRoute route = ActivationRoute::kNone;  // the route that acted; kNone when none did
  bool window_activated = false;  // a window came to the front (a notification is no window)
  std::vector<RouteAttempt> attempts;  // every route tried, in order
  std::string why;                     // the acting route's reason, or why none acted
};

// The whole activation, bounded by kActivationBoundNs however the desktop behaves. Each route's
// talk runs in a child process that holds no descriptor of the caller and dies with it.
inline constexpr std::int64_t kActivationBoundNs = 2000000000;
ActivationResult ActivateProcess(const ActivationRequest& request, const SessionFacts& session);

// The routes the chain would take for `pid` in this session, in order, and why each applies;
// brings nothing to the front. With look_for_window, the X11 route (_NET_CLIENT_LIST) and the
// sway route (get_tree) also tell, read-only and within the activation's bound, whether they
// see a window of the id; the KWin and GNOME routes are not asked (they could only answer by
// bringing the window up), but the GNOME route tells whether the extension is there to call.
// The first entry is the route the chain takes first.
struct PlannedRoute {
  ActivationRoute route = ActivationRoute::kNone;
  std::string why;  // e.g. "DISPLAY is set", "the peer of /run/user/1000/wayland-0 is sway (pid 9)"
  // false: the route lacks what it needs (a session bus, a runtime folder, the helper); the act
  // would pass it by
  bool usable = true;
  // kUnreachable: the look could not talk to the desktop at all (a DISPLAY that names no
  // display), so the act could not either.
  enum class Window { kNotAsked, kSeen, kNotSeen, kUnknown, kUnreachable } window =
      Window::kNotAsked;
  std::string window_why;  // what the look found, e.g. "no window of 1234 in _NET_CLIENT_LIST"
  std::string fix;  // for a route that cannot act: what the user can do about it, or ""
  // For a route that acts: what the user is to know all the same (GNOME Shell runs an older
  // extension than the launcher's until a new login), or ""
  std::string caveat;
  // How the route tells, after acting, that it is done (the window active, the notification
  // taken); where it cannot tell, why not: then its act counts as done unseen.
  bool looks = true;
  std::string look;
};
std::vector<PlannedRoute> PlanActivation(const SessionFacts& session, std::int32_t pid,
                                         bool look_for_window, const std::string& helper_path);

// The first route of the plan that would act: of the usable ones, the first whose look saw a
// window, else the first that was not seen to lack one (the notification comes last). Where no
// route is usable, the first not seen to lack a window, which tells why nothing can act.
PlannedRoute FirstRoute(const std::vector<PlannedRoute>& plan);

}  // namespace psl

// The activation chain: which routes apply in this session, in which order, and the share of the
// whole bound each may take. Each route's talk happens in its own file (desktop_routes.h).
#include "desktop/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "desktop/desktop_routes.h"
#include "platform/bounded_child.h"
#include "platform/os.h"

namespace psl {
namespace {

// A window route may take this much of the bound, and leaves the notification at least the
// reserve: a display that never answers must not cost the user the notification too.
constexpr std::int64_t kWindowRouteShareNs = 900000000;
constexpr std::int64_t kNotificationReserveNs = 500000000;

std::int64_t WindowRouteDeadline(std::int64_t deadline_ns, bool notify) {
  const std::int64_t limit = notify ? deadline_ns - kNotificationReserveNs : deadline_ns;
  return std::min(limit, SteadyNanoseconds() + kWindowRouteShareNs);
}

// The compositor route that applies, if any.
struct CompositorRoute {
  ActivationRoute route = ActivationRoute::kNone;
  std::string why;
  std::string sway_socket;
  std::string name;  // who serves the display, for the notification's reason
  std::int32_t pid = 0;  // its id: GNOME's route talks only to a bus name this process holds
};

CompositorRoute FindCompositorRoute(const SessionFacts& session) {
  CompositorRoute found;
  const CompositorPeer peer = IdentifyCompositor(session);
  found.name = peer.name;
  found.why = peer.why;
  found.pid = peer.pid;
  if (peer.compositor == Compositor::kSway) {
    std::string socket_why;
    found.sway_socket = SwaySocketPath(session, peer.pid, &socket_why);
    found.why += "; " + socket_why;
    if (!found.sway_socket.empty()) found.route = ActivationRoute::kSway;
  } else if (peer.compositor == Compositor::kKWin) {
    found.route = ActivationRoute::kKWin;
  } else if (peer.compositor == Compositor::kGnomeShell) {
    found.route = ActivationRoute::kGnome;
  }
  return found;
}

std::string NoCompositorRouteReason(const SessionFacts& session, const CompositorRoute& found) {
  if (session.wayland_display.empty()) return "no Wayland display";
  if (!found.name.empty() && found.route == ActivationRoute::kNone) {
    return "no compositor route; " + found.name + " allows none";
  }
  return "no compositor route: " + found.why;
}

PlannedRoute Planned(ActivationRoute route, std::string why) {
  PlannedRoute planned;
  planned.route = route;
  planned.why = std::move(why);
  return planned;
}

}  // namespace

std::string DesktopHelperBeside(const std::string& executable_path) {
  const std::size_t slash = executable_path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return executable_path.substr(0, slash + 1) + kDesktopHelperName;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

const char* RouteName(ActivationRoute route) {
  switch (route) {
    case ActivationRoute::kX11: return "x11";
    case ActivationRoute::kSway: return "sway";
    case ActivationRoute::kKWin: return "kwin";
    case ActivationRoute::kGnome: return "gnome";
    case ActivationRoute::kNotification: return "notification";
    case ActivationRoute::kNone: break;
  }
  return "none";
}

ActivationResult ActivateProcess(const ActivationRequest& request, const SessionFacts& session) {
  ActivationResult result;
  const std::int64_t deadline = SteadyNanoseconds() + kActivationBoundNs;
  if (request.pid <= 0) {
    result.why = "no process id";
    return result;
  }
  const auto tried = [&](ActivationRoute route, const RouteOutcome& outcome) {
    result.attempts.push_back(RouteAttempt{route, outcome.acted, outcome.why});
    if (outcome.acted) {
      result.route = route;
      result.window_activated = route != ActivationRoute::kNotification;
      result.why = outcome.why;
    }
    return outcome.acted;
  };

  // The notification, described only now that it is to be shown; without a session bus none
  // can go out, and nothing is to be described.
  const auto notify = [&]() {
    ActivationRequest described = request;
    if (described.describe_program && !session.session_bus.empty()) {
      described.describe_program(&described);
    }
    return NotifyAlreadyRunning(request.helper_path, session, described, deadline);
  };

  // X11 first: under Xwayland too, an X11 program's window is known only there, and a display
  // without a window of the id answers that at once.
  CompositorRoute compositor;
  const auto window_route = [&]() {
    if (!session.display.empty() && X11RouteBuilt() &&
        tried(ActivationRoute::kX11,
              ActivateThroughX11(session, request.pid,
                                 WindowRouteDeadline(deadline, request.notify)))) {
      return true;
    }
    compositor = FindCompositorRoute(session);
    if (compositor.route == ActivationRoute::kSway &&
        tried(ActivationRoute::kSway,
              ActivateThroughSway(compositor.sway_socket, request.pid,
                                  WindowRouteDeadline(deadline, request.notify)))) {
      return true;
    }
    return compositor.route == ActivationRoute::kKWin &&
           tried(ActivationRoute::kKWin,
                 ActivateThroughKWin(request.helper_path, session, request.pid,
                                     WindowRouteDeadline(deadline, request.notify)));
  };
  if (window_route()) {
    // The window is up but open on another scanner than the pressed one: the notification says
    // so beside it. Its outcome is recorded; the window route stays the one that acted.
    if (request.notify && request.OnOtherScanner()) {
      const RouteOutcome told = notify();
      result.attempts.push_back(RouteAttempt{ActivationRoute::kNotification, told.acted, told.why});
      result.why += "; " + told.why;
    }
    return result;
  }
  if (compositor.route == ActivationRoute::kGnome &&
      tried(ActivationRoute::kGnome,
            ActivateThroughGnome(request.helper_path, session, compositor.pid, request.pid,
                                 WindowRouteDeadline(deadline, request.notify)))) {
    return result;
  }
  const std::string no_window = compositor.route == ActivationRoute::kNone
                                    ? NoCompositorRouteReason(session, compositor)
                                    : "no route brought a window up";
  if (request.notify && tried(ActivationRoute::kNotification, notify())) {
    result.why = no_window + "; " + result.why;
    return result;
  }
  result.why = no_window;
  if (!result.attempts.empty()) result.why += "; last: " + result.attempts.back().why;
  return result;
}

std::vector<PlannedRoute> PlanActivation(const SessionFacts& session, std::int32_t pid,
                                         bool look_for_window, const std::string& helper_path) {
  std::vector<PlannedRoute> plan;
  const std::int64_t deadline = SteadyNanoseconds() + kActivationBoundNs;
  if (!session.display.empty() && X11RouteBuilt()) {
    PlannedRoute x11 = Planned(ActivationRoute::kX11, "DISPLAY is set (" + session.display + ")");
    if (look_for_window && pid > 0) {
      x11.window = X11SeesWindow(session, pid, WindowRouteDeadline(deadline, false),
                                 &x11.window_why);
    }
    plan.push_back(std::move(x11));
  }
  const CompositorRoute compositor = FindCompositorRoute(session);
  if (compositor.route == ActivationRoute::kSway) {
    PlannedRoute sway = Planned(ActivationRoute::kSway, compositor.why);
    if (look_for_window && pid > 0) {
      sway.window = SwaySeesWindow(compositor.sway_socket, pid,
                                   WindowRouteDeadline(deadline, false), &sway.window_why);
    }
    plan.push_back(std::move(sway));
  } else if (compositor.route == ActivationRoute::kKWin) {
    PlannedRoute kwin = Planned(ActivationRoute::kKWin, compositor.why);
    if (session.session_bus.empty()) {
      kwin.why += "; but no session bus";
      kwin.usable = false;
    }
    if (look_for_window) {
      kwin.window = PlannedRoute::Window::kUnknown;
      kwin.window_why = "KWin is not asked: only a script could tell";
    }
    plan.push_back(std::move(kwin));
  } else if (compositor.route == ActivationRoute::kGnome) {
    plan.push_back(PlanGnome(session, compositor.pid, compositor.why, helper_path,
                             WindowRouteDeadline(deadline, false)));
  }
  std::string notification_why = compositor.route == ActivationRoute::kNone
                                     ? NoCompositorRouteReason(session, compositor)
                                     : "when no route brings a window up";
  if (!plan.empty() && !plan.back().usable && plan.back().route != ActivationRoute::kX11) {
    notification_why = std::string("the ") + RouteName(plan.back().route) +
                       " route cannot act: " + plan.back().why;
  }
  PlannedRoute notification = Planned(ActivationRoute::kNotification, notification_why);
  if (session.session_bus.empty()) {
    notification.why += "; but no session bus";
    notification.usable = false;
  } else if (::access(helper_path.c_str(), X_OK) != 0) {
    notification.why += "; but the desktop helper is missing";
    notification.usable = false;
  }
  plan.push_back(std::move(notification));
  return plan;
}

PlannedRoute FirstRoute(const std::vector<PlannedRoute>& plan) {
  for (const PlannedRoute& step : plan) {
    if (step.window == PlannedRoute::Window::kSeen) return step;
  }
  for (const PlannedRoute& step : plan) {
    if (step.usable && step.window != PlannedRoute::Window::kNotSeen) return step;
  }
  for (const PlannedRoute& step : plan) {
    if (step.window != PlannedRoute::Window::kNotSeen) return step;
  }
  return plan.empty() ? PlannedRoute{} : plan.back();
}

std::string IconFileFor(const std::string& base) {
  if (base.empty()) return std::string();
  // A name without its extension is looked up as the desktop's own formats.
  for (const char* extension : {"", ".png", ".svg"}) {
    const std::string path = base + extension;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return std::string();
}

bool BringProcessToFront(std::int32_t pid) {
  ActivationRequest request;
  request.pid = pid;
  request.helper_path = DesktopHelperBeside(os::ExecutablePath().value_or(std::string()));
  request.notify = false;
  return ActivateProcess(request, SessionFactsFromEnvironment()).window_activated;
}

}  // namespace psl

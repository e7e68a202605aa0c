// The activation chain as one table of routes: what each needs from the session and the request,
// how it acts, how it looks read-only. ActivateProcess walks the acts, PlanActivation the needs
// and the looks, so that the plan and the act cannot part. Each route's talk happens in its own
// file (desktop_routes.h).
#include "desktop/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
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

// What a route needs beyond the facts that put it in the chain; the first one missing, in this
// order, is what it lacks.
enum RouteNeed : unsigned {
  kNeedsSessionBus = 1u << 0,      // the session's bus
  kNeedsRuntimeFolder = 1u << 1,   // the session's runtime folder (KWin reads its script there)
  kNeedsHelper = 1u << 2,          // the request's desktop helper, a regular executable file
};

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Why a route with `needs` cannot act in this session for this helper; "" when it can.
std::string Lacking(unsigned needs, const SessionFacts& session, const std::string& helper_path) {
  if ((needs & kNeedsSessionBus) != 0 && session.session_bus.empty()) return "no session bus";
  if ((needs & kNeedsRuntimeFolder) != 0 && session.runtime_dir.empty()) {
    return "no runtime folder for the script";
  }
  if ((needs & kNeedsHelper) != 0 && !IsExecutableFile(helper_path)) {
    return "the desktop helper is missing from the bundle";
  }
  return {};
}

// The chain's routes, in the order tried. A window route talks to the X display or to the
// Wayland compositor; the notice (last) shows no window, only that the program runs.
enum class RouteKind { kDisplay, kCompositor, kNotice };

// What a route's readiness check found, for the plan.
struct Readiness {
  std::string lacking;  // "" when the act could reach what it talks to
  std::string seen;     // what was seen, e.g. who holds a bus name
  std::string fix;      // what the user can do about what is lacking, where known
  std::string caveat;   // what the user is to know though the route acts
  std::string unlooked;  // why the route, though it acts, cannot look this time; "" when it can
  bool locked = false;  // the desktop's screen is locked: no window route can act
};

struct Route {
  ActivationRoute route;
  RouteKind kind;
  unsigned needs;  // RouteNeed bits
  // How the act tells that it is done; where it cannot, why not (then `looks` is false and the
  // act counts as done unseen).
  bool looks;
  const char* look;
  // Whether the route is in the chain for this session, and why it is.
  bool (*applies)(RouteSession& session, std::string* why);
  // Brings the request's process to the front and looks that it is (or, for the notice, shows
  // the notification and takes the server's id); acted only when the look says so.
  RouteOutcome (*act)(RouteSession& session, const ActivationRequest& request,
                      std::int64_t deadline_ns);
  // Looks, read-only, whether the route sees a window of pid; null where it is not asked.
  PlannedRoute::Window (*look_for)(RouteSession& session, const std::string& helper_path,
                                   std::int32_t pid, std::int64_t deadline_ns, std::string* why);
  // For the plan, once its needs are met: asks the desktop, read-only, whether the act could
  // reach what it talks to. Null where the needs tell it all.
  Readiness (*ready)(RouteSession& session, const std::string& helper_path,
                     std::int64_t deadline_ns);
};

const Route kRoutes[] = {
    // GNOME Shell first wherever it runs, through the package's extension, whose bus name the
    // shell itself must hold: it alone brings up every window of GNOME, an X11 program's under
    // Xwayland and on GNOME's X11 session included (the window manager there marks a window on
    // another workspace as wanting attention and leaves the overview up). Without the extension
    // the chain goes on to X11.
    {ActivationRoute::kGnome, RouteKind::kCompositor, kNeedsSessionBus | kNeedsHelper, true,
     "the extension answers once the shell shows the window focused, not minimised, on the "
     "shown workspace, with no overview over it",
     [](RouteSession& session, std::string* why) {
       if (session.gnome_shell().pid <= 0) return false;
       *why = session.gnome_shell().why;
       return true;
     },
     [](RouteSession& session, const ActivationRequest& request, std::int64_t deadline_ns) {
       return ActivateThroughGnome(request.helper_path, session.facts(),
                                   session.gnome_shell().pid, request.pid, deadline_ns);
     },
     [](RouteSession& session, const std::string& helper_path, std::int32_t pid,
        std::int64_t deadline_ns, std::string* why) {
       if (pid <= 0) return PlannedRoute::Window::kNotAsked;
       return GnomeSeesWindow(helper_path, session.facts(), session.gnome_shell().pid, pid,
                              deadline_ns, why);
     },
     [](RouteSession& session, const std::string& helper_path, std::int64_t deadline_ns) {
       Readiness ready;
       ready.lacking = GnomeLacking(helper_path, session.facts(), session.gnome_shell().pid,
                                    deadline_ns, &ready.seen, &ready.fix, &ready.caveat,
                                    &ready.unlooked, &ready.locked);
       return ready;
     }},
    // X11: under Xwayland elsewhere too, an X11 program's window is known only there, and a
    // display without a window of the id answers that at once.
    {ActivationRoute::kX11, RouteKind::kDisplay, 0, true,
     "_NET_ACTIVE_WINDOW names a window of the process",
     [](RouteSession& session, std::string* why) {
       if (session.facts().display.empty() || !X11RouteBuilt()) return false;
       *why = "DISPLAY is set (" + session.facts().display + ")";
       return true;
     },
     [](RouteSession& session, const ActivationRequest& request, std::int64_t deadline_ns) {
       return ActivateThroughX11(session.facts(), request.pid, deadline_ns);
     },
     [](RouteSession& session, const std::string&, std::int32_t pid, std::int64_t deadline_ns,
        std::string* why) {
       if (pid <= 0) return PlannedRoute::Window::kNotAsked;
       return X11SeesWindow(session.facts(), pid, deadline_ns, why);
     },
     nullptr},
    {ActivationRoute::kSway, RouteKind::kCompositor, 0, true,
     "sway's focused node is of the process",
     [](RouteSession& session, std::string* why) {
       if (session.compositor().compositor != Compositor::kSway) return false;
       const RouteSession::SwaySocket& socket = session.sway_socket();
       *why = session.compositor().why + "; " + socket.why;
       return !socket.path.empty();
     },
     [](RouteSession& session, const ActivationRequest& request, std::int64_t deadline_ns) {
       return ActivateThroughSway(session.sway_socket().path, request.pid, deadline_ns);
     },
     [](RouteSession& session, const std::string&, std::int32_t pid, std::int64_t deadline_ns,
        std::string* why) {
       if (pid <= 0) return PlannedRoute::Window::kNotAsked;
       return SwaySeesWindow(session.sway_socket().path, pid, deadline_ns, why);
     },
     nullptr},
    {ActivationRoute::kKWin, RouteKind::kCompositor,
     kNeedsSessionBus | kNeedsRuntimeFolder | kNeedsHelper, false,
     "KWin's script answers only that it asked for the window, nothing tells that it came up",
     [](RouteSession& session, std::string* why) {
       if (session.compositor().compositor != Compositor::kKWin) return false;
       *why = session.compositor().why;
       return true;
     },
     [](RouteSession& session, const ActivationRequest& request, std::int64_t deadline_ns) {
       return ActivateThroughKWin(request.helper_path, session.facts(), request.pid,
                                  deadline_ns);
     },
     [](RouteSession&, const std::string&, std::int32_t, std::int64_t, std::string* why) {
       *why = "KWin is not asked: only a script could tell";
       return PlannedRoute::Window::kUnknown;
     },
     nullptr},
    // Its reason is the chain's: why no window route could do it.
    {ActivationRoute::kNotification, RouteKind::kNotice, kNeedsSessionBus | kNeedsHelper, true,
     "the notification server answers with the notification's id",
     [](RouteSession&, std::string*) { return true; },
     [](RouteSession& session, const ActivationRequest& request, std::int64_t deadline_ns) {
       ActivationRequest described = request;
       if (described.describe_program) described.describe_program(&described);
       return NotifyAlreadyRunning(request.helper_path, session.facts(), described, deadline_ns);
     },
     nullptr, nullptr},
};

// Why the notification is shown while the screen is locked, and what comes after.
constexpr char kLockedNotice[] =
    "the screen is locked, so no window can come up; the first press after unlocking brings it up";

const Route& NoticeRoute() {
  return *std::find_if(std::begin(kRoutes), std::end(kRoutes),
                       [](const Route& route) { return route.kind == RouteKind::kNotice; });
}

std::string NoCompositorRouteReason(RouteSession& session) {
  if (session.facts().wayland_display.empty()) return "no Wayland display";
  const CompositorPeer& peer = session.compositor();
  if (!peer.name.empty()) return "no compositor route; " + peer.name + " allows none";
  return "no compositor route: " + peer.why;
}

}  // namespace

std::string DesktopHelperBeside(const std::string& executable_path) {
  const std::size_t slash = executable_path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return executable_path.substr(0, slash + 1) + kDesktopHelperName;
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

const CompositorPeer& RouteSession::compositor() {
  if (!compositor_) compositor_ = IdentifyCompositor(facts_);
  return *compositor_;
}

const RouteSession::Shell& RouteSession::gnome_shell() {
  if (gnome_shell_) return *gnome_shell_;
  gnome_shell_.emplace(Shell{});
  if (!facts_.wayland_display.empty()) {
    // A Wayland session: the socket's peer tells who the compositor is; only GNOME Shell's own
    // serves the route, and an X display beside it is the shell's Xwayland.
    if (compositor().compositor == Compositor::kGnomeShell) {
      gnome_shell_->pid = compositor().pid;
      gnome_shell_->why = compositor().why;
    }
    return *gnome_shell_;
  }
  if (facts_.display.empty() || !X11RouteBuilt()) return *gnome_shell_;
  std::string why;
  const std::int32_t wm = X11WindowManagerPid(facts_, std::min(deadline_ns_,
                                              SteadyNanoseconds() + kWindowRouteShareNs), &why);
  if (wm <= 0) return *gnome_shell_;
  // The process must be our user's GNOME Shell, as the Wayland route asks of the socket's peer.
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(wm);
  if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid() ||
      os::ProcessName(wm).value_or(std::string()) != "gnome-shell") {
    return *gnome_shell_;
  }
  gnome_shell_->pid = wm;
  gnome_shell_->why = "the window manager of " + facts_.display + " is gnome-shell (pid " +
                      std::to_string(wm) + ", as the X server tells)";
  return *gnome_shell_;
}

const RouteSession::SwaySocket& RouteSession::sway_socket() {
  if (!sway_socket_) {
    sway_socket_.emplace();
    sway_socket_->path = SwaySocketPath(facts_, compositor().pid, &sway_socket_->why);
  }
  return *sway_socket_;
}

RouteChildEnd RunRouteChild(const std::function<int(int output_fd)>& work,
                            std::int64_t deadline_ns, const std::string& late) {
  return RouteChildEndOf(RunBoundedChild(work, deadline_ns), late);
}

RouteChildEnd RouteChildEndOf(const BoundedChildRun& run, const std::string& late) {
  RouteChildEnd end;
  const bool exited = run.end == BoundedChildRun::End::kExited;
  end.outcome.older_extension = exited && run.status == kHelperActedOlderRuns;
  end.outcome.acted = (exited && run.status == kRouteActed) || end.outcome.older_extension;
  end.outcome.why = run.end == BoundedChildRun::End::kDeadline ? late : run.output;
  while (!end.outcome.why.empty() && end.outcome.why.back() == '\n') end.outcome.why.pop_back();
  end.outcome.locked = exited && run.status == kHelperLocked;
  if (end.outcome.acted) {
    end.window = PlannedRoute::Window::kSeen;
  } else if (exited && run.status == kRouteNoWindow) {
    end.window = PlannedRoute::Window::kNotSeen;
  } else if (exited && run.status == kRouteUnavailable) {
    end.window = PlannedRoute::Window::kUnreachable;
  }
  return end;
}

ActivationResult ActivateProcess(const ActivationRequest& request, const SessionFacts& facts) {
  ActivationResult result;
  const std::int64_t deadline = SteadyNanoseconds() + kActivationBoundNs;
  if (request.pid <= 0) {
    result.why = "no process id";
    return result;
  }
  RouteSession session(facts, deadline);
  bool compositor_route = false;
  bool locked = false;
  const auto no_window = [&] {
    if (locked) return std::string(kLockedNotice);
    return compositor_route ? std::string("no route brought a window up")
                            : NoCompositorRouteReason(session);
  };
  // A route's attempt: what it lacks, else how its act went; recorded either way.
  const auto attempt = [&](const Route& route) {
    const bool notice = route.kind == RouteKind::kNotice;
    RouteOutcome outcome;
    outcome.why = Lacking(route.needs, facts, request.helper_path);
    if (outcome.why.empty()) {
      outcome = route.act(session, request,
                          notice ? deadline : WindowRouteDeadline(deadline, request.notify));
    }
    result.attempts.push_back(RouteAttempt{route.route, outcome.acted, outcome.why});
    return outcome;
  };
  for (const Route& route : kRoutes) {
    const bool notice = route.kind == RouteKind::kNotice;
    std::string applies;
    if ((notice && !request.notify) || !route.applies(session, &applies)) continue;
    // While the screen is locked no window route can act: on to the notification.
    if (locked && !notice) continue;
    if (route.kind == RouteKind::kCompositor) compositor_route = true;
    const RouteOutcome outcome = attempt(route);
    locked = locked || outcome.locked;
    if (!outcome.acted) continue;
    result.route = route.route;
    result.window_activated = !notice;
    if (notice) {
      result.why = no_window() + "; " + outcome.why;
      return result;
    }
    result.why = outcome.why;
    if (!route.looks) result.why += " (unseen: " + std::string(route.look) + ")";
    // The window came up through an older extension that stays until a new login: nothing else
    // would tell the user, so a notification does, once for this shell.
    if (request.notify && outcome.older_extension &&
        Lacking(NoticeRoute().needs, facts, request.helper_path).empty()) {
      const RouteOutcome note = NoteOlderExtensionOnce(request.helper_path, facts,
                                                       session.gnome_shell().pid, deadline);
      result.attempts.push_back(RouteAttempt{ActivationRoute::kNotification, note.acted,
                                             note.why});
      result.why += "; " + note.why;
    }
    // The window is up but open on another scanner than the pressed one: the notification says
    // so beside it. Its outcome is recorded; the window route stays the one that acted.
    if (request.notify && request.OnOtherScanner()) {
      result.why += "; " + attempt(NoticeRoute()).why;
    }
    return result;
  }
  result.why = no_window();
  if (!result.attempts.empty()) result.why += "; last: " + result.attempts.back().why;
  return result;
}

std::vector<PlannedRoute> PlanActivation(const SessionFacts& facts, std::int32_t pid,
                                         bool look_for_window, const std::string& helper_path) {
  std::vector<PlannedRoute> plan;
  const std::int64_t deadline = SteadyNanoseconds() + kActivationBoundNs;
  RouteSession session(facts, deadline);
  bool compositor_route = false;
  bool locked = false;
  // A compositor route that the desktop told cannot act: the notification says so.
  std::string compositor_cannot;
  for (const Route& route : kRoutes) {
    PlannedRoute planned;
    planned.route = route.route;
    planned.looks = route.looks;
    planned.look = route.look;
    if (!route.applies(session, &planned.why)) continue;
    if (route.kind == RouteKind::kCompositor) compositor_route = true;
    if (route.kind == RouteKind::kNotice) {
      planned.why = locked                      ? std::string(kLockedNotice)
                    : !compositor_cannot.empty() ? compositor_cannot
                    : compositor_route           ? "when no route brings a window up"
                                                 : NoCompositorRouteReason(session);
    }
    std::string lacking = Lacking(route.needs, facts, helper_path);
    if (lacking.empty() && locked && route.kind != RouteKind::kNotice) {
      lacking = "the screen is locked";
    }
    if (lacking.empty() && route.ready != nullptr) {
      const Readiness ready = route.ready(session, helper_path,
                                          WindowRouteDeadline(deadline, false));
      lacking = ready.lacking;
      planned.fix = ready.fix;
      planned.caveat = ready.caveat;
      if (!ready.unlooked.empty()) {
        planned.looks = false;
        planned.look = ready.unlooked;
      }
      locked = locked || ready.locked;
      if (!ready.seen.empty()) planned.why += "; " + ready.seen;
      if (!lacking.empty() && route.kind == RouteKind::kCompositor && !ready.locked) {
        compositor_cannot = std::string("the ") + RouteName(route.route) +
                            " route cannot act: " + planned.why + "; but " + lacking;
      }
    }
    if (look_for_window && route.look_for != nullptr && lacking.empty()) {
      planned.window = route.look_for(session, helper_path, pid,
                                      WindowRouteDeadline(deadline, false), &planned.window_why);
      // A look that could not talk to the desktop at all tells that the act cannot either.
      if (planned.window == PlannedRoute::Window::kUnreachable) lacking = planned.window_why;
    }
    if (!lacking.empty()) {
      planned.why += "; but " + lacking;
      planned.usable = false;
    }
    plan.push_back(std::move(planned));
  }
  return plan;
}

PlannedRoute FirstRoute(const std::vector<PlannedRoute>& plan) {
  for (const PlannedRoute& step : plan) {
    if (step.usable && step.window == PlannedRoute::Window::kSeen) return step;
    // GNOME's route is taken for every window it can reach, whatever the later ones see.
    if (step.usable && step.route == ActivationRoute::kGnome &&
        step.window != PlannedRoute::Window::kNotSeen) {
      return step;
    }
  }
  for (const PlannedRoute& step : plan) {
    if (step.usable && step.window != PlannedRoute::Window::kNotSeen) return step;
  }
  // None can act: the first that was not seen to lack a window tells why.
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

}  // namespace psl

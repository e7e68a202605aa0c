// GNOME Shell's route: GNOME lets no other program raise a window, so the package ships a GNOME
// Shell extension (contrib/gnome-shell) that owns a name on the user's session bus and exports
// one method for it. The desktop helper makes the call, and only to a name that the process
// behind the Wayland socket (the shell itself) holds for our user.
#include <string>

#include "desktop/desktop_routes.h"

namespace psl {
namespace {

// What a user does so that the route can act: the extension is off until enabled, and a running
// shell loads a newly installed one only at the next login.
std::string EnableAdvice() {
  return std::string("enable GNOME Shell's extension for the launcher: `gnome-extensions enable ") +
         PSL_GNOME_EXTENSION_UUID +
         "` (or switch it on in the Extensions app), then log out and in again, since GNOME "
         "Shell loads a newly installed extension only at login.";
}

}  // namespace

RouteOutcome ActivateThroughGnome(const std::string& helper_path, const SessionFacts& session,
                                  std::int32_t shell_pid, std::int32_t pid,
                                  std::int64_t deadline_ns) {
  if (session.session_bus.empty()) return RouteOutcome{false, "no session bus"};
  const HelperRun run = RunDesktopHelper(
      helper_path, "gnome",
      {session.session_bus, std::to_string(shell_pid), std::to_string(pid)}, deadline_ns,
      "GNOME Shell did not answer in time");
  return RouteOutcome{run.status == 0, run.why};
}

PlannedRoute PlanGnome(const SessionFacts& session, std::int32_t shell_pid, const std::string& why,
                       const std::string& helper_path, std::int64_t deadline_ns) {
  PlannedRoute gnome;
  gnome.route = ActivationRoute::kGnome;
  gnome.why = why;
  gnome.window = PlannedRoute::Window::kUnknown;
  gnome.window_why =
      "GNOME Shell is not asked: its extension answers only by bringing the window up";
  if (session.session_bus.empty()) {
    gnome.why += "; but no session bus";
    gnome.usable = false;
    return gnome;
  }
  // Read-only: who holds the extension's name; nothing is called.
  const HelperRun look = RunDesktopHelper(helper_path, "gnome-look",
                                          {session.session_bus, std::to_string(shell_pid)},
                                          deadline_ns, "the session bus did not answer in time");
  if (look.status == 0) {
    gnome.why += "; " + look.why;
    return gnome;
  }
  gnome.why += "; but " + look.why;
  gnome.usable = false;
  if (look.status == kHelperNoOwner) {
    gnome.fix = EnableAdvice();
  } else if (look.status == kHelperForeignOwner) {
    gnome.fix = "another program holds the bus name of GNOME Shell's extension for the launcher ("
                + look.why + "): end it, then log out and in again so that the extension takes "
                "the name.";
  }
  return gnome;
}

}  // namespace psl

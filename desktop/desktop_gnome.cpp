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
  return RouteChildEndOf(
             RunDesktopHelper(helper_path, "gnome",
                              {session.session_bus, std::to_string(shell_pid),
                               std::to_string(pid)},
                              deadline_ns),
             "GNOME Shell did not answer in time")
      .outcome;
}

std::string GnomeLacking(const std::string& helper_path, const SessionFacts& session,
                         std::int32_t shell_pid, std::int64_t deadline_ns, std::string* why,
                         std::string* fix) {
  // Read-only: who holds the extension's name; nothing is called.
  const BoundedChildRun run = RunDesktopHelper(
      helper_path, "gnome-look", {session.session_bus, std::to_string(shell_pid)}, deadline_ns);
  const RouteChildEnd end = RouteChildEndOf(run, "the session bus did not answer in time");
  if (end.outcome.acted) {
    *why = end.outcome.why;
    return {};
  }
  const bool exited = run.end == BoundedChildRun::End::kExited;
  if (exited && run.status == kHelperNoOwner) {
    *fix = EnableAdvice();
  } else if (exited && run.status == kHelperForeignOwner) {
    *fix = "another program holds the bus name of GNOME Shell's extension for the launcher (" +
           end.outcome.why +
           "): end it, then log out and in again so that the extension takes the name.";
  }
  return end.outcome.why.empty() ? std::string("GNOME Shell did not say") : end.outcome.why;
}

}  // namespace psl

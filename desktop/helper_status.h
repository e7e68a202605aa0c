// The exit statuses of a route's child process and of the desktop helper (pushscan-desktop): the
// helper says with them what the launcher's routes read, so both take them from here.
#pragma once

namespace psl {

// What a route's child process says with its exit status; it writes why to its output.
inline constexpr int kRouteActed = 0;        // it acted; for a look: it sees a window of the id
inline constexpr int kRouteUnavailable = 1;  // it could not talk to the desktop
inline constexpr int kRouteNoWindow = 2;     // the desktop answered: no window of the id (or no
                                             // way to act on it)

// The helper's statuses besides the route's own: the bus name it was to talk to has no owner at
// all, or is held by a process other than the one it must be.
inline constexpr int kHelperNoOwner = 3;
inline constexpr int kHelperForeignOwner = 4;
// GNOME Shell's screen is locked; the running extension cannot be asked for a window; it is an
// older one than the installed (until a new login).
inline constexpr int kHelperLocked = 5;
inline constexpr int kHelperUnknownWindow = 6;
inline constexpr int kHelperOlderRuns = 7;
// It acted (for a look: it sees a window of the id) as kRouteActed says, through such an older
// extension.
inline constexpr int kHelperActedOlderRuns = 8;
// An older extension runs that can only be asked to raise a window, not tell whether it came up:
// the route acts, but cannot look.
inline constexpr int kHelperOlderRunsUnlooked = 9;

}  // namespace psl

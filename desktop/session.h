// The facts of the desktop session this process belongs to, found in one place: its runtime
// folder, the X display, the Wayland display and who serves it, sway's socket, the session bus.
// Every route that brings a window to the front, and every tool that explains one, reads them here.
#pragma once

#include <cstdint>
#include <string>

namespace psl {

struct SessionFacts {
  std::string runtime_dir;      // $XDG_RUNTIME_DIR when absolute; empty otherwise
  std::string display;          // $DISPLAY
  std::string wayland_display;  // $WAYLAND_DISPLAY
  std::string sway_socket;      // $SWAYSOCK, else $I3SOCK
  std::string session_bus;      // $DBUS_SESSION_BUS_ADDRESS, else unix:path=RUNTIME/bus when ours
};

// The facts as this process's environment gives them.
SessionFacts SessionFactsFromEnvironment();

// True when `path` is a socket (not a link to one) owned by the effective user: a socket found
// by name may have been put there by anyone who can write to the folder.
bool IsOwnSocket(const std::string& path);

// The Wayland display's socket: $WAYLAND_DISPLAY when it is a path, else that name in the
// runtime folder. Empty when either is missing.
std::string WaylandSocketPath(const SessionFacts& facts);

enum class Compositor { kNone, kSway, kKWin, kGnomeShell, kOther };

// Who serves the Wayland display, as its socket's peer tells.
struct CompositorPeer {
  Compositor compositor = Compositor::kNone;
  std::int32_t pid = 0;
  std::string name;  // the serving process's name, e.g. "sway"
  std::string why;   // e.g. "the peer of /run/user/1000/wayland-0 is sway (pid 812)"
};

// Connects to the Wayland socket (without blocking), takes the peer's credentials and names the
// compositor by its process name: a name starting "sway" is sway, "kwin" is KWin (Plasma may
// start it through a wrapper whose name differs after the prefix), exactly "gnome-shell" is GNOME
// Shell (its helpers' names start alike). A socket or a peer of another
// user is refused (kNone). Environment variables such as $XDG_CURRENT_DESKTOP play no part.
CompositorPeer IdentifyCompositor(const SessionFacts& facts);

// sway's IPC socket: $SWAYSOCK (or $I3SOCK) when it is our socket, else
// RUNTIME/sway-ipc.UID.PID.sock for the compositor's pid when that is our socket. Empty when
// none; *why says which was taken or why none was.
std::string SwaySocketPath(const SessionFacts& facts, std::int32_t compositor_pid,
                           std::string* why);

}  // namespace psl

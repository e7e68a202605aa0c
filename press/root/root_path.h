// The root path: where scanbd keeps `user = root` on purpose, its script= runs pushscan-press as
// root, which maps the press with the press library, finds the configured user's session, writes
// the event file for that user and starts the launcher as that user. These are its steps that
// look at the system; the program (pushscan_press.cpp) only wires them up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "press/scanbd_conf.h"
#include "press/settings.h"

namespace psl::press {

// Why `path` may not name what root runs or searches, or "" when only root can change it: an
// absolute path with no link, "." or ".." on the way (it is its own resolved path), that belongs
// to root and is writable by root only, as is every folder above it (a sticky folder's write
// bits aside, where nobody moves another's entry). `folder`: it must be a folder, else a
// regular file.
std::string TrustRefusal(const std::string& path, bool folder);

// The paths of the settings that root would run or search: tools_path, and launcher,
// session_tool, pushscan_event and explain. The launcher is checked always, the other programs
// where the file names them; the first that fails is given with its line.
std::optional<SettingsError> CheckRootPaths(const Settings& settings, const std::string& file);

// One point of the wiring check.
struct CheckPoint {
  bool ok = false;
  std::string what;  // what holds, or what does not
  std::string fix;   // for a point that does not hold: what to do
};

// Where the wiring check looks; tests point it elsewhere.
struct CheckPlaces {
  std::string scanbd_conf = "/etc/scanbd/scanbd.conf";
  std::string sane_dll_conf = "/etc/sane.d/dll.conf";
  std::string sane_net_conf = "/etc/sane.d/net.conf";
  std::string proc_net = "/proc/net";
  // Where the package lays the listener's user unit and its autostart entry.
  std::vector<std::string> listener_units = {"/usr/lib/systemd/user/pushscan-listen.service",
                                             "/usr/local/lib/systemd/user/pushscan-listen.service",
                                             "/etc/systemd/user/pushscan-listen.service"};
  std::vector<std::string> listener_wants = {
      "/usr/lib/systemd/user/graphical-session.target.wants/pushscan-listen.service",
      "/usr/local/lib/systemd/user/graphical-session.target.wants/pushscan-listen.service",
      "/etc/systemd/user/graphical-session.target.wants/pushscan-listen.service"};
  std::vector<std::string> listener_autostart = {
      "/etc/xdg/autostart/pushscan-listen.desktop",
      "/usr/local/etc/xdg/autostart/pushscan-listen.desktop"};
  // The root path's: our bus policy that lets root own scanbd's name.
  std::vector<std::string> root_bus_policy = {
      "/usr/share/dbus-1/system.d/pushscan-scanbd.conf",
      "/usr/local/share/dbus-1/system.d/pushscan-scanbd.conf",
      "/etc/dbus-1/system.d/pushscan-scanbd.conf"};
  // The SANE device names scanbd's SANE lists (none: not asked, e.g. scanimage is missing).
  std::optional<std::vector<std::string>> listed_devices;
  // Who owns scanbd's bus name: none when nobody does or the bus cannot be asked.
  std::optional<unsigned> bus_name_owner_uid;
  // The paths under which scanbd may run the press program (its own and the old script's).
  std::vector<std::string> press_programs;
};


// The points of the wiring check, in order, for the settings read (or the error that kept them
// from being read). The recommended set-up: scanbd at its own user (the settings' scanbd_user),
// owning its bus name, and the listener enabled; where scanbd runs as root, the root path's
// points instead (its script= runs the press program, the configured user, the bus policy).
struct WiringReport {
  std::vector<CheckPoint> points;
  bool root_path = false;   // scanbd runs its scripts as root
  bool user_known = false;  // the root path's settings name a user of this machine
};
WiringReport WiringCheck(const SettingsRead& settings, const CheckPlaces& places);

// Whether something listens on TCP `port` of this machine, from the kernel's tables in
// `proc_net` (tcp and tcp6).
bool ListensOnPort(const std::string& proc_net, int port);

}  // namespace psl::press

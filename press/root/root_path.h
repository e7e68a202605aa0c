// The root path: where scanbd keeps `user = root` on purpose, its script= runs pushscan-press as
// root, which maps the press with the press library, finds the configured user's session, writes
// the event file for that user and starts the launcher as that user. These are its steps that
// look at the system; the program (pushscan_press.cpp) only wires them up. Its wiring check is
// the set-up's (setup/check.h), one table for every set-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "press/scanbd_conf.h"
#include "press/settings.h"
#include "session/session_discovery.h"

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

// The folders root searches for the tools it runs, after the settings' tools_path.
inline constexpr const char kRootSearchPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// The session search for the settings' user: none with `why` for a user it cannot be made for.
std::optional<SessionRequest> SessionRequestFor(const Settings& settings, std::string* why);

}  // namespace psl::press

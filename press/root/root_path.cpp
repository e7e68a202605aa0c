// The root path's looks at the system: whose paths root may trust, and the wiring check.
#include "press/root/root_path.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/os.h"
#include "press/press.h"
#include "session/session_text.h"

namespace psl::press {
namespace {

std::string Shown(const std::string& path) { return path.empty() ? "/" : path; }

// Root's alone: root's, and writable by no one else (a sticky folder aside where `sticky_ok`).
bool RootsAlone(const struct stat& st, bool sticky_ok) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & 022) == 0) return true;
  return sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool AnyExists(const std::vector<std::string>& paths, std::string* found) {
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      *found = path;
      return true;
    }
  }
  return false;
}

// A line of a SANE list file (dll.conf, net.conf) that is exactly `word`, blanks around it aside.
bool HasLine(const std::string& path, const std::string& word) {
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) {
    const std::size_t begin = line.find_first_not_of(" \t");
    const std::size_t end = line.find_last_not_of(" \t\r");
    if (begin != std::string::npos && line.substr(begin, end - begin + 1) == word) return true;
  }
  return false;
}

}  // namespace

std::string TrustRefusal(const std::string& path, bool folder) {
  if (!IsAbsolutePathValue(path)) return path + " is not an absolute path";
  const std::optional<std::string> resolved = os::ResolvedPath(path);
  std::string plain = path;
  while (plain.size() > 1 && plain.back() == '/') plain.pop_back();
  if (!resolved) return path + " does not exist";
  if (*resolved != plain) return path + " holds a link or a . or .. part";
  struct stat st {};
  if (::lstat(plain.c_str(), &st) != 0) return path + " does not exist";
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return path + (folder ? " is no folder" : " is no regular file");
  }
  if (!RootsAlone(st, false)) return path + " must belong to root and be writable by root only";
  for (std::string above = plain; above.size() > 1;) {
    above.erase(above.find_last_of('/'));
    struct stat up {};
    if (::lstat(Shown(above).c_str(), &up) != 0 || !RootsAlone(up, true)) {
      return Shown(above) + ", above " + path + ", must belong to root and be writable by root only";
    }
  }
  return "";
}

std::optional<SettingsError> CheckRootPaths(const Settings& settings, const std::string& file) {
  const auto error = [&](const std::string& key, const std::string& why) {
    return SettingsError{file, settings.LineOf(key), key + ": " + why};
  };
  if (!settings.tools_path.empty()) {
    if (std::string why = TrustRefusal(settings.tools_path, true); !why.empty()) {
      return error("tools_path", why);
    }
  }
  const std::pair<const char*, const std::string*> programs[] = {
      {"launcher", &settings.launcher},
      {"session_tool", &settings.session_tool},
      {"pushscan_event", &settings.pushscan_event},
      {"explain", &settings.explain},
  };
  for (const auto& [key, path] : programs) {
    if (std::string(key) != "launcher" && settings.LineOf(key) == 0) continue;
    if (std::string why = TrustRefusal(*path, false); !why.empty()) return error(key, why);
  }
  return std::nullopt;
}

bool ListensOnPort(const std::string& proc_net, int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/tcp", "/tcp6"}) {
    std::istringstream in(ReadText(proc_net + table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is LISTEN.
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
        return true;
      }
    }
  }
  return false;
}

WiringReport WiringCheck(const SettingsRead& read, const CheckPlaces& places) {
  WiringReport report;
  std::vector<CheckPoint>& points = report.points;
  const auto ok = [&](const std::string& what) { points.push_back({true, what, ""}); };
  const auto bad = [&](const std::string& what, const std::string& fix) {
    points.push_back({false, what, fix});
  };
  const std::string template_file = "/usr/share/pushscan/press.conf";

  // The settings.
  const Settings* settings = read.settings ? &*read.settings : nullptr;
  if (!settings) {
    bad("the settings: " + read.error.Describe(), "correct it (see press.conf(5) and " +
                                                      template_file + ")");
  } else {
    ok("settings " + read.path);
  }

  // scanbd's configuration, and which of the two set-ups it is.
  struct stat st {};
  const bool have_conf = ::stat(places.scanbd_conf.c_str(), &st) == 0;
  const ScanbdConf conf = ParseScanbdConf(have_conf ? ReadText(places.scanbd_conf) : "");
  const std::string scanbd_user = settings ? settings->scanbd_user : "saned";
  const bool root_path = have_conf && conf.user == "root";
  report.root_path = root_path;
  if (!have_conf) {
    bad("scanbd's configuration " + places.scanbd_conf + " cannot be read",
        "install scanbd (apt-get install scanbd)");
  } else if (root_path) {
    ok("scanbd runs its scripts as root: the root path (press.conf(5), ROOT PATH)");
  } else if (conf.user == scanbd_user) {
    ok("scanbd runs as " + conf.user + ", the scanbd_user of the settings");
  } else {
    bad("scanbd runs as " + conf.user + ", but the settings accept presses only from " +
            scanbd_user,
        "set scanbd_user=" + conf.user + " in " + read.path + " (or keep scanbd's user = saned)");
  }

  // Each device= pattern matches a scanner that SANE lists as scanbd sees it.
  if (settings) {
    if (settings->devices.empty()) {
      bad("no device= line", "add device=PATTERN|DEVICENAME to " + read.path);
    }
    if (places.listed_devices) {
      const std::vector<std::string>& names = *places.listed_devices;
      std::string all;
      for (const std::string& name : names) all += std::string(all.empty() ? "" : " ") + LogText(name);
      for (const DeviceRule& rule : settings->devices) {
        std::string found;
        for (const std::string& name : names) {
          if (PatternMatches(rule.pattern, name)) {
            found = name;
            break;
          }
        }
        if (!found.empty()) {
          ok("device=" + rule.pattern + " matches " + LogText(found));
        } else {
          bad("device=" + rule.pattern + " matches none of the " + std::to_string(names.size()) +
                  " devices SANE lists for scanbd (" + (all.empty() ? "none" : all) + ")",
              "stop scanbd (systemctl stop scanbd), run SANE_CONFIG_DIR=/etc/scanbd scanimage -L "
              "and put the name it lists, with * for the USB numbers, in " + read.path);
        }
      }
    }
  }

  // The desktop's SANE reaches scanbd's manager.
  if (settings && settings->program_device == ProgramDevice::kDirect) {
    ok("program_device=direct: programs open the scanner under scanbd's name");
  } else {
    if (HasLine(places.sane_dll_conf, "net")) {
      ok("the desktop's SANE has its net backend");
    } else {
      bad("net is not enabled in " + places.sane_dll_conf,
          "add the line net to " + places.sane_dll_conf);
    }
    if (HasLine(places.sane_net_conf, "localhost")) {
      ok("the desktop's SANE asks localhost");
    } else {
      bad("localhost is not in " + places.sane_net_conf,
          "add the line localhost to " + places.sane_net_conf);
    }
    if (ListensOnPort(places.proc_net, 6566)) {
      ok("something answers on the SANE port 6566");
    } else {
      bad("nothing listens on the SANE port 6566",
          "systemctl enable --now scanbm.socket (or enable the scanbm line of /etc/inetd.conf)");
    }
  }

  // scanbd owns its bus name: the manager needs it, and the listener takes presses only from it.
  if (!places.bus_name_owner_uid) {
    bad("nobody owns de.kmux.scanbd.server on the system bus: the manager cannot take the "
        "scanner from scanbd, programs find it busy, and no listener hears a press",
        root_path ? "restart scanbd (systemctl restart scanbd); as root it needs the package's "
                    "bus policy pushscan-scanbd.conf"
                  : "start scanbd (systemctl restart scanbd) with Debian's user = saned");
  } else {
    const struct passwd* scanbd_pw = ::getpwnam(scanbd_user.c_str());
    const unsigned owner = *places.bus_name_owner_uid;
    if (!root_path && (scanbd_pw == nullptr || scanbd_pw->pw_uid != owner)) {
      bad("de.kmux.scanbd.server is owned by uid " + std::to_string(owner) + ", not by " +
              scanbd_user + ": the listener takes no press from it",
          "restart scanbd (systemctl restart scanbd) as " + scanbd_user +
              ", or set scanbd_user= to the user scanbd runs as");
    } else {
      ok("scanbd owns its bus name de.kmux.scanbd.server (uid " + std::to_string(owner) + ")");
    }
  }

  std::string found;
  if (!root_path) {
    // The recommended set-up: the listener in each user's session.
    if (AnyExists(places.listener_units, &found)) {
      ok("the listener's user unit " + found);
      if (AnyExists(places.listener_wants, &found)) {
        ok("the listener starts with every graphical session (" + found + ")");
      } else {
        bad("the listener is not enabled for graphical sessions",
            "systemctl --global enable pushscan-listen.service");
      }
    } else if (AnyExists(places.listener_autostart, &found)) {
      ok("the listener starts from the autostart entry " + found);
    } else {
      bad("the listener pushscan-listen is not installed", "install the pushscan-launcher package");
    }
    if (have_conf && conf.fires_while_held) {
      ok("an action has from-value = \"\": while a button is held scanbd repeats it, and the "
         "listener counts it once");
    }
    return report;
  }

  // The root path: scanbd's script= runs the press program, for the configured user.
  bool runs_us = false;
  for (const std::string& script : conf.scripts) {
    for (const std::string& ours : places.press_programs) runs_us = runs_us || script == ours;
  }
  if (runs_us) {
    ok(places.scanbd_conf + " runs the press program");
  } else {
    bad("no action of " + places.scanbd_conf + " runs the press program",
        "put the actions of /usr/share/pushscan/scanbd/scanbd-actions.conf in its global section");
  }
  if (conf.fires_while_held) {
    bad("an action of " + places.scanbd_conf +
            " has from-value = \"\", which fires again and again while the button is held",
        "use from-value = \"^$\" (as scanbd-actions.conf does)");
  }
  if (AnyExists(places.root_bus_policy, &found)) {
    ok("the bus policy that lets root own scanbd's name: " + found);
  } else {
    bad("no bus policy lets root own scanbd's name",
        "install the package's /usr/share/dbus-1/system.d/pushscan-scanbd.conf");
  }
  if (settings) {
    if (settings->user.empty()) {
      bad("the settings name no user=", "set user= to the desktop user's login name in " +
                                            read.path);
    } else if (::getpwnam(settings->user.c_str()) == nullptr) {
      bad("the settings name user " + settings->user + ", who does not exist",
          "set user= to the desktop user's login name in " + read.path);
    } else if (std::optional<SettingsError> why = CheckRootPaths(*settings, read.path)) {
      report.user_known = true;
      bad(why->Describe(), "name programs and folders only root can change");
    } else {
      report.user_known = true;
      ok("the settings' programs are root's alone, for user " + settings->user);
    }
  }
  return report;
}

}  // namespace psl::press

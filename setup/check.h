// The wiring check of a set-up, for either daemon: one table of points, each holding or not
// with what to do. The points judge what the machine does (who answers on the SANE port, what
// the desktop's SANE lists, when the daemon started), not the lines of its files.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "press/root/root_path.h"
#include "press/scanbd_conf.h"
#include "setup/host.h"

namespace psl::setup {

// What the check looks at, gathered from the machine (GatherFacts) or laid out by a test.
struct CheckFacts {
  press::SettingsRead settings;
  // The daemon set up: the service or scanbd (both enabled, or neither, is a point of its own).
  bool service_enabled = false;
  bool scanbd_enabled = false;
  // Who listens on the SANE port 6566: the program names of the processes that hold its
  // sockets ("pushscan-scannerd", "systemd" for a socket unit, "saned", "inetd", ...), and, for
  // a socket unit or inetd, the program they start there.
  std::vector<std::string> port_holders;
  std::string port_starts;  // "scanbm", "saned" or "" (not known)
  // The running daemon's start and its configuration's last change, in microseconds since the
  // epoch (0: not running / not known).
  std::int64_t daemon_started_us = 0;
  std::int64_t config_changed_us = 0;
  std::string config_newest;  // the file changed last
  // The launcher's bundle: the scanning application linked in, its program, its devices.
  std::string application;  // the link's path
  bool application_exists = false;
  std::string program;  // the wrapped program ("" when it is no wrapped bundle)
  bool program_exists = false;
  std::vector<std::string> database_names;  // the DeviceNames of its database
  // The scanners the daemon lists (none: not asked), and those the desktop's SANE lists.
  std::optional<std::vector<std::string>> daemon_scanners;
  std::optional<std::vector<std::string>> desktop_scanners;
  // The listener: enabled for every graphical session, masked, and per logged-in desktop user
  // whether one of their processes runs it.
  bool listener_enabled = false;
  struct DesktopUser {
    std::string name;
    bool listening = false;
  };
  std::vector<DesktopUser> desktop_users;

  // scanbd's own side, where scanbd is the daemon: its configuration (who it runs as, its
  // actions), the uid of the settings' scanbd_user (none: no such user), and who owns scanbd's
  // bus name (none: nobody, or the bus did not answer).
  std::optional<press::ScanbdConf> scanbd_conf;
  std::optional<unsigned> scanbd_user_uid;
  std::optional<unsigned> scanbd_bus_owner_uid;
  // The root path (scanbd at user = root runs the press program as its action script): the
  // paths under which the press program may be run, the bus policy that lets root own scanbd's
  // name ("" when none is installed), whether the settings' user= exists, why the settings'
  // programs are not root's alone ("" when they are), and the user's graphical session now
  // (found, and where or why not).
  std::vector<std::string> press_programs;
  std::string root_bus_policy;
  bool user_exists = false;
  std::string root_paths_refusal;
  bool user_session = false;
  std::string session_description;
};

// The points, in order. Each is press::CheckPoint: ok, what, fix.
std::vector<press::CheckPoint> JudgeSetup(const CheckFacts& facts);

// The facts of the machine. `settings_path`: the press settings to judge ("": the ones a press
// reads, press::SettingsPathToRead under the host's root).
CheckFacts GatherFacts(SetupHost& host, const std::string& prefix,
                       const std::string& settings_path = "");

// Gathers, judges and prints the table ("ok:" / "FAIL:" and a "To fix:" line); true when every
// point holds. Both pushscan-setup --check and pushscan-press --check print it.
bool RunCheck(SetupHost& host, const std::string& prefix, std::FILE* out,
              const std::string& settings_path = "");

}  // namespace psl::setup

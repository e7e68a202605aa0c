// The press settings: which scanner is which DeviceName, which scanbd action which kind of scan,
// and, for the root path, whose session a press reaches. One NAME=VALUE a line; the file is read
// as data, never run. Both the listener in the user's session and the root path read it here.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace psl::press {

// Where the settings live, and where they lived before: the old file is read while the new one
// is missing.
inline constexpr const char kSettingsPath[] = "/etc/pushscan/press.conf";
inline constexpr const char kOldSettingsPath[] = "/etc/pushscan/scanbd.conf";
// A settings file is small; a larger one is refused rather than read in part.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// device=PATTERN|DEVICENAME[|network]
struct DeviceRule {
  std::string pattern;      // matched against the whole SANE device name scanbd gives
  std::string device_name;  // the DeviceName of the scanning application's device database
  bool network = false;     // compared with the database's network names
  int line = 0;
};

// action=PATTERN|SCANTYPE[|ADFTYPE[|EVENTTYPE]]
struct ActionRule {
  std::string pattern;  // matched against scanbd's action name
  int scan_type = 0;    // 0 to 4
  int adf_type = 0;     // 0 to 15
  int event_type = 0;   // 0 to 254
  int line = 0;
};

// Which SANE device the scanning program is handed with the press.
enum class ProgramDevice {
  kManager,  // net:localhost:DEVICE, through scanbd's manager, which lets go of the scanner
  kDirect,   // scanbd's own name, for a machine without the manager
};

struct Settings {
  // The root path's: whose desktop a press reaches (a login name; "" when the file names none).
  // The listener acts for whoever runs it and never reads this.
  std::string user;
  // The user scanbd runs as: the only sender of a press the listener accepts.
  std::string scanbd_user = "saned";
  // The root path's session settings: "auto", "none" or the value itself (checked).
  std::string display = "auto";
  std::string xauthority = "auto";
  std::string runtime_dir = "auto";
  std::vector<std::string> pass_variables;  // more of the session's variables for the program
  ProgramDevice program_device = ProgramDevice::kManager;
  std::string launcher_log = "none";  // "none" or an absolute path, opened as the user
  std::string launcher = "/usr/lib/pushscan/Launcher.app/Contents/MacOS/Launcher";
  std::string pushscan_event = "/usr/bin/pushscan-event";
  std::string session_tool = "/usr/bin/pushscan-session";
  std::string explain = "/usr/bin/pushscan-explain";
  std::string tools_path;  // "" or a folder searched first for the root path's system tools
  std::vector<DeviceRule> devices;
  std::vector<ActionRule> actions;
  // The line each key was last given on; a key that is not in the file is not in the map.
  std::map<std::string, int> lines;

  int LineOf(const std::string& key) const;
};

// Why a settings file gives no settings: FILE:LINE: MESSAGE, or FILE: MESSAGE for the whole file
// (line 0).
struct SettingsError {
  std::string file;
  int line = 0;
  std::string message;
  std::string Describe() const;
};

struct SettingsRead {
  std::optional<Settings> settings;
  SettingsError error;  // when there are none
  std::string path;     // the file read
};

// Parses the text of a settings file named `file` (for the errors). `file_of_root`: the file
// belongs to root; only such a file may set tools_path. Pure: tools_path's folder is not looked
// at here (CheckRootPaths does that).
SettingsRead ParseSettings(std::string_view text, const std::string& file, bool file_of_root);

// The settings file to read: kSettingsPath, or kOldSettingsPath while kSettingsPath is missing
// (a link at kSettingsPath counts as present, and is refused by the read). `root` prefixes both
// (tests); "" for the machine's own.
std::string SettingsPathToRead(const std::string& root = "");

// Reads and parses `path`: a regular file reached without following a link, of at most
// kMaxSettingsBytes, belonging to root or to `self`, and writable by its owner only (the file
// decides what a press does; only its owner may change it).
SettingsRead ReadSettings(const std::string& path, uid_t self);
// The same for SettingsPathToRead(), as the current user.
SettingsRead ReadSettings();

// "*" matches any run of bytes, "?" any one byte; every other byte only itself. The whole
// subject must match.
bool PatternMatches(std::string_view pattern, std::string_view subject);

}  // namespace psl::press

// What the listener needs of a press beyond the bus: the settings' scanbd user and launcher, the
// mapping of device and action, the event file and the launcher's verdict. The press library
// answers all of it; the listener only asks.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace psl::listen {

// One press as the settings map it.
struct MappedPress {
  std::string device;       // as scanbd gave it
  std::string action;       // as scanbd gave it
  std::string device_name;  // the DeviceName of the device database
  int scan_type = 0;
};

// An event file written, or why none was.
struct WrittenEvent {
  std::string path;     // empty when none was written
  std::string problem;  // why none was: whose files hold the look-back's names, or the error
};

class PressPort {
 public:
  virtual ~PressPort() = default;
  // The login name scanbd runs as, whose connection alone may own its bus name.
  virtual std::string ScanbdUser() const = 0;
  // The press for scanbd's device and action; none with `why` naming what came when no line of
  // the settings matches.
  virtual std::optional<MappedPress> Map(const std::string& device, const std::string& action,
                                         std::string* why) = 0;
  // Writes the press's event file as the current user.
  virtual WrittenEvent Write(const MappedPress& press) = 0;
  // The launcher to start, and its arguments.
  virtual std::vector<std::string> LauncherArgv() const = 0;
  // What the launcher's plan makes of the press, in words for the log.
  virtual std::string Verdict(const MappedPress& press, const WrittenEvent& event) = 0;
};

}  // namespace psl::listen

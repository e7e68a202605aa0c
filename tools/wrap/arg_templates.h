// What a bundle made by pushscan-wrap runs and with which arguments: the argument templates and
// their placeholders, the named profiles of real scanning programs, the bundle's Info.plist
// settings, and the whole start (program and argument vector) for one argument vector of the
// launcher. The wrapper runs exactly what StartFor gives for the settings ReadWrapSettings read,
// so a tool that explains a press can show the same.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "scanning_app/arguments.h"

namespace pswrap {

// The values a template can name, by placeholder name without braces: "sane-device",
// "device", "driver", "scan-type", "adf-type", "event-type", "event-file".
using TemplateValues = std::map<std::string, std::string>;

// The placeholder names, in the order the usage text lists them.
const std::vector<std::string>& PlaceholderNames();

// Whether `text` is a template: every "{" opens a known placeholder closed by "}", except "{{"
// and "}}", which stand for one brace each. If not, *why says what is wrong.
bool CheckTemplate(const std::string& text, std::string* why);

// One template made into one argument, or none when it is to be left out: a placeholder it
// names has no value (or an empty one), or the argument would begin with a value's "-" and so
// be taken for an option. A template that is not one (CheckTemplate) is left out as well.
std::optional<std::string> ExpandTemplate(const std::string& text, const TemplateValues& values);

// The templates in order, each made into one argument or left out.
std::vector<std::string> ExpandTemplates(const std::vector<std::string>& templates,
                                         const TemplateValues& values);

// The values of a push-scan request: driver, scan, ADF and event type and the event file from
// the launcher's arguments; device and SANE device from the event file, read with the
// launcher's own checks for event files. What cannot be read is simply missing.
TemplateValues ValuesOfRequest(psl::Host& host, const psl::PushScanInfo& request);

// A named set of templates for one scanning program.
struct Profile {
  std::string name;
  std::vector<std::string> push;  // push-scan mode
  std::vector<std::string> ui;    // UI mode
  std::string documented;         // where the program documents its device argument
};
const std::vector<Profile>& Profiles();
const Profile* FindProfile(const std::string& name);

// How the bundle's Info.plist tells the wrapper what to run.
struct WrapSettings {
  std::string program;                      // absolute path
  bool pass_arguments = false;              // the launcher's arguments as they are
  bool per_mode = false;                    // one slot per mode instead of both slots
  std::vector<std::string> push_templates;  // push-scan mode
  std::vector<std::string> ui_templates;    // UI mode
};

// Reads the settings of the bundle at `bundle` through the host. None, with *why, when the
// bundle or its program key cannot be read or the program path is not absolute. Whether the
// program can be run is not looked at.
std::optional<WrapSettings> ReadWrapSettings(psl::Host& host, const psl::Url& bundle,
                                             std::string* why);

// What runs for one start: the program and its whole argument vector (argv[0] is the program).
struct WrappedStart {
  psl::Mode mode = psl::Mode::kUI;
  std::string program;
  std::vector<std::string> argv;
  // The SANE device an argument gives the program; "" when none does (UI mode, no device in
  // the press, or templates that name none).
  std::string sane_device;
};

// The start for the launcher's arguments 1 and on, from settings already read: the mode as the
// wrapper reports it, and the argument vector after the templates (or the launcher's own with
// pass_arguments).
WrappedStart StartFor(psl::Host& host, const WrapSettings& settings,
                      const std::vector<std::string>& launcher_args);

}  // namespace pswrap

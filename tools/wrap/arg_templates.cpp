// Argument templates, profiles and the start of a wrapped program.
#include "tools/wrap/arg_templates.h"

#include <algorithm>

#include "plist/plist.h"
#include "pushscan/push_scan_event.h"
#include "pushscan/sane_device.h"
#include "scanning_app/wrap_keys.h"

namespace pswrap {
namespace {

// One piece of a template: literal text, or the name of a placeholder.
struct Piece {
  bool placeholder = false;
  // For literal text, doubled braces are already single here; for a placeholder, this is the name
  // without its braces.
  std::string text;
};

// Splits a template into pieces; false, with *why, when it is not one.
bool Split(const std::string& text, std::vector<Piece>* pieces, std::string* why) {
  const std::vector<std::string>& names = PlaceholderNames();
  std::string literal;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled braces are tested before anything else, so "{{" never opens a placeholder.
    // "{{{device}}}" gives a literal "{", then the placeholder device up to the first "}", then a
    // literal "}" from the last two characters.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      ++i;
      continue;
    }
    if (c == '}') {
      if (why) *why = "a \"}\" that closes nothing (write \"}}\" for a brace)";
      return false;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    // The name runs to the nearest "}", with no nesting: "{a{b}" yields the name "a{b", which the
    // lookup below refuses, as it does the empty name of "{}".
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string::npos) {
      if (why) *why = "a \"{\" that is never closed (write \"{{\" for a brace)";
      return false;
    }
    const std::string name = text.substr(i + 1, close - i - 1);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      if (why) *why = "no placeholder {" + name + "}";
      return false;
    }
    // Text gathered so far goes out before the placeholder, which keeps the pieces in template
    // order. The clear that follows is needed because a moved-from string has no specified
    // content.
    if (!literal.empty()) pieces->push_back({false, std::move(literal)});
    literal.clear();
    pieces->push_back({true, name});
    // Leaves i on the closing brace; the loop's own increment then steps past it.
    i = close;
  }
  // An empty template reaches this point with no pieces and still counts as valid; it expands to
  // one empty argument.
  if (!literal.empty()) pieces->push_back({false, std::move(literal)});
  return true;
}

// A null value or one that is not an array gives an empty list, and items that are not strings are
// skipped, so the result can be shorter than the array.
std::vector<std::string> StringsOf(const psl::plist::Value* value) {
  std::vector<std::string> out;
  const psl::plist::Array* array = value != nullptr ? value->AsArray() : nullptr;
  if (array == nullptr) return out;
  for (const psl::plist::Value& item : *array) {
    if (item.AsString() != nullptr) out.push_back(*item.AsString());
  }
  return out;
}

}  // namespace

// Split accepts exactly these names. A name added here also needs a value set in ValuesOfRequest,
// or every argument that uses it is left out.
const std::vector<std::string>& PlaceholderNames() {
  static const std::vector<std::string> names{"sane-device", "device",     "driver",
                                              "scan-type",   "adf-type",   "event-type",
                                              "event-file"};
  return names;
}

// Uses the same Split as ExpandTemplate, so a template accepted here is never left out later
// because of its syntax.
bool CheckTemplate(const std::string& text, std::string* why) {
  std::vector<Piece> pieces;
  return Split(text, &pieces, why);
}

std::optional<std::string> ExpandTemplate(const std::string& text, const TemplateValues& values) {
  std::vector<Piece> pieces;
  if (!Split(text, &pieces, nullptr)) return std::nullopt;
  std::string out;
  for (const Piece& piece : pieces) {
    if (!piece.placeholder) {
      out += piece.text;
      continue;
    }
    const auto found = values.find(piece.text);
    // One missing value drops the whole argument, not just its piece: without a device,
    // "--device={sane-device}" disappears instead of becoming "--device=".
    if (found == values.end() || found->second.empty()) return std::nullopt;
    // A value at the front of an argument that starts with "-" would be read as an option by
    // the program, whatever the value meant.
    if (out.empty() && found->second.front() == '-') return std::nullopt;
    // The value is appended as it is and not scanned again, so braces inside it stay plain text.
    out += found->second;
  }
  return out;
}

std::vector<std::string> ExpandTemplates(const std::vector<std::string>& templates,
                                         const TemplateValues& values) {
  std::vector<std::string> out;
  for (const std::string& text : templates) {
    if (std::optional<std::string> arg = ExpandTemplate(text, values)) out.push_back(*arg);
  }
  return out;
}

// The values from the request are set before the event file is read, so a file that cannot be read
// costs only "device" and "sane-device".
TemplateValues ValuesOfRequest(psl::Host& host, const psl::PushScanInfo& request) {
  TemplateValues values;
  values["driver"] = request.driverName;
  values["scan-type"] = std::to_string(request.scanType);
  values["adf-type"] = std::to_string(request.adfType);
  values["event-type"] = std::to_string(request.eventType);
  values["event-file"] = request.eventFilePath;
  // Read as the launcher reads event files: a small regular file of ours or root's, no link.
  const std::optional<psl::plist::Value> event =
      psl::ReadPropertyListFile(host, request.eventFilePath, psl::kEventFileReadPolicy);
  if (!event) return values;
  if (const psl::plist::Value* name = event->Find("DeviceName"); name && name->AsString()) {
    values["device"] = *name->AsString();
  }
  // Text that fails the check leaves the key unset, and ExpandTemplate then drops the templates
  // that name it.
  if (const psl::plist::Value* sane = event->Find(psl::kSANEDeviceKey);
      sane && sane->AsString() && psl::IsSANEDeviceText(*sane->AsString())) {
    values["sane-device"] = *sane->AsString();
  }
  return values;
}

const std::vector<Profile>& Profiles() {
  // Each program's own documentation of its device argument; none of them is given anything
  // in UI mode, where it shows its own device choice.
  static const std::vector<Profile> profiles{
      {"simple-scan", {"{sane-device}"}, {}, "simple-scan(1): simple-scan [DEVICE]"},
      {"xsane", {"{sane-device}"}, {}, "xsane(1): xsane [options] [devicename]"},
      {"gscan2pdf", {"--device={sane-device}"}, {}, "gscan2pdf(1p): --device=device"},
      {"skanlite", {"-d={sane-device}"}, {}, "skanlite handbook: skanlite -d [device name]"},
  };
  return profiles;
}

// The match is exact, and null means no such profile. The pointer leads into the static list of
// Profiles, so it stays valid and the caller must not free it.
const Profile* FindProfile(const std::string& name) {
  for (const Profile& profile : Profiles()) {
    if (profile.name == name) return &profile;
  }
  return nullptr;
}

// Each failure writes through why without testing it, so unlike in CheckTemplate it must not be
// null.
std::optional<WrapSettings> ReadWrapSettings(psl::Host& host, const psl::Url& bundle_url,
                                             std::string* why) {
  const psl::BundleRef bundle = host.CFBundleCreate(bundle_url);
  if (!bundle) {
    *why = "no bundle at " + bundle_url.path;
    return std::nullopt;
  }
  const psl::plist::Value* program =
      host.CFBundleGetValueForInfoDictionaryKey(*bundle, kExecutableKey);
  // The test for an empty string must come before the front() call below, which needs at least one
  // character.
  if (program == nullptr || program->AsString() == nullptr || program->AsString()->empty()) {
    *why = std::string("Info.plist names no program under ") + kExecutableKey;
    return std::nullopt;
  }
  WrapSettings settings;
  settings.program = *program->AsString();
  if (settings.program.front() != '/') {
    *why = "the program path is not absolute: " + settings.program;
    return std::nullopt;
  }
  // An absent key counts as false.
  const auto flag = [&](const char* key) {
    const psl::plist::Value* value = host.CFBundleGetValueForInfoDictionaryKey(*bundle, key);
    return value != nullptr && psl::plist::BoolValue(*value);
  };
  settings.pass_arguments = flag(kPassArgumentsKey);
  settings.per_mode = flag(kPerModeSlotsKey);
  settings.push_templates =
      StringsOf(host.CFBundleGetValueForInfoDictionaryKey(*bundle, kPushArgumentsKey));
  settings.ui_templates =
      StringsOf(host.CFBundleGetValueForInfoDictionaryKey(*bundle, kUIArgumentsKey));
  return settings;
}

WrappedStart StartFor(psl::Host& host, const WrapSettings& settings,
                      const std::vector<std::string>& launcher_args) {
  WrappedStart start;
  start.mode = psl::ModeOfArguments(launcher_args);
  start.program = settings.program;
  start.argv.push_back(settings.program);
  // This comes before the choice by mode, so the launcher's arguments pass through in both modes
  // and sane_device stays empty.
  if (settings.pass_arguments) {
    start.argv.insert(start.argv.end(), launcher_args.begin(), launcher_args.end());
    return start;
  }
  if (start.mode == psl::Mode::kUI) {
    // UI mode carries no values: only literal templates remain.
    const std::vector<std::string> args = ExpandTemplates(settings.ui_templates, {});
    start.argv.insert(start.argv.end(), args.begin(), args.end());
    return start;
  }
  // Arguments that are not the launcher's own give no values.
  const std::optional<psl::LaunchRequest> request = psl::ParseChildAPPArguments(launcher_args);
  // Without a parsed request the map is empty, so only templates made purely of literal text
  // survive.
  const TemplateValues values =
      request ? ValuesOfRequest(host, request->info) : TemplateValues{};
  // A template names the device when it is left out without it.
  TemplateValues without_device = values;
  without_device.erase("sane-device");
  for (const std::string& text : settings.push_templates) {
    std::optional<std::string> arg = ExpandTemplate(text, values);
    if (!arg) continue;
    // An argument that expands with all values but not without the SANE device must name it, so
    // at() finds the key. "-d={sane-device}" sets sane_device; "{device}" expands both ways and
    // does not.
    if (!ExpandTemplate(text, without_device)) start.sane_device = values.at("sane-device");
    start.argv.push_back(std::move(*arg));
  }
  return start;
}

}  // namespace pswrap

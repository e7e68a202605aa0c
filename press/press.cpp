// Mapping a press and writing its event file.
#include "press/press.h"

#include <cstdio>

#include "plist/printable_text.h"

namespace psl::press {
namespace {

// Turns a scanner's device and action strings into a Press by way of the settings' rules, then
// into event data and an event file. MatchPressOrMiss does the mapping and gives either a Press or
// the reason for its absence, which DescribeMiss puts into words. A mapped Press goes through
// EventOf to the writer in the outer namespace. Text meant for a log passes through LogText, which
// relies on PrintableSequence to tell what may be shown as it is. No state is kept between calls.
constexpr std::size_t kMaxPressTextBytes = 255;

// The length of the well-formed UTF-8 sequence at `at` of a code point that is no control
// character, or 0.
std::size_t PrintableSequence(std::string_view bytes, std::size_t at) {
  // Plain char may be signed, so without the cast a byte from 0x80 up could turn negative and fail
  // the range tests below.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char c = b(at);
  if (c >= 0x20 && c < 0x7F) return 1;
  std::size_t length = 0;
  unsigned min = 0, code = 0;
  // The lead byte sets the length, the smallest code point that needs that length, and the first
  // bits. E2 82 AC starts with code 0x2, grows to 0x82 and then to 0x20AC, which is at least
  // 0x800, so the result is 3.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, min = 0x80, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, min = 0x800, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (at + length > bytes.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(at + i) & 0x3F);
  }
  // Refuses overlong forms, such as E0 80 AF, which decodes to 0x2F, below 0x800; also surrogates
  // and values past the Unicode range.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code >= 0x80 && code <= 0x9F) return 0;  // C1 controls
  return length;
}

}  // namespace

// A backslash is itself printable and passes unchanged, which is why a second pass alters nothing.
std::string LogText(std::string_view bytes) {
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    if (const std::size_t n = PrintableSequence(bytes, at); n > 0) {
      out.append(bytes.substr(at, n));
      at += n;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(bytes[at]));
    out += hex;
    // Moves one byte only, so the next byte gets its own chance to start a sequence: C3 41 becomes
    // \xc3A.
    ++at;
  }
  return out;
}

PressMatch MatchPressOrMiss(const Settings& settings, std::string_view device,
                            std::string_view action) {
  PressMatch match;
  // The device is checked first, so when both texts are bad the miss names the device.
  if (!plist::IsPrintableText(device, kMaxPressTextBytes)) {
    match.miss = PressMiss::kDeviceText;
    return match;
  }
  if (!plist::IsPrintableText(action, kMaxPressTextBytes)) {
    match.miss = PressMiss::kActionText;
    return match;
  }
  // The order of the lines matters: the search stops at the first match, so a broad pattern placed
  // early hides later ones.
  const DeviceRule* device_rule = nullptr;
  for (const DeviceRule& rule : settings.devices) {
    if (PatternMatches(rule.pattern, device)) {
      device_rule = &rule;
      break;
    }
  }
  if (device_rule == nullptr) {
    match.miss = PressMiss::kNoDeviceLine;
    return match;
  }
  const ActionRule* action_rule = nullptr;
  for (const ActionRule& rule : settings.actions) {
    if (PatternMatches(rule.pattern, action)) {
      action_rule = &rule;
      break;
    }
  }
  if (action_rule == nullptr) {
    match.miss = PressMiss::kNoActionLine;
    return match;
  }
  // Both rules are non-null from here on. The strings are copied, so the Press may outlive the
  // caller's views.
  Press press;
  press.device = device;
  press.action = action;
  press.device_name = device_rule->device_name;
  press.network = device_rule->network;
  press.program_device = ProgramDeviceName(settings.program_device, device);
  press.scan_type = action_rule->scan_type;
  press.adf_type = action_rule->adf_type;
  press.event_type = action_rule->event_type;
  press.device_line = device_rule->line;
  press.action_line = action_rule->line;
  match.press = std::move(press);
  return match;
}

std::optional<Press> MatchPress(const Settings& settings, std::string_view device,
                                std::string_view action) {
  return MatchPressOrMiss(settings, device, action).press;
}

std::string DescribeMiss(PressMiss miss, std::string_view device, std::string_view action) {
  const std::string shown_device = "\"" + LogText(device) + "\"";
  const std::string shown_action = "\"" + LogText(action) + "\"";
  switch (miss) {
    case PressMiss::kNone: return "the press maps";
    case PressMiss::kDeviceText:
      return "the SANE device " + shown_device + " is missing or not printable UTF-8";
    case PressMiss::kActionText:
      return "the action " + shown_action + " is missing or not printable UTF-8";
    case PressMiss::kNoDeviceLine:
      return "no device= line matches the SANE device " + shown_device + " (action " +
             shown_action + ")";
    case PressMiss::kNoActionLine:
      return "no action= line matches the action " + shown_action + " (device " + shown_device +
             ")";
  }
  return "";
}

std::string ProgramDeviceName(ProgramDevice how, std::string_view device) {
  // The prefix adds 14 bytes, so a device of 255 bytes, the longest the mapping accepts, becomes
  // 269.
  return how == ProgramDevice::kManager ? "net:localhost:" + std::string(device)
                                        : std::string(device);
}

PushScanEventData EventOf(const Press& press) {
  PushScanEventData event;
  event.device_name = press.device_name;
  event.network = press.network;
  // A program device the event file cannot carry (too long with the manager's prefix) is left
  // out: the press still reaches the program, which then opens its own choice.
  if (IsSANEDeviceText(press.program_device)) event.sane_device = press.program_device;
  event.scan_type = press.scan_type;
  event.adf_type = press.adf_type;
  event.event_type = press.event_type;
  return event;
}

EventFileWrite WriteEventFile(Host& host, const Press& press, const EventFileOwner& owner) {
  return psl::WriteEventFile(host, EventOf(press), owner);
}

std::string DescribePress(const Press& press) {
  return LogText(press.action) + " on " + LogText(press.device) + " -> " + LogText(press.device_name) +
         (press.network ? " (network)" : "") + " (scan type " + std::to_string(press.scan_type) +
         ")";
}

}  // namespace psl::press
